// The reply bytes of the kernel's queue statistics (netdev generic-netlink family): any bytes
// parse without reading past them, and every queue and counter found took bytes of its own.
#include <span>

#include "fuzz/fuzz_input.h"
#include "outside_tools/queue_stats_reply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const unsigned char> bytes(data, size);
  for (std::uint16_t family : {std::uint16_t{0}, std::uint16_t{0x20}}) {
    auto parsed = outside::queue_stats_reply::parse(bytes, family);
    // A queue is at least a message header and a generic header; a counter at least 8 bytes.
    FUZZ_CHECK(parsed.queues.size() * 20 <= size);
    size_t counters = 0;
    for (const auto& q : parsed.queues) {
      counters += q.counters.size();
      for (const auto& [name, value] : q.counters) FUZZ_CHECK(!name.empty());
    }
    FUZZ_CHECK(counters * 8 <= size);
    FUZZ_CHECK(!parsed.error || *parsed.error > 0);
  }
  return 0;
}
