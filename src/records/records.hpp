#pragma once
// The records every layer speaks: a finished Recording and the Pending of a
// capture in progress, why a recording ended or was evicted, a camera's source
// kind, state and status, and the is<T>()/get<T>() helper of the
// variant-holding records.
// They sit at the ground, below storage, the recorder and the MQTT payloads,
// so that each of those reads them without linking the others. Their JSON
// object forms are here too, since sidecars, replies and events all write
// them; the sidecar file format (its text, reader and atomic write) is
// storage's. Nothing here fails or touches a file.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

namespace framlet {

// is<T>() and get<T>() over the std::variant that Self::value() gives.
template <class Self>
class VariantAccess {
 public:
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(self().value());
  }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&self().value());
  }
  template <class T>
  T* get() {
    return std::get_if<T>(&static_cast<Self&>(*this).value());
  }

  // Nothing of its own to compare; lets Self default its operator==.
  bool operator==(const VariantAccess&) const = default;

 private:
  const Self& self() const { return static_cast<const Self&>(*this); }
};

// ---- Why a recording ended, why one was evicted ----

enum class EndReason : std::uint8_t {
  Stopped = 0,
  MaxDuration = 1,
  StorageLow = 2,
  CaptureFailed = 3,
  Shutdown = 4,
  Recovered = 5,
};

// "stopped", "max-duration", "storage-low", "capture-failed", "shutdown",
// "recovered": the form in sidecars, replies and events.
std::string_view wire_name(EndReason reason);
// "Stopped" ... "Recovered": the debug form in log lines.
std::string_view variant_name(EndReason reason);

// A wire name that is none of the six.
class UnknownEndReason {
 public:
  explicit UnknownEndReason(std::string value) : value_(std::move(value)) {}
  const std::string& value() const { return value_; }
  // "unknown variant `X`, expected one of `stopped`, `max-duration`, ...".
  std::string message() const;

 private:
  std::string value_;
};

// The end reason of a wire name, compared byte for byte.
std::expected<EndReason, UnknownEndReason> identify_end_reason(std::string_view wire);

enum class EvictionReason : std::uint8_t { MaxAge = 0, MaxTotal = 1, MinFree = 2 };

// "max-age", "max-total" or "min-free": the form in events and replies.
std::string_view wire_name(EvictionReason reason);
// "MaxAge", "MaxTotal" or "MinFree": the debug form in log lines.
std::string_view variant_name(EvictionReason reason);

// ---- Recordings ----

// Longest metadata a start accepts, written compactly, and so the longest a
// stored recording may carry. With it a reply or an event that carries one
// recording stays well inside the MQTT packet limit.
inline constexpr std::size_t kMaxMetadataBytes = 16'384;
// Longest session id a start accepts, in bytes: the recording carries it too.
inline constexpr std::size_t kMaxSessionIdBytes = 1'024;

// One finished recording.
struct Recording {
  std::string recording_id;
  std::string camera;
  std::optional<std::string> session_id;
  std::optional<nlohmann::json> metadata;  // never holds null
  std::uint64_t started_at_ms = 0;
  std::uint64_t ended_at_ms = 0;
  std::uint64_t duration_ms = 0;
  std::string file;                        // "{id}.mp4" or "{id}.mkv"
  std::optional<std::string> thumbnail;    // "{id}.jpg"
  std::uint64_t bytes = 0;
  EndReason end_reason = EndReason::Stopped;
  std::string path;  // filled by the store on the way out; never stored
  bool operator==(const Recording&) const = default;
};

// A capture in progress, as its sidecar in the work area describes it.
struct Pending {
  std::string recording_id;
  std::string camera;
  std::optional<std::string> session_id;
  std::optional<nlohmann::json> metadata;
  std::uint64_t started_at_ms = 0;
  bool operator==(const Pending&) const = default;
};

// The record as a JSON object with its keys in field order, absent optionals as
// null, metadata with its object keys in ascending byte order. The Recording's
// object holds all twelve keys, "path" with the record's path.
nlohmann::ordered_json recording_object(const Recording& r);
nlohmann::ordered_json pending_object(const Pending& p);

// ---- Cameras ----

// Where a camera's video comes from. Its wire name, FFmpeg's arguments, the
// device checks and the test-pattern warning each decide through a switch
// without a default, so a new kind is a compile error until all of them
// handle it. The configuration reader accepts the wire names of the kinds it
// lists, and its error text names them.
enum class Source : std::uint8_t { V4l2, Test };

// "v4l2" or "test": the form in the configuration, statuses and replies.
std::string_view wire_name(Source source);
// Whether the camera captures from its `device` path: a V4L2 camera does, a
// test pattern has no device.
bool uses_device(Source source);

enum class CameraState : std::uint8_t { Idle = 0, Recording = 1, Stopping = 2 };

// "idle", "recording", "stopping".
std::string_view wire_name(CameraState state);

// The recording in progress as the status, the "started" event and the start
// reply show it.
struct ActiveRecording {
  std::string recording_id{};
  std::optional<std::string> session_id{};
  std::uint64_t started_at_ms = 0;
  std::uint64_t elapsed_ms = 0;
  std::uint64_t max_duration_s = 0;
  bool operator==(const ActiveRecording&) const = default;
};

// The state of one camera; field order is the key order of its payload.
struct CameraStatus {
  std::string camera{};
  CameraState state = CameraState::Idle;
  Source source = Source::V4l2;
  std::string device{};
  bool device_present = false;
  std::optional<ActiveRecording> recording{};
  std::uint64_t recordings_stored = 0;
  std::optional<std::string> last_error{};
  bool operator==(const CameraStatus&) const = default;
};

}  // namespace framlet
