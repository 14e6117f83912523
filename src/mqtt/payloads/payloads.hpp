#pragma once
// What the service says on MQTT about its cameras and requests: the records
// that carry replies and recording events inside the service, and the
// builders that turn them, and a camera's status, into publications with
// their exact compact JSON text. Records are written with their keys in field
// order; free values (a reply's result, a recording's metadata) with the keys
// of every object in ascending byte order. A reply's result comes already
// written as text, so its publication wraps the text as it is instead of
// writing a value again. The builders only read the wall clock; sending is
// the MQTT session's job. None fails. The topics, the packet limit and the
// service's own status sit below the session in mqtt/wire, and are included
// here for the builders' users.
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

#include "mqtt/wire/service_status.hpp"
#include "mqtt/wire/wire.hpp"
#include "records/records.hpp"

namespace framlet {

// ---- Records ----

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
