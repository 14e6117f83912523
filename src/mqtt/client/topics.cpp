/*
 * Splits a request topic into its camera and request id, and gives the size of the PUBLISH packet
 * that carries a message, counting its fixed header, variable header and payload.
 */
#include <array>

#include "mqtt/client/client.hpp"

namespace framlet {

std::optional<RequestTopic> parse_request_topic(std::string_view topic) {
  std::array<std::string_view, 5> segments;
  std::size_t count = 0;
  std::size_t start = 0;
  for (;;) {
    const auto slash = topic.find('/', start);
    // The count is checked before storing, so a topic with a sixth segment is refused before it
    // can write past the five slots.
    if (count == segments.size()) return std::nullopt;  // a sixth segment
    segments[count++] = topic.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // Fewer than five segments, such as "framlet/cam/v1/request", is not a request topic.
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
  // The remaining length takes 7 bits per byte. For example, a 20-byte topic, a 100-byte payload
  // and QoS 1 give remaining 2+20+2+100 = 124, which needs one length byte, for 126 in all.
  const std::size_t length_field = remaining < 128 ? 1 : remaining < 16'384 ? 2 : remaining < 2'097'152 ? 3 : 4;
  return 1 + length_field + remaining;
}

}  // namespace framlet
