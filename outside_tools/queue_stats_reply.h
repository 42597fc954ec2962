// The reply bytes of the kernel's generic-netlink family "netdev" turned into typed values: the
// per-queue statistics of a qstats-get dump (queue type, queue id, each counter under its name)
// and the family id that the controller family names. A pure function of the bytes, so that
// replies captured from a host can be checked, and fuzzed, without a socket.
//
// Contract: every message of the bytes is read in order; a message the kernel marks as the end
// of a dump ends the reading, an error message records its errno. A message, attribute or
// counter that does not fit the bytes it claims, or is of an unknown size, is passed over and
// counted in `malformed`: the parse never reads outside the span and never throws.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace outside {

class queue_stats_reply {
 public:
  enum class queue_type { rx, tx, other };

  // One queue's counters, in the order the kernel put them, each named as the family names it
  // ("rx-packets", "tx-wake"); an attribute this code does not know is named "counter-<n>".
  struct queue {
    queue_type type = queue_type::other;
    std::uint32_t id = 0;
    std::uint32_t ifindex = 0;
    std::vector<std::pair<std::string, std::uint64_t>> counters;
  };

  struct parsed {
    std::vector<queue> queues;
    bool done = false;                       // the kernel said the dump is complete
    std::optional<int> error;                // errno of an error message (positive), if one came
    std::optional<std::uint16_t> family_id;  // from a controller reply naming the family
    int malformed = 0;                       // pieces passed over because they did not fit
  };

  // Parses the concatenated netlink messages in `bytes` (one or more recv() buffers). Messages
  // of the type `family` (the netdev family id, 0: any type that is no control message) are
  // read as qstats replies; controller replies (type 0x10) give family_id.
  static parsed parse(std::span<const unsigned char> bytes, std::uint16_t family = 0);

  // The name of a qstats attribute ("rx-bytes"), or "counter-<n>" for one this code does not
  // know.
  static std::string counter_name(std::uint16_t attribute);

  // The netlink protocol numbers this reader depends on. The distribution's kernel headers
  // may predate the family, so they are spelled out here as the kernel's UAPI defines them.
  static constexpr std::uint16_t ctrl_family = 0x10;  // GENL_ID_CTRL
  static constexpr std::uint8_t ctrl_cmd_getfamily = 3;
  static constexpr std::uint16_t ctrl_attr_family_id = 1;
  static constexpr std::uint16_t ctrl_attr_family_name = 2;
  static constexpr std::uint8_t netdev_cmd_qstats_get = 12;
  static constexpr std::uint16_t qstats_ifindex = 1;
  static constexpr std::uint16_t qstats_queue_type = 2;
  static constexpr std::uint16_t qstats_queue_id = 3;
  static constexpr std::uint16_t qstats_scope = 4;
  static constexpr std::uint32_t qstats_scope_queue = 1;
};

}  // namespace outside
