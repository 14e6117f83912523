#include "mqtt/payloads/payloads.hpp"

#include <iterator>

#include <fmt/format.h>

#include "json/writer.hpp"
#include "units/units.hpp"

namespace framlet {

namespace {

using nlohmann::ordered_json;

// What a reply that carries one recording (stop, get, delete) holds besides
// its metadata and session id: the envelope {"ok":true,"result":...}, the
// recording's twelve keys, its numbers and end reason, its id (128 bytes at
// most), camera (64), file and thumbnail names, and its path, a storage
// directory of up to PATH_MAX (4,096 bytes) that needs no escapes; about
// half of it is used at the longest.
constexpr std::size_t kReplyOtherFieldsBytes = 10'240;
// kReplyReserveBytes was sized from the caps a start puts on what a
// recording carries: the metadata as it is carried (compact), the session id
// escaped at worst (\u00XX, 6 bytes for each byte) and the rest. A cap that
// grows past it must grow the reserve too.
static_assert(kMaxMetadataBytes + 6 * kMaxSessionIdBytes + kReplyOtherFieldsBytes <= kReplyReserveBytes,
              "a reply carrying one recording at the caps of records.hpp no longer fits in kReplyReserveBytes");

// The "event" key with the variant's wire name, first in every event object.
void write_event_tag(ordered_json& out, std::string_view wire_name) { out["event"] = wire_name; }

// The "error" key with {"code":...,"message":...}, code first.
void write_error_object(ordered_json& out, const ErrorObject& error) {
  ordered_json e = ordered_json::object();
  e["code"] = error.code;
  e["message"] = error.message;
  out["error"] = std::move(e);
}

ordered_json event_object(const RecordingEvent& event) {
  ordered_json o = ordered_json::object();
  write_event_tag(o, event.wire_name());
  std::visit(
      [&o]<class T>(const T& e) {
        o["camera"] = e.camera;
        if constexpr (std::is_same_v<T, RecordingEvent::Finalized>) {
          o["recording"] = recording_object(e.recording);
        } else {
          o["recording_id"] = e.recording_id;
          o["session_id"] = json_string_or_null(e.session_id);
        }
        if constexpr (std::is_same_v<T, RecordingEvent::Started>) {
          o["started_at_ms"] = e.started_at_ms;
          o["elapsed_ms"] = e.elapsed_ms;
          o["max_duration_s"] = e.max_duration_s;
        } else if constexpr (std::is_same_v<T, RecordingEvent::Failed>) {
          write_error_object(o, e.error);
        } else if constexpr (std::is_same_v<T, RecordingEvent::Evicted>) {
          o["reason"] = wire_name(e.reason);
          o["bytes"] = e.bytes;
        }
        o["timestamp"] = e.timestamp;
      },
      event.value());
  return o;
}

}  // namespace

Reply Reply::success(JsonText result) {
  return Reply{decltype(Reply::outcome)(std::in_place_type<JsonText>, std::move(result))};
}

Reply Reply::failure(std::string code, std::string message) {
  return Reply{
      decltype(Reply::outcome)(std::in_place_type<ErrorObject>, ErrorObject{std::move(code), std::move(message)})};
}

const std::string& RecordingEvent::camera() const {
  return std::visit([](const auto& e) -> const std::string& { return e.camera; }, value_);
}

std::string_view RecordingEvent::wire_name() const {
  static constexpr std::string_view kNames[] = {"started", "finalized", "failed", "deleted", "evicted"};
  static_assert(std::size(kNames) == std::variant_size_v<Variant>);
  return kNames[value_.index()];
}

Publication camera_status_publication(const CameraStatus& status) {
  const std::uint64_t now = wall_clock_ms();
  ordered_json o = ordered_json::object();
  o["camera"] = status.camera;
  o["state"] = wire_name(status.state);
  o["source"] = wire_name(status.source);
  o["device"] = status.device;
  o["device_present"] = status.device_present;
  if (status.recording) {
    const ActiveRecording& r = *status.recording;
    ordered_json rec = ordered_json::object();
    rec["recording_id"] = r.recording_id;
    rec["session_id"] = json_string_or_null(r.session_id);
    rec["started_at_ms"] = r.started_at_ms;
    rec["elapsed_ms"] = r.elapsed_ms;
    rec["max_duration_s"] = r.max_duration_s;
    o["recording"] = std::move(rec);
  } else {
    o["recording"] = nullptr;
  }
  o["recordings_stored"] = status.recordings_stored;
  o["last_error"] = json_string_or_null(status.last_error);
  o["timestamp"] = now;
  return {.topic = camera_status_topic(status.camera), .payload = write_json_compact(o), .retain = true, .qos = 1};
}

Publication reply_publication(std::string_view camera, std::string_view request_id, const Reply& reply) {
  constexpr std::string_view kSuccess = R"({"ok":true,"result":)";
  std::string payload;
  if (const JsonText* result = reply.result()) {
    payload.reserve(kSuccess.size() + result->text.size() + 1);
    payload += kSuccess;
    payload += result->text;
    payload += '}';
  } else {
    ordered_json o = ordered_json::object();
    o["ok"] = false;
    write_error_object(o, *reply.error());
    payload = write_json_compact(o);
  }
  return {.topic = reply_topic(camera, request_id), .payload = std::move(payload), .retain = false, .qos = 1};
}

Publication event_publication(const RecordingEvent& event) {
  return {.topic = event_topic(event.camera()),
          .payload = write_json_compact(event_object(event)),
          .retain = false,
          .qos = 1};
}

RecordingEvent started_event(std::string camera, const ActiveRecording& recording) {
  return RecordingEvent::Started{.camera = std::move(camera),
                                 .recording_id = recording.recording_id,
                                 .session_id = recording.session_id,
                                 .started_at_ms = recording.started_at_ms,
                                 .elapsed_ms = recording.elapsed_ms,
                                 .max_duration_s = recording.max_duration_s,
                                 .timestamp = wall_clock_ms()};
}

RecordingEvent finalized_event(std::string camera, Recording recording) {
  return RecordingEvent::Finalized{
      .camera = std::move(camera), .recording = std::move(recording), .timestamp = wall_clock_ms()};
}

RecordingEvent failed_event(std::string camera, std::string recording_id, std::optional<std::string> session_id,
                            std::string code, std::string message) {
  return RecordingEvent::Failed{.camera = std::move(camera),
                                .recording_id = std::move(recording_id),
                                .session_id = std::move(session_id),
                                .error = {std::move(code), std::move(message)},
                                .timestamp = wall_clock_ms()};
}

RecordingEvent deleted_event(const Recording& recording) {
  return RecordingEvent::Deleted{.camera = recording.camera,
                                 .recording_id = recording.recording_id,
                                 .session_id = recording.session_id,
                                 .timestamp = wall_clock_ms()};
}

RecordingEvent evicted_event(const Recording& recording, EvictionReason reason, std::uint64_t bytes) {
  return RecordingEvent::Evicted{.camera = recording.camera,
                                 .recording_id = recording.recording_id,
                                 .session_id = recording.session_id,
                                 .reason = reason,
                                 .bytes = bytes,
                                 .timestamp = wall_clock_ms()};
}

}  // namespace framlet
