#pragma once
// What the service says on MQTT: the topic layout under one fixed root (and
// the reading of a request topic), the packet size limit, the records that
// carry outgoing messages inside the service (service status, replies,
// recording events), and the builders that turn them into publications with
// their exact compact JSON text. Records are written with
// their keys in field order; free values (a reply's result, a recording's
// metadata) with the keys of every object in ascending byte order. A reply's
// result comes already written as text, so its publication wraps the text as
// it is instead of writing a value again. The builders only read the wall
// clock; sending is the MQTT session's job. None fails.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "recorder/interface.hpp"
#include "retention/planner.hpp"
#include "storage/sidecar.hpp"
#include "version.hpp"  // kServiceVersion, which the service status announces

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
// The most payload, in bytes, that any reply but a list may need (a recording
// with 16 KB of metadata, a session id of 1 KB escaped, a path); a list fits
// its page to what is left. The session refuses, before it is carried out, a
// request whose reply topic leaves less than this in one packet.
inline constexpr std::size_t kReplyReserveBytes = 32'768;

// Size in bytes of the MQTT 3.1.1 PUBLISH packet that carries this message.
std::size_t publish_packet_bytes(std::size_t topic_bytes, std::size_t payload_bytes, std::uint8_t qos);

// ---- Records ----

// One outgoing MQTT message; its payload is always compact JSON text.
struct Publication {
  std::string topic{};
  std::string payload{};
  bool retain = false;
  std::uint8_t qos = 1;
  bool operator==(const Publication&) const = default;
};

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

// The error of a failed request or recording: a fixed kebab-case code and a message.
struct ErrorObject {
  std::string code{};
  std::string message{};
  bool operator==(const ErrorObject&) const = default;
};

// A free value already written as compact JSON text, its object keys in
// ascending byte order, exactly as write_json_compact would write the value:
// the form of every reply's result.
struct JsonText {
  std::string text{};
  bool operator==(const JsonText&) const = default;
};

// The answer to one request: the written result on success, an error otherwise.
struct Reply {
  std::variant<JsonText, ErrorObject> outcome{};

  // `ok` true with `result`.
  static Reply success(JsonText result);
  // `ok` false with the error {code, message}.
  static Reply failure(std::string code, std::string message);

  bool ok() const { return !std::holds_alternative<ErrorObject>(outcome); }
  // The result of a success; nullptr for a failure.
  const JsonText* result() const { return std::get_if<JsonText>(&outcome); }
  // The error of a failure; nullptr for a success.
  const ErrorObject* error() const { return std::get_if<ErrorObject>(&outcome); }

  bool operator==(const Reply&) const = default;
};

// One recording event as published, and the item of the recording-event channel.
class RecordingEvent : public VariantAccess<RecordingEvent> {
 public:
  struct Started {
    std::string camera{};
    std::string recording_id{};
    std::optional<std::string> session_id{};
    std::uint64_t started_at_ms = 0;
    std::uint64_t elapsed_ms = 0;
    std::uint64_t max_duration_s = 0;
    std::uint64_t timestamp = 0;
    bool operator==(const Started&) const = default;
  };
  struct Finalized {
    std::string camera{};
    Recording recording{};
    std::uint64_t timestamp = 0;
    bool operator==(const Finalized&) const = default;
  };
  struct Failed {
    std::string camera{};
    std::string recording_id{};
    std::optional<std::string> session_id{};
    ErrorObject error{};
    std::uint64_t timestamp = 0;
    bool operator==(const Failed&) const = default;
  };
  struct Deleted {
    std::string camera{};
    std::string recording_id{};
    std::optional<std::string> session_id{};
    std::uint64_t timestamp = 0;
    bool operator==(const Deleted&) const = default;
  };
  struct Evicted {
    std::string camera{};
    std::string recording_id{};
    std::optional<std::string> session_id{};
    EvictionReason reason = EvictionReason::MaxAge;
    std::uint64_t bytes = 0;
    std::uint64_t timestamp = 0;
    bool operator==(const Evicted&) const = default;
  };

  using Variant = std::variant<Started, Finalized, Failed, Deleted, Evicted>;

  // Implicit from any variant, so a builder can return `Deleted{...}`.
  template <class T>
    requires std::is_constructible_v<Variant, T&&> && (!std::is_same_v<std::remove_cvref_t<T>, RecordingEvent>)
  RecordingEvent(T&& value) : value_(std::forward<T>(value)) {}

  const Variant& value() const { return value_; }
  Variant& value() { return value_; }

  // The camera the event is about (its topic's camera segment).
  const std::string& camera() const;
  // "started", "finalized", "failed", "deleted" or "evicted".
  std::string_view wire_name() const;

  bool operator==(const RecordingEvent&) const = default;

 private:
  Variant value_;
};

// ---- Builders ----

// The service status now: version kServiceVersion, uptime from `started_at_ms`
// (0 when the clock reads earlier), retained QoS 1 on kServiceStatusTopic.
Publication service_status(const ServiceInfo& info, bool connected);
// Retained QoS 1 publication of `status` on `topic`.
Publication service_status_publication(std::string_view topic, const ServiceStatus& status);
// The status left as the session's last will: not connected, no version, no
// uptime, timestamp 0.
ServiceStatus last_will_status(const ServiceInfo& info);

// Retained QoS 1 publication of the camera's status on its status topic,
// stamped with the clock.
Publication camera_status_publication(const CameraStatus& status);
// QoS 1 publication, not retained, of {"ok":...,"result"|"error":...} on the reply topic.
Publication reply_publication(std::string_view camera, std::string_view request_id, const Reply& reply);
// QoS 1 publication, not retained, on the event topic of the event's camera.
Publication event_publication(const RecordingEvent& event);

// The event records, each stamped with the clock when built.
RecordingEvent started_event(std::string camera, const ActiveRecording& recording);
RecordingEvent finalized_event(std::string camera, Recording recording);
RecordingEvent failed_event(std::string camera, std::string recording_id, std::optional<std::string> session_id,
                            std::string code, std::string message);
// Only the recording's camera, id and session id are kept.
RecordingEvent deleted_event(const Recording& recording);
RecordingEvent evicted_event(const Recording& recording, EvictionReason reason, std::uint64_t bytes);

}  // namespace framlet
