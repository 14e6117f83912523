#pragma once
// How the rest of the service meets a camera recorder: its settings, the handle
// that reaches it, its commands and replies, its status, its events and errors,
// the senders that deliver a command and wait for its reply, and the flags any
// thread sets or reads without waiting for the recorder (refuse new starts,
// ask for a recount, whether its counts are closed). The start-up, the handlers,
// the services and the publisher include this; the records it shares with the
// other layers (the camera's status, the recording in progress, a finished
// recording) are records/records.hpp, and the task's own state (the child
// process, its pipes, the stderr tail) stays in recorder/recorder.hpp.
//
// The process keeps SIGPIPE ignored: a stop writes "q" to the capture's
// standard input, and the capture may have exited already. Every harness that
// runs a recorder (tests, benchmarks) ignores it too.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "config/model.hpp"
#include "runtime/channel.hpp"
#include "runtime/notify.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "runtime/watch.hpp"
#include "records/records.hpp"
#include "units/units.hpp"  // wall_clock_ms and the unit helpers, for every user of this face

namespace framlet {

// Room in a camera's command channel.
inline constexpr std::size_t kCommandCapacity = 16;
// Room in the camera-event channel shared by every recorder, within which
// every event is queued as it comes. Past it a recorder's events still go in
// (emit_camera_event): there a status takes out the queued statuses of its
// camera and a sweep request the queued one, so those stay at one per camera
// and one in all, and "started", "finalized" and "failed", of which a camera
// makes a few per command and one per recording it finishes or adopts, are
// dropped only at kCameraEventLimit.
inline constexpr std::size_t kCameraEventCapacity = 256;
// The most events the channel holds, whatever they are: the last bound on
// its memory (a few MB of events), far above what the recorders make while
// the publisher is held up.
inline constexpr std::size_t kCameraEventLimit = 16'384;

// What every recorder is given besides its camera's configuration.
struct RecorderSettings {
  std::string ffmpeg = "ffmpeg";
  std::string ffprobe = "ffprobe";
  RecordingConfig recording;
  bool thumbnails = true;
  bool operator==(const RecorderSettings&) const = default;
};

// Why a recorder command failed. Each variant has a fixed code.
class RecorderError : public VariantAccess<RecorderError> {
 public:
  struct InvalidRequest {
    std::string recording_id;
    bool operator==(const InvalidRequest&) const = default;
  };
  struct Busy {
    std::string current;  // the recording in progress
    bool operator==(const Busy&) const = default;
  };
  struct DuplicateRecording {
    std::string recording_id;
    bool operator==(const DuplicateRecording&) const = default;
  };
  struct DeviceMissing {
    std::string device;
    bool operator==(const DeviceMissing&) const = default;
  };
  struct StorageFull {
    std::uint64_t free_mb = 0;
    std::uint64_t required_mb = 0;
    bool operator==(const StorageFull&) const = default;
  };
  struct StartFailed {
    std::string detail;
    bool operator==(const StartFailed&) const = default;
  };
  struct NotRecording {
    bool operator==(const NotRecording&) const = default;
  };
  struct WrongRecording {
    std::string current;
    std::string requested;
    bool operator==(const WrongRecording&) const = default;
  };
  struct EmptyRecording {
    std::string detail;
    bool operator==(const EmptyRecording&) const = default;
  };
  struct Io {
    std::string text;
    bool operator==(const Io&) const = default;
  };
  struct CameraOffline {
    bool operator==(const CameraOffline&) const = default;
  };

  using Variant = std::variant<InvalidRequest, Busy, DuplicateRecording, DeviceMissing, StorageFull, StartFailed,
                               NotRecording, WrongRecording, EmptyRecording, Io, CameraOffline>;

  // Implicit from any variant, so `std::unexpected(RecorderError::NotRecording{})` works.
  template <class T>
    requires std::is_constructible_v<Variant, T&&> && (!std::is_same_v<std::remove_cvref_t<T>, RecorderError>)
  RecorderError(T&& value) : value_(std::forward<T>(value)) {}

  const Variant& value() const { return value_; }
  Variant& value() { return value_; }

  // "invalid-request", "busy", ... "camera-offline".
  std::string_view code() const;
  // The message of the variant: "camera is already recording \"r1\"", ...
  std::string message() const;

  bool operator==(const RecorderError&) const = default;

