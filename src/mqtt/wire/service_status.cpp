/*
 * Builds the service's retained status message and the status it leaves as its last will.
 * service_status reads the clock once for both the uptime and the timestamp, then hands the record
 * to service_status_publication. That function writes the keys in field order and leaves out a
 * version or uptime that is absent, which is how the last-will record without them is written.
 */
#include "mqtt/wire/service_status.hpp"

#include <nlohmann/json.hpp>

#include "json/writer.hpp"
#include "units/units.hpp"

namespace framlet {

Publication service_status(const ServiceInfo& info, bool connected) {
  const std::uint64_t now = wall_clock_ms();
  // For example, started_at_ms 1,000 and now 62,500 give 61 s; a clock that reads earlier gives 0
  // and not an unsigned wraparound.
  const ServiceStatus status{
      .service_id = info.service_id,
      .connected = connected,
      .version = std::string(kServiceVersion),
      .uptime_s = now > info.started_at_ms ? (now - info.started_at_ms) / 1000 : 0,
      .cameras = info.cameras,
      .timestamp = now,
  };
  return service_status_publication(kServiceStatusTopic, status);
}

Publication service_status_publication(std::string_view topic, const ServiceStatus& status) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["service_id"] = status.service_id;
  o["connected"] = status.connected;
  if (status.version) o["version"] = *status.version;
  if (status.uptime_s) o["uptime_s"] = *status.uptime_s;
  o["cameras"] = status.cameras;
  o["timestamp"] = status.timestamp;
  return {.topic = std::string(topic), .payload = write_json_compact(o), .retain = true, .qos = 1};
}

ServiceStatus last_will_status(const ServiceInfo& info) {
  return {.service_id = info.service_id,
          .connected = false,
          .version = std::nullopt,
          .uptime_s = std::nullopt,
          .cameras = info.cameras,
          .timestamp = 0};
}

}  // namespace framlet
