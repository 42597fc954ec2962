#include "outside_tools/queue_stats_reply.h"

#include <array>
#include <cstring>
#include <string_view>

namespace outside {

namespace {

// Netlink's own message types and layout (linux/netlink.h); the values are part of the
// kernel's ABI.
constexpr std::uint16_t kNoop = 1;
constexpr std::uint16_t kError = 2;
constexpr std::uint16_t kDone = 3;
constexpr std::uint16_t kOverrun = 4;
constexpr std::size_t kMessageHeader = 16;            // nlmsghdr
constexpr std::size_t kGenericHeader = 4;             // genlmsghdr
constexpr std::size_t kAttributeHeader = 4;           // nlattr
constexpr std::uint16_t kAttributeTypeMask = 0x3fff;  // without the nested and byte-order flags

constexpr std::size_t aligned(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

template <typename T>
T read_at(std::span<const unsigned char> bytes, std::size_t at) {
  T value;
  std::memcpy(&value, bytes.data() + at, sizeof(T));
  return value;
}

// The counters of the family, from attribute 8 on, in the kernel's order.
constexpr std::array<std::string_view, 27> kCounterNames = {
    "rx-packets",
    "rx-bytes",
    "tx-packets",
    "tx-bytes",
    "rx-alloc-fail",
    "rx-hw-drops",
    "rx-hw-drop-overruns",
    "rx-csum-complete",
    "rx-csum-unnecessary",
    "rx-csum-none",
    "rx-csum-bad",
    "rx-hw-gro-packets",
    "rx-hw-gro-bytes",
    "rx-hw-gro-wire-packets",
    "rx-hw-gro-wire-bytes",
    "rx-hw-drop-ratelimits",
    "tx-hw-drops",
    "tx-hw-drop-errors",
    "tx-csum-none",
    "tx-needs-csum",
    "tx-hw-gso-packets",
    "tx-hw-gso-bytes",
    "tx-hw-gso-wire-packets",
    "tx-hw-gso-wire-bytes",
    "tx-hw-drop-ratelimits",
    "tx-stop",
    "tx-wake",
};
constexpr std::uint16_t kFirstCounter = 8;

// An unsigned attribute of the family's "uint" kind: the kernel writes 4 bytes when the value
// fits, else 8.
std::optional<std::uint64_t> unsigned_value(std::span<const unsigned char> payload) {
  if (payload.size() == 4) return read_at<std::uint32_t>(payload, 0);
  if (payload.size() == 8) return read_at<std::uint64_t>(payload, 0);
  return std::nullopt;
}

// Calls f(type, payload) for each attribute of `body`; returns false when one did not fit.
template <class F>
bool for_each_attribute(std::span<const unsigned char> body, F f) {
  std::size_t at = 0;
  while (at + kAttributeHeader <= body.size()) {
    auto length = read_at<std::uint16_t>(body, at);
    auto type = static_cast<std::uint16_t>(read_at<std::uint16_t>(body, at + 2) & kAttributeTypeMask);
    if (length < kAttributeHeader || length > body.size() - at) return false;
    f(type, body.subspan(at + kAttributeHeader, length - kAttributeHeader));
    at += aligned(length);
  }
  // Fewer bytes left than an attribute header: padding at most.
  return at >= body.size() || body.size() - at < kAttributeHeader;
}

}  // namespace

std::string queue_stats_reply::counter_name(std::uint16_t attribute) {
  if (attribute >= kFirstCounter && static_cast<std::size_t>(attribute - kFirstCounter) < kCounterNames.size())
    return std::string(kCounterNames[attribute - kFirstCounter]);
  return "counter-" + std::to_string(attribute);
}

queue_stats_reply::parsed queue_stats_reply::parse(std::span<const unsigned char> bytes, std::uint16_t family) {
  parsed result;
  std::size_t at = 0;
  while (at + kMessageHeader <= bytes.size() && !result.done) {
    auto length = read_at<std::uint32_t>(bytes, at);
    auto type = read_at<std::uint16_t>(bytes, at + 4);
    if (length < kMessageHeader || length > bytes.size() - at) {
      // The rest cannot be cut into messages any more.
      ++result.malformed;
      break;
    }
    auto payload = bytes.subspan(at + kMessageHeader, length - kMessageHeader);
    at += aligned(length);

    if (type == kNoop || type == kOverrun) continue;
    if (type == kError || type == kDone) {
      // Both carry a negative errno first; 0 in an error message is an acknowledgement.
      if (payload.size() >= 4) {
        int code = read_at<std::int32_t>(payload, 0);
        if (code < 0 && code != INT32_MIN) result.error = -code;
      } else if (type == kError) {
        ++result.malformed;
      }
      if (type == kDone || result.error) result.done = true;
      continue;
    }
    if (payload.size() < kGenericHeader) {
      ++result.malformed;
      continue;
    }
    auto body = payload.subspan(kGenericHeader);

    if (type == ctrl_family) {
      bool fits = for_each_attribute(body, [&](std::uint16_t attribute, std::span<const unsigned char> value) {
        if (attribute == ctrl_attr_family_id && value.size() >= 2) result.family_id = read_at<std::uint16_t>(value, 0);
      });
      if (!fits) ++result.malformed;
      continue;
    }
    if (family != 0 && type != family) continue;

    queue q;
    bool bad_value = false;
    bool fits = for_each_attribute(body, [&](std::uint16_t attribute, std::span<const unsigned char> value) {
      auto number = unsigned_value(value);
      if (!number) {
        bad_value = true;
        return;
      }
      switch (attribute) {
        case qstats_ifindex:
          q.ifindex = static_cast<std::uint32_t>(*number);
          break;
        case qstats_queue_type:
          q.type = *number == 0 ? queue_type::rx : *number == 1 ? queue_type::tx : queue_type::other;
          break;
        case qstats_queue_id:
          q.id = static_cast<std::uint32_t>(*number);
          break;
        case qstats_scope:
          break;
        default:
          q.counters.emplace_back(counter_name(attribute), *number);
      }
    });
    if (!fits || bad_value) ++result.malformed;
    result.queues.push_back(std::move(q));
  }
  if (at < bytes.size() && !result.done && bytes.size() - at < kMessageHeader) ++result.malformed;
  return result;
}

}  // namespace outside
