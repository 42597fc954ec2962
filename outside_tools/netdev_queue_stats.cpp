#include "outside_tools/netdev_queue_stats.h"

#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "outside_tools/unique_fd.h"

namespace outside {

namespace {

constexpr std::uint16_t kRequest = 0x1;  // NLM_F_REQUEST
constexpr std::uint16_t kDump = 0x300;   // NLM_F_ROOT | NLM_F_MATCH
constexpr std::size_t kReceiveBuffer = 64 * 1024;

void put_attribute(std::string& message, std::uint16_t type, const void* data, std::uint16_t size) {
  std::uint16_t header[2] = {static_cast<std::uint16_t>(4 + size), type};
  message.append(reinterpret_cast<const char*>(header), sizeof header);
  message.append(static_cast<const char*>(data), size);
  message.append((4 - message.size() % 4) % 4, '\0');
}

// A generic-netlink request: message header, then command and version, then the attributes.
std::string request(std::uint16_t family, std::uint16_t flags, std::uint32_t seq, std::uint8_t command,
                    const std::string& attributes) {
  std::string message(16, '\0');
  std::uint8_t generic[4] = {command, 1, 0, 0};
  message.append(reinterpret_cast<const char*>(generic), sizeof generic);
  message += attributes;
  std::uint32_t length = static_cast<std::uint32_t>(message.size());
  std::uint32_t pid = 0;
  std::memcpy(&message[0], &length, 4);
  std::memcpy(&message[4], &family, 2);
  std::memcpy(&message[6], &flags, 2);
  std::memcpy(&message[8], &seq, 4);
  std::memcpy(&message[12], &pid, 4);
  return message;
}

class netlink_socket {
 public:
  netlink_socket() : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_GENERIC)) {
    if (!fd_) return;
    // A kernel that never answers must not hold the report up.
    timeval wait{2, 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }
  bool open() const { return static_cast<bool>(fd_); }
  bool send(const std::string& message) {
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t n;
    do {
      n = ::sendto(fd_.get(), message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(message.size());
  }
  // One datagram appended to `into`; false on a failure or a timeout.
  bool receive(std::string& into) {
    std::string buffer(kReceiveBuffer, '\0');
    ssize_t n;
    do {
      n = ::recv(fd_.get(), buffer.data(), buffer.size(), 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    into.append(buffer.data(), static_cast<std::size_t>(n));
    return true;
  }

 private:
  unique_fd fd_;
};

std::span<const unsigned char> as_bytes(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// The controller's reply and the dump's replies, each as received; nullopt when the kernel
// cannot answer.
std::optional<std::pair<std::string, std::string>> exchange(unsigned ifindex) {
  netlink_socket socket;
  if (!socket.open()) return std::nullopt;

  std::string name_attribute;
  put_attribute(name_attribute, queue_stats_reply::ctrl_attr_family_name, "netdev", 7);
  if (!socket.send(
          request(queue_stats_reply::ctrl_family, kRequest, 1, queue_stats_reply::ctrl_cmd_getfamily, name_attribute)))
    return std::nullopt;
  std::string family_reply;
  if (!socket.receive(family_reply)) return std::nullopt;
  auto family = queue_stats_reply::parse(as_bytes(family_reply));
  if (!family.family_id || family.error) return std::nullopt;

  std::string attributes;
  std::uint32_t index = ifindex;
  std::uint32_t scope = queue_stats_reply::qstats_scope_queue;
  put_attribute(attributes, queue_stats_reply::qstats_ifindex, &index, 4);
  put_attribute(attributes, queue_stats_reply::qstats_scope, &scope, 4);
  if (!socket.send(
          request(*family.family_id, kRequest | kDump, 2, queue_stats_reply::netdev_cmd_qstats_get, attributes)))
    return std::nullopt;
  std::string dump;
  // The dump ends with its own end message; each datagram holds whole messages.
  for (;;) {
    std::size_t before = dump.size();
    if (!socket.receive(dump)) return std::nullopt;
    auto piece = queue_stats_reply::parse(as_bytes(dump).subspan(before), *family.family_id);
    // A device without queue statistics answers with an error (EOPNOTSUPP), which ends the dump.
    if (piece.done) break;
  }
  return std::make_pair(std::move(family_reply), std::move(dump));
}

}  // namespace

std::optional<std::vector<queue_stats_reply::queue>> netdev_queue_stats::read(unsigned ifindex) {
  auto replies = exchange(ifindex);
  if (!replies) return std::nullopt;
  auto family = queue_stats_reply::parse(as_bytes(replies->first));
  auto dump = queue_stats_reply::parse(as_bytes(replies->second), family.family_id.value_or(0));
  std::vector<queue_stats_reply::queue> queues;
  if (dump.error) return queues;
  // A dump names the device it was asked for; anything else is no answer to this question.
  for (auto& q : dump.queues)
    if (q.ifindex == ifindex || q.ifindex == 0) queues.push_back(std::move(q));
  return queues;
}

std::optional<std::string> netdev_queue_stats::reply_bytes(unsigned ifindex) {
  auto replies = exchange(ifindex);
  if (!replies) return std::nullopt;
  return replies->first + replies->second;
}

}  // namespace outside
