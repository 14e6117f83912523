// The public face of a recorder (recorder/interface.hpp): its errors' codes
// and messages, the status snapshot, and the senders that put a command into
// a recorder's channel and wait for its reply.
#include "recorder/interface.hpp"

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "recorder/recorder.hpp"
#include "text/text.hpp"

namespace framlet {

namespace {

// Visitor helper that merges the lambdas' call operators into one overload set for std::visit.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// clang 16 (the fuzz build) does not deduce an aggregate's template arguments.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Puts the command into the channel, waiting for room, and waits for its reply;
// nothing when the channel is closed or the reply was dropped unanswered.
template <class Reply>
Awaitable<std::optional<Reply>> exchange(const RecorderHandle& handle, RecorderCommand command,
                                         OneshotReceiver<Reply> reply) {
  auto sent = co_await handle.commands.send(std::move(command));
  // A failed send means no task will take the command, so the caller gets nothing rather than
  // waiting for a reply that cannot come.
  if (!sent) co_return std::nullopt;
  // Empty when the reply's sender was dropped without an answer.
  co_return co_await reply.receive();
}

// Every failure to reach the task is reported as CameraOffline, whatever its cause.
RecorderError offline() { return RecorderError::CameraOffline{}; }

}  // namespace

// The index of the active alternative selects the string, so the order of the entries must match
// Variant.
std::string_view RecorderError::code() const {
  static constexpr std::string_view kCodes[] = {
      "invalid-request", "busy",          "duplicate-recording", "device-missing", "storage-full",  "start-failed",
      "not-recording",   "wrong-recording", "empty-recording",   "io-error",       "camera-offline",
  };
  static_assert(std::size(kCodes) == std::variant_size_v<Variant>);
  return kCodes[value_.index()];
}

// Each message carries the alternative's fields. For example, StorageFull with free_mb 120 and
// required_mb 500 reads "not enough free disk space to record (120 MB free, 500 MB required)".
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

CameraStatus camera_status_snapshot(const RecorderHandle& handle) {
  // A copy of the shared status; the fields filled in below are computed at each call and not
  // written back.
  CameraStatus status = handle.status.get();
  if (status.recording) {
    const std::uint64_t now = wall_clock_ms();
    const std::uint64_t started = status.recording->started_at_ms;
    // Clamped to zero when the wall clock reads earlier than the start: started 1000 and now 900
    // gives 0 instead of a wrapped unsigned value.
    status.recording->elapsed_ms = now > started ? now - started : 0;
  }
  // Device presence is checked afresh on each snapshot instead of being taken from the stored
  // status.
  status.device_present = device_present(status.source, status.device);
  return status;
}

Awaitable<StartReply> send_start(RecorderHandle handle, StartRequest request) {
  // first is the reply sender, which travels inside the command to the camera task; second stays
  // here to await the reply.
  auto oneshot = make_oneshot<StartReply>();
  RecorderCommand command{RecorderCommand::Start{std::move(request), std::move(oneshot.first)}};
  std::optional<StartReply> reply = co_await exchange(handle, std::move(command), std::move(oneshot.second));
  // The reply may itself carry an error from the task; only a missing reply becomes CameraOffline.
  if (!reply) co_return std::unexpected(offline());
  co_return std::move(*reply);
}

Awaitable<StopReply> send_stop(RecorderHandle handle, std::optional<std::string> recording_id) {
  auto oneshot = make_oneshot<StopReply>();
  RecorderCommand command{RecorderCommand::Stop{std::move(recording_id), std::move(oneshot.first)}};
  std::optional<StopReply> reply = co_await exchange(handle, std::move(command), std::move(oneshot.second));
  if (!reply) co_return std::unexpected(offline());
  co_return std::move(*reply);
}

Awaitable<void> send_shutdown(RecorderHandle handle) {
  auto oneshot = make_oneshot();
  RecorderCommand command{RecorderCommand::Shutdown{std::move(oneshot.first)}};
  // Shutdown returns nothing. The call ends once the reply arrives, once the send fails, or once
  // the reply's sender is dropped.
  co_await exchange(handle, std::move(command), std::move(oneshot.second));
}

// A handle that was moved from has no control, and no recorder to ask.
void refuse_new_starts(const RecorderHandle& handle) {
  if (handle.control) handle.control->refuse_starts();
}

// Like refuse_new_starts, does nothing on a handle with no control.
void ask_recount(const RecorderHandle& handle) {
  if (handle.control) handle.control->ask_recount();
}

// False for a handle with no control; otherwise whatever the control reports.
bool counts_closed(const RecorderHandle& handle) { return handle.control && handle.control->counts_closed(); }

}  // namespace framlet
