// The kernel's own per-queue statistics of one network interface, read from the generic-netlink
// family "netdev" (qstats-get, one reply per queue). The kernel keeps these for every driver
// that implements them, whatever the driver prints through ethtool.
//
// Contract: nullopt when the kernel cannot answer (no generic netlink, no "netdev" family, or a
// family without qstats, as on kernels older than 6.9): the caller falls back to the driver's
// counters, so none of these is an error. An empty list when the kernel answers but the device
// reports no queues (lo and veth answer with EOPNOTSUPP; a kernel whose family lacks the
// command answers the same). The socket is private to the call and closed before it returns;
// a kernel that does not answer within two seconds counts as one that cannot.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "outside_tools/queue_stats_reply.h"

namespace outside {

class netdev_queue_stats {
 public:
  // The per-queue statistics of the interface with this index.
  static std::optional<std::vector<queue_stats_reply::queue>> read(unsigned ifindex);
  // The reply bytes of the qstats dump as received, the controller's reply first: what read()
  // parses, for capturing the replies of a host. nullopt as read() gives it.
  static std::optional<std::string> reply_bytes(unsigned ifindex);
};

}  // namespace outside
