/*
 * Turns the configured broker text into a host and port, and looks a host up as distinct numeric
 * address strings. Parsing trims the text, checks and strips an optional scheme and any trailing
 * slashes, then takes a port after the last colon or keeps the default. TLS and WebSocket schemes
 * are refused with their own message, while any other scheme is reported as unknown. The lookup
 * uses getaddrinfo for stream sockets, then formats each IPv4 or IPv6 result with getnameinfo,
 * keeping the resolver's order.
 */
#include "mqtt/client/broker.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>

#include "mqtt/client/reasons.hpp"
#include "text/text.hpp"

namespace framlet {
namespace {

// Schemes that are known but have no transport here, so they get their own refusal instead of the
// unknown-scheme one.
constexpr std::array<std::string_view, 5> kTransportSchemes = {"ws", "wss", "ssl", "tls", "mqtts"};

// Only ASCII letters are folded, independent of locale, so other bytes (UTF-8 included) pass
// unchanged.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// An optional '+', then one or more ASCII digits, at most 65535.
std::expected<std::uint16_t, std::string> parse_port(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  bool ok = !digits.empty();
  // Checked after every digit, so it stays below 655360 and fits; leading zeros are fine ("+0080"
  // gives 80), while "" and a lone "+" fail.
  std::uint32_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) {
      ok = false;
      break;
    }
  }
  if (!ok) return std::unexpected("invalid broker port " + text::quoted(text));
  return static_cast<std::uint16_t>(value);
}

// The host as the resolver takes it: an IPv6 address without its brackets.
std::string lookup_name(std::string_view host) {
  // Only a pair of brackets that encloses the whole host is removed: "[::1]" becomes "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

}  // namespace

std::expected<BrokerAddress, MqttError> parse_broker(std::string_view address) {
  std::string_view rest = text::trim_unicode(address);

  if (const auto sep = rest.find("://"); sep != std::string_view::npos) {
    const std::string scheme = ascii_lower(rest.substr(0, sep));
    rest.remove_prefix(sep + 3);
    if (!scheme.empty() && scheme != "mqtt" && scheme != "tcp") {
      for (const auto transport : kTransportSchemes) {
        if (scheme == transport) {
          return std::unexpected(MqttError(
              "broker scheme " + text::quoted(scheme) +
              " is not supported: this build has no TLS or WebSocket transport compiled in"));
        }
      }
      return std::unexpected(MqttError("unknown broker scheme " + text::quoted(scheme)));
    }
  }

  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);

  BrokerAddress out;
  std::string_view host = rest;
  if (const auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    auto port = parse_port(rest.substr(colon + 1));
    if (!port) return std::unexpected(MqttError(std::move(port.error())));
    out.port = *port;
  }
  // For example "  :1883" trims to an empty host.
  if (host.empty()) return std::unexpected(MqttError("broker host is empty"));
  out.host = std::string(host);
  return out;
}

std::expected<std::vector<std::string>, MqttError> resolve_host(std::string_view host) {
  const std::string name = lookup_name(host);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
  // EAI_SYSTEM leaves its reason in errno, not in gai_strerror.
  if (rc == EAI_SYSTEM) return std::unexpected(MqttError(detail::io_error_text(errno)));
  if (rc != 0) return std::unexpected(MqttError(detail::lookup_error_text(::gai_strerror(rc))));
  // Frees the list on every return from here on.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, &::freeaddrinfo);
  std::vector<std::string> out;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    // getnameinfo, unlike inet_ntop of the bare address, keeps the scope of a
    // link-local IPv6 address ("fe80::1%eth0"): without it the library's own
    // lookup of the numeric form cannot tell the interface, and connecting
    // fails at every attempt.
    char buf[NI_MAXHOST] = "";
    // An entry that cannot be formatted is skipped rather than failing the whole lookup.
    if (::getnameinfo(ai->ai_addr, ai->ai_addrlen, buf, sizeof buf, nullptr, 0, NI_NUMERICHOST) != 0) continue;
    if (std::find(out.begin(), out.end(), buf) == out.end()) out.emplace_back(buf);
  }
  // Also reached when every entry was skipped for its family or formatting.
  if (out.empty()) return std::unexpected(MqttError(detail::lookup_error_text("no address")));
  return out;
}

}  // namespace framlet
