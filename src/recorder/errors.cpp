/*
 * Gives each RecorderError alternative a short code, a variant name and a readable message. Both
 * lookup tables are indexed by the active alternative's position, so their entries must follow the
 * order of the alternatives in Variant. The two free functions at the end forward to the members.
 */
#include <fmt/format.h>

#include "recorder/recorder.hpp"
#include "text/text.hpp"

namespace framlet {

namespace {

// Overload set for std::visit. It inherits every lambda passed in and brings all their call
// operators into one scope, so the lambda whose parameter matches the active alternative is the
// one called.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// clang 16 (the fuzz build) does not deduce an aggregate's template arguments.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

std::string_view RecorderError::code() const {
  // Matched by position, not by name: the Nth string belongs to the Nth alternative, so a new
  // alternative needs its code inserted at the same place.
  static constexpr std::string_view kCodes[] = {
      "invalid-request", "busy",          "duplicate-recording", "device-missing", "storage-full",  "start-failed",
      "not-recording",   "wrong-recording", "empty-recording",   "io-error",       "camera-offline",
  };
  // Rejects a table that is shorter or longer than the variant at compile time; it cannot catch
  // two entries in the wrong order.
  static_assert(std::size(kCodes) == std::variant_size_v<Variant>);
  return kCodes[value_.index()];
}

std::string_view RecorderError::variant_name() const {
  static constexpr std::string_view kNames[] = {
      "InvalidRequest", "Busy",           "DuplicateRecording", "DeviceMissing", "StorageFull",   "StartFailed",
      "NotRecording",   "WrongRecording", "EmptyRecording",     "Io",            "CameraOffline",
  };
  static_assert(std::size(kNames) == std::variant_size_v<Variant>);
  return kNames[value_.index()];
}

// Each alternative needs a lambda here or std::visit fails to compile, and every lambda returns
// std::string so the visit has a single result type.
std::string RecorderError::message() const {
  return std::visit(
      Overloaded{
          [](const InvalidRequest& e) {
            return fmt::format("recording id {} must be 1-128 of [A-Za-z0-9._-]", text::quoted(e.recording_id));
          },
          [](const Busy& e) { return "camera is already recording " + text::quoted(e.current); },
          [](const DuplicateRecording& e) { return fmt::format("a recording {} already exists", text::quoted(e.recording_id)); },
          [](const DeviceMissing& e) { return fmt::format("camera device {} is not present", e.device); },
          [](const StorageFull& e) {
            return fmt::format("not enough free disk space to record ({} MB free, {} MB required)", e.free_mb,
                               e.required_mb);
          },
          [](const StartFailed& e) { return "ffmpeg failed to start: " + e.detail; },
          [](const NotRecording&) { return std::string("camera is not recording"); },
          [](const WrongRecording& e) {
            return fmt::format("camera is recording {}, not {}", text::quoted(e.current), text::quoted(e.requested));
          },
          [](const EmptyRecording& e) { return "the recording has no video in it: " + e.detail; },
          [](const Io& e) { return e.text; },
          [](const CameraOffline&) { return std::string("the camera task is not running"); },
      },
      value_);
}

std::string recorder_error_message(const RecorderError& error) { return error.message(); }

std::string_view recorder_error_code(const RecorderError& error) { return error.code(); }

}  // namespace framlet
