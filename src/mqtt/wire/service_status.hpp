#pragma once
// The service's own presence on the broker: its identity, the retained status
// the session announces on every connection and leaves as its last will, and
// the version that status carries. Here, below the session, because the
// session is its one sender; the builders only read the wall clock. None fails.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mqtt/wire/wire.hpp"
#include "version.hpp"  // kServiceVersion, which the service status announces

namespace framlet {

// The service's identity, built once at start-up and shared read-only.
struct ServiceInfo {
  std::string service_id{};            // the MQTT client id
  std::vector<std::string> cameras{};  // configuration order
  std::uint64_t started_at_ms = 0;
  bool operator==(const ServiceInfo&) const = default;
};

// The service status payload; absent optionals are left out of its JSON.
struct ServiceStatus {
  std::string service_id{};
  bool connected = false;
  std::optional<std::string> version{};
  std::optional<std::uint64_t> uptime_s{};
  std::vector<std::string> cameras{};
  std::uint64_t timestamp = 0;
  bool operator==(const ServiceStatus&) const = default;
};

// The service status now: version kServiceVersion, uptime from `started_at_ms`
// (0 when the clock reads earlier), retained QoS 1 on kServiceStatusTopic.
Publication service_status(const ServiceInfo& info, bool connected);
// Retained QoS 1 publication of `status` on `topic`, its keys in field order.
Publication service_status_publication(std::string_view topic, const ServiceStatus& status);
// The status left as the session's last will: not connected, no version, no
// uptime, timestamp 0.
ServiceStatus last_will_status(const ServiceInfo& info);

}  // namespace framlet
