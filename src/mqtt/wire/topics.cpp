// The topic layout, the reading of a request topic, and the size of the
// PUBLISH packet that carries a message.
#include <array>

#include <fmt/format.h>

#include "mqtt/wire/wire.hpp"

namespace framlet {

std::string camera_status_topic(std::string_view camera) { return fmt::format("{}/{}/status", kTopicRoot, camera); }

std::string reply_topic(std::string_view camera, std::string_view request_id) {
  return fmt::format("{}/{}/v1/reply/{}", kTopicRoot, camera, request_id);
}

std::string event_topic(std::string_view camera) { return fmt::format("{}/{}/v1/event/recording", kTopicRoot, camera); }

std::optional<RequestTopic> parse_request_topic(std::string_view topic) {
  std::array<std::string_view, 5> segments;
  std::size_t count = 0;
  std::size_t start = 0;
  for (;;) {
    const auto slash = topic.find('/', start);
    if (count == segments.size()) return std::nullopt;  // a sixth segment
    segments[count++] = topic.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (count != segments.size()) return std::nullopt;
  const auto [root, camera, version, kind, request_id] = segments;
  if (root != kTopicRoot || camera.empty() || camera == "service" || version != "v1" || kind != "request" ||
      request_id.empty()) {
    return std::nullopt;
  }
  return RequestTopic{std::string(camera), std::string(request_id)};
}

std::size_t publish_packet_bytes(std::size_t topic_bytes, std::size_t payload_bytes, std::uint8_t qos) {
  // Variable header: the topic with its 2-byte length, and a packet id above QoS 0.
  const std::size_t remaining = 2 + topic_bytes + (qos > 0 ? 2 : 0) + payload_bytes;
  const std::size_t length_field = remaining < 128 ? 1 : remaining < 16'384 ? 2 : remaining < 2'097'152 ? 3 : 4;
  return 1 + length_field + remaining;
}

}  // namespace framlet
