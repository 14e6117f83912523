#pragma once
// What every MQTT message of the service shares on the wire, below the session
// that sends them and the builders that write them: the topic layout under one
// fixed root (and the reading of a request topic), the packet size limit, the
// room a reply needs in one packet and the size of the PUBLISH packet that
// carries a message, and the outgoing message itself. Pure: nothing here fails, waits or reads a clock.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace framlet {

// ---- Topics ----

// The first segment of every topic, whatever the client id is.
inline constexpr std::string_view kTopicRoot = "framlet";
// Where the retained service status (and the session's last will) lives.
inline constexpr std::string_view kServiceStatusTopic = "framlet/service/status";
// The subscription that brings every request of every camera.
inline constexpr std::string_view kRequestFilter = "framlet/+/v1/request/+";

// "framlet/{camera}/status".
std::string camera_status_topic(std::string_view camera);
// "framlet/{camera}/v1/reply/{request_id}": both segments as the request topic had them.
std::string reply_topic(std::string_view camera, std::string_view request_id);
// "framlet/{camera}/v1/event/recording".
std::string event_topic(std::string_view camera);

// The camera and request id segments of a request topic.
struct RequestTopic {
  std::string camera;
  std::string request_id;
  bool operator==(const RequestTopic&) const = default;
};

// "framlet/{camera}/v1/request/{request_id}" with a camera that is neither
// empty nor "service" and a non-empty request id; nullopt for any other topic.
std::optional<RequestTopic> parse_request_topic(std::string_view topic);

// ---- Packets ----

// Largest MQTT packet sent or accepted, in bytes (65 * 1024): the session holds
// both ways to it, and a reply that lists recordings stops at what fits.
inline constexpr std::size_t kMaxPacketBytes = 66'560;
// The most payload, in bytes, that any reply but a list may need: one
// recording with its metadata and session id at their caps (records.hpp),
// the session id escaped at worst, and the rest of the reply (payloads.cpp
// checks the sum against this when it compiles); a list fits its page to
// what is left. The session refuses, before it is carried out, a request
// whose reply topic leaves less than this in one packet.
inline constexpr std::size_t kReplyReserveBytes = 32'768;

// Size in bytes of the MQTT 3.1.1 PUBLISH packet that carries this message.
std::size_t publish_packet_bytes(std::size_t topic_bytes, std::size_t payload_bytes, std::uint8_t qos);

// ---- Messages ----

// One outgoing MQTT message; its payload is always compact JSON text.
struct Publication {
  std::string topic{};
  std::string payload{};
  bool retain = false;
  std::uint8_t qos = 1;
  bool operator==(const Publication&) const = default;
};

}  // namespace framlet
