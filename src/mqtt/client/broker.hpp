#pragma once
// The broker address as configured (`mqtt.broker`): an optional scheme, a host
// and an optional port, turned into the host and port the session connects to,
// and the host's numeric addresses. Only plain TCP exists in this build, so the
// TLS and WebSocket schemes are refused with a message that says so rather than
// as unknown. The host is kept exactly as written; it is resolved only when the
// session connects, at every attempt, since the broker's addresses may change
// while the service runs. The lookup blocks, so the event loop's connect
// (EventLoop::connect) runs it on the blocking pool and hands the library a
// numeric address, which keeps the scope of a link-local IPv6 address: the
// library's own lookup of it needs the interface.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "mqtt/client/error.hpp"

namespace framlet {

// The port used when the address names none.
inline constexpr std::uint16_t kDefaultBrokerPort = 1883;

struct BrokerAddress {
  std::string host;  // as written, letter case kept; an IPv6 address keeps its brackets here
  std::uint16_t port = kDefaultBrokerPort;
  bool operator==(const BrokerAddress&) const = default;
};

// Parses "[scheme://]host[:port][/...]"; fails with the message for an
// unsupported or unknown scheme, an invalid port or an empty host.
std::expected<BrokerAddress, MqttError> parse_broker(std::string_view address);

// The numeric addresses of `host` (a BrokerAddress::host; brackets around the
// whole of it are dropped for the lookup), in the resolver's order without
// repeats; a link-local IPv6 address keeps its scope ("fe80::1%eth0").
// Blocks. Fails with the text of the lookup's error, or when the lookup gives
// no IPv4 or IPv6 address.
std::expected<std::vector<std::string>, MqttError> resolve_host(std::string_view host);

}  // namespace framlet