 private:
  Variant value_;
};

// The parameters of a start.
struct StartRequest {
  std::string recording_id{};
  std::optional<std::string> session_id{};
  std::optional<WholeSeconds> max_duration{};  // any count: above the configured maximum gives that maximum
  std::optional<nlohmann::json> metadata{};  // passed on unchanged
  bool operator==(const StartRequest&) const = default;
};

// The successful answer to a start.
struct StartOutcome {
  ActiveRecording recording;
  bool already_recording = false;
  bool operator==(const StartOutcome&) const = default;
};

using StartReply = std::expected<StartOutcome, RecorderError>;
using StopReply = std::expected<Recording, RecorderError>;

// One command to a recorder, each with the sending end of its one-shot reply.
// The camera loop serves each through its own overload (camera_task.cpp), so
// a command added here does not compile until it is served.
struct RecorderCommand {
  struct Start {
    StartRequest request;
    OneshotSender<StartReply> reply;
  };
  struct Stop {
    std::optional<std::string> recording_id;
    OneshotSender<StopReply> reply;
  };
  struct Shutdown {
    OneshotSender<> reply;  // an empty reply that only signals completion
  };
  std::variant<Start, Stop, Shutdown> value;
};

// What a recorder reports to the event publisher.
class CameraEvent : public VariantAccess<CameraEvent> {
 public:
  struct Status {
    CameraStatus status;
    bool operator==(const Status&) const = default;
  };
  struct Started {
    std::string camera;
    ActiveRecording recording;
    bool operator==(const Started&) const = default;
  };
  struct Finalized {
    std::string camera;
    Recording recording;  // with its absolute path
    bool operator==(const Finalized&) const = default;
  };
  struct Failed {
    std::string camera;
    std::string recording_id;
    std::optional<std::string> session_id;
    std::string code;
    std::string message;
    bool operator==(const Failed&) const = default;
  };
  struct SweepRequested {
    bool operator==(const SweepRequested&) const = default;
  };

  using Variant = std::variant<Status, Started, Finalized, Failed, SweepRequested>;

  template <class T>
    requires std::is_constructible_v<Variant, T&&> && (!std::is_same_v<std::remove_cvref_t<T>, CameraEvent>)
  CameraEvent(T&& value) : value_(std::forward<T>(value)) {}

  const Variant& value() const { return value_; }
  Variant& value() { return value_; }

  bool operator==(const CameraEvent&) const = default;

 private:
  Variant value_;
};

// What the handles of one recorder share with it besides the command channel
// and the status cell: flags that any thread sets or reads without waiting,
// and the wake-up of the recorder's loop, which its command channel signals
// too.
class RecorderControl {
 public:
  // Raised by refuse_new_starts, never lowered.
  void refuse_starts() noexcept { starts_refused_.store(true, std::memory_order_release); }
  bool starts_refused() const noexcept { return starts_refused_.load(std::memory_order_acquire); }

  // Raised by ask_recount; the recorder lowers it when it recounts, so
  // every ask made before that counts as one.
  void ask_recount() {
    recount_.store(true, std::memory_order_release);
    wake_.notify();
  }
  bool take_recount() noexcept { return recount_.exchange(false, std::memory_order_acq_rel); }

  // Raised by the recorder, under the store's lock, when it makes its last
  // count on its way out; never lowered. Whoever changes the camera's store
  // checks it under the same lock, so no change misses that count.
  void close_counts() noexcept { counts_closed_.store(true, std::memory_order_release); }
  bool counts_closed() const noexcept { return counts_closed_.load(std::memory_order_acquire); }

  const Notify& wake() const noexcept { return wake_; }

 private:
  std::atomic<bool> starts_refused_{false};
  std::atomic<bool> recount_{false};
  std::atomic<bool> counts_closed_{false};
  Notify wake_;
};

// What other tasks hold to reach one recorder. Copies share the channel, the
// cell and the control; spawn_camera gives the recorder the same control.
struct RecorderHandle {
  std::string camera;
  Sender<RecorderCommand> commands;
  WatchReader<CameraStatus> status;
  std::shared_ptr<RecorderControl> control = std::make_shared<RecorderControl>();
};

// A copy of the camera's status with `elapsed_ms` (wall clock) and
// `device_present` refreshed. Never suspends; tests the device's path with
// one stat call (none for a test source).
CameraStatus camera_status_snapshot(const RecorderHandle& handle);

// Sending commands: create the one-shot reply, wait for room in the command
// channel, wait for the reply. A closed channel or a dropped reply gives
// CameraOffline (a shutdown simply ends). Name the arguments before the
// co_await: g++ 12 mishandles converted temporaries in a co_await operand.
Awaitable<StartReply> send_start(RecorderHandle handle, StartRequest request);
Awaitable<StopReply> send_stop(RecorderHandle handle, std::optional<std::string> recording_id);
Awaitable<void> send_shutdown(RecorderHandle handle);

// From now on every Start that reaches the recorder is answered CameraOffline,
// with no log line, event or status change, as after the recorder's end; Stops
// and the Shutdown are served as before. For the service's shutdown, so that
// it starts nothing it would have to stop again. Never waits; any thread.
void refuse_new_starts(const RecorderHandle& handle);

// Asks the recorder to count the camera's stored recordings again at its next
// turn (after the step it is busy with) and to hand its status to the
// publisher again when the count is not the one it last handed over: deletes
// and sweeps change the store behind the recorder. Asks made before it gets
// to them count as one. Never waits; any thread.
void ask_recount(const RecorderHandle& handle);

// True once the recorder has made its last count (it is ending): a delete or
// eviction of its camera made now would never be counted, so none is made.
// Read it under the store's lock. Never waits; any thread.
bool counts_closed(const RecorderHandle& handle);

}  // namespace framlet
