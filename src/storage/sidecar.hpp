#pragma once
// The two JSON sidecars that describe recordings on disk: a Recording beside
// each finished video and a Pending in the work area for each capture in
// progress; their exact text, their readers, and the atomic write. The
// records themselves and their JSON objects are records/records.hpp.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "records/records.hpp"
#include "sys/dir.hpp"

namespace framlet {

// The sidecar text: the record's object (recording_object, pending_object),
// indented with two spaces, no final line break. A Recording sidecar always holds "path": "", whatever the record says.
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

// Writes the sidecar `name` of `dir` atomically: the text goes to the
// temporary name (the name with "json.tmp" as extension), created anew with
// O_CREAT|O_EXCL|O_NOFOLLOW (mode 0666 before the umask) after a stale entry
// of that name is removed, so a link or a FIFO planted there is neither
// written through nor waited on; it is flushed to disk, renamed over the
// final name, and then the directory is flushed, all through `dir`'s
// descriptor. Nothing is undone on failure: up to the rename the previous
// final file stays untouched (a temporary file may be left for the camera's
// start-up cleaning); a failed flush of the directory leaves the new sidecar
// in place.
std::expected<void, SidecarWriteError> write_sidecar(const sys::Dir& dir, std::string_view name, const Recording& r);
std::expected<void, SidecarWriteError> write_sidecar(const sys::Dir& dir, std::string_view name, const Pending& p);
// The same at `final_path`, its directory opened as named (links followed):
// for tests and tools that lay out a store; the service goes through the
// store's directories (open_camera_dir, open_work_dir).
std::expected<void, SidecarWriteError> write_sidecar(const std::filesystem::path& final_path, const Recording& r);
std::expected<void, SidecarWriteError> write_sidecar(const std::filesystem::path& final_path, const Pending& p);

}  // namespace framlet
