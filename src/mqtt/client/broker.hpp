#pragma once
// The broker address as configured (`mqtt.broker`): an optional scheme, a host
// and an optional port, turned into the host and port the session connects to.
// Only plain TCP exists in this build, so the TLS and WebSocket schemes are
// refused with a message that says so rather than as unknown. The host is kept
// exactly as written: name resolution happens later, in the session.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace framlet {

// The port used when the address names none.
inline constexpr std::uint16_t kDefaultBrokerPort = 1883;

struct BrokerAddress {
  std::string host;  // as written, letter case kept; an IPv6 address keeps its brackets
  std::uint16_t port = kDefaultBrokerPort;
  bool operator==(const BrokerAddress&) const = default;
};

// Parses "[scheme://]host[:port][/...]"; fails with the message for an
// unsupported or unknown scheme, an invalid port or an empty host.
std::expected<BrokerAddress, std::string> parse_broker(std::string_view address);

}  // namespace framlet
