#pragma once
// The two JSON sidecars that describe recordings on disk: a Recording beside
// each finished video and a Pending in the work area for each capture in
// progress; their exact text, their readers, and the atomic write.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace framlet {

// Why a recording ended.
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

// The sidecar of a capture in progress.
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

// The sidecar text: the object above, indented with two spaces, no final line
// break. A Recording sidecar always holds "path": "", whatever the record says.
std::string sidecar_text(const Recording& r);
std::string sidecar_text(const Pending& p);

// Why a sidecar's bytes are not a record. Nobody shows the text to users.
class SidecarParseError {
 public:
  explicit SidecarParseError(std::string text) : text_(std::move(text)) {}
  const std::string& message() const { return text_; }

 private:
  std::string text_;
};

// Reads a Recording sidecar: one JSON object (keys in any order, unknown keys
// skipped however often they come, a key of the record twice refused) or an
// array of the 11 values in field order without "path". `path` comes back empty.
// Only the shape is checked, not the id or file-name rules.
std::expected<Recording, SidecarParseError> parse_recording(std::string_view bytes);
// The same for a Pending sidecar (array form: 5 values).
std::expected<Pending, SidecarParseError> parse_pending(std::string_view bytes);

// The first I/O error that stopped a sidecar write.
class SidecarWriteError {
 public:
  // An operating-system error: "No such file or directory (os error 2)".
  static SidecarWriteError os(int error);
  // Any other failure, with its own text.
  static SidecarWriteError other(std::string text);

  // The errno of an operating-system error.
  std::optional<int> os_error() const { return os_error_; }
  const std::string& message() const { return text_; }

 private:
  SidecarWriteError(std::optional<int> os_error, std::string text) : os_error_(os_error), text_(std::move(text)) {}
  std::optional<int> os_error_;
  std::string text_;
};

// Writes the sidecar at `final_path` atomically: the text goes to the temporary
// name (final path with "json.tmp" as extension, created with mode 0666 before
// the umask), is flushed to disk, renamed over the final path, and then the
// parent directory is flushed. Nothing is undone on failure: up to the rename
// the previous final file stays untouched (a temporary file may be left for the
// camera's start-up cleaning); a failed flush of the directory leaves the new
// sidecar in place.
std::expected<void, SidecarWriteError> write_sidecar(const std::filesystem::path& final_path, const Recording& r);
std::expected<void, SidecarWriteError> write_sidecar(const std::filesystem::path& final_path, const Pending& p);

}  // namespace framlet
