#pragma once
// The state a recorder task owns (its capture with the child process, pipes
// and stderr tail) and the stop, finalisation and recovery routines the camera
// task calls. What other modules use of a recorder is in recorder/interface.hpp.
// A capture carries its RecordingFiles from the start to the sidecar, so the
// names of a recording's files are formed once (storage/layout). File work that
// waits on the disk (flushes, copies, sidecar writes, and the existence and
// free-space checks of the start and the tick) runs on the blocking pool; on a
// worker the task makes only single metadata calls on its own files (sizes,
// renames, removals) and tests the camera device. The store's lock is taken
// only to read or change the index, except by the recovery, which scans and
// cleans the camera's directories under it at the task's start.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/writable_pipe.hpp>
#include <nlohmann/json.hpp>

#include "config/model.hpp"
#include "recorder/interface.hpp"
#include "config/retention_policy.hpp"
#include "ffmpeg/ffmpeg.hpp"
#include "recorder/ffmpeg_stderr.hpp"
#include "runtime/channel.hpp"
#include "runtime/child.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/watch.hpp"
#include "runtime/runtime.hpp"
#include "storage/layout.hpp"
#include "storage/sidecar.hpp"
#include "storage/store.hpp"

namespace framlet {

// The recording in progress, made by a successful start.
struct Capture {
  Child child;                             // killed when dropped
  boost::asio::writable_pipe stdin_pipe;   // the child's standard input; closed once the quit request is written
  Pending pending;
  RecordingFiles files;                    // capture and pending sidecar in {camera}/.partial
  std::chrono::steady_clock::time_point started;
  std::chrono::steady_clock::duration max_duration{0};  // whole seconds, at most the far limit
  std::chrono::steady_clock::time_point last_growth;
  std::shared_ptr<StderrTail> tail;        // shared with the stderr reader
  std::uint64_t last_size = 0;
};

// The state of one recorder task, owned by that task.
struct Recorder {
  std::optional<Capture> capture;
  CameraConfig camera;
  RecorderSettings settings;
  std::optional<std::string> last_error;
  SharedStore store;
  RetentionPolicy retention;
  Sender<CameraEvent> events;
  WatchWriter<CameraStatus> status;
  bool stopping = false;
};

// The capture's recording as shown in the status: elapsed on the monotonic clock
// since the end of the start-up wait.
ActiveRecording active_recording_info(const Capture& capture);

// Queues the event without waiting; a full or closed channel drops it with a WARN line.
void emit_camera_event(const Recorder& recorder, CameraEvent event);

// The recorder's current status, as publish_status would build it (counts the
// camera's recordings under the store's lock).
Awaitable<CameraStatus> build_status(const Recorder& recorder);

// Builds the current status, stores it in the status cell and emits it.
Awaitable<void> publish_status(Recorder& recorder);


// ---- Stopping and finalising ----

// A capture file of at most this many bytes holds no video.
inline constexpr std::uint64_t kEmptyCaptureBytes = 1024;

// FFprobe ran to a good end but printed no usable, positive duration.
struct NoDuration {
  bool operator==(const NoDuration&) const = default;
};
// FFprobe did not run to a good end.
struct ProbeFailed {
  std::string error;     // the tool runner's text
  bool started = true;   // false when FFprobe could not be started at all
  bool operator==(const ProbeFailed&) const = default;
};
using ProbeOutcome = std::variant<VideoDuration, NoDuration, ProbeFailed>;

// Whole milliseconds of a duration, saturating.
std::uint64_t duration_ms(VideoDuration d);

// Where the thumbnail is cut: 1 s for an unknown duration or one over 2 s,
// otherwise half of it.
VideoDuration thumbnail_seek(std::optional<VideoDuration> duration);

// Stops the held capture (quit request, kill after the stop timeout), finalises
// it, logs and reports the outcome as events and in the status. NotRecording at
// once when no capture is held. A capture that has not ended kKillWaitLimit
// after the kill is given up unfinished: Io, its work files left for the
// recovery at the next start, and the status idle again.
Awaitable<StopReply> stop_capture(Recorder& recorder, EndReason reason);

// An ended capture on its way to a stored recording.
struct EndedCapture {
  RecordingFiles files;  // of pending's camera and id
  Pending pending;
  std::uint64_t ended_at_ms = 0;
  EndReason reason = EndReason::Stopped;
  bool want_thumbnail = true;
};

// Turns the capture with its Pending sidecar into a stored recording. The
// video is the remuxed MP4 when FFprobe can read it; otherwise (a failed
// remux, or an MP4 that FFprobe rejects or finds no duration in) the capture
// is kept as "{id}.mkv", a second name of the work file that needs no free
// space (a copy only where the file system has no hard links). The video and
// thumbnail are flushed to disk before the sidecar is written, and the work
// files are removed only once the sidecar and its directory are durable.
// Errors: EmptyRecording (empty detail) or Io; on Io the work files stay for
// the recovery at the next start.
Awaitable<StopReply> finalise_recording(EndedCapture ended, RecorderSettings settings, SharedStore store);

// FFprobe's duration of the video; logs nothing.
Awaitable<ProbeOutcome> read_duration(RecorderSettings settings, std::filesystem::path video);

// read_duration, with the WARN line "could not probe {path}: {error}" for a
// run that failed.
Awaitable<ProbeOutcome> probe_duration(RecorderSettings settings, std::filesystem::path video);

// True when a non-empty thumbnail was written to `thumbnail`.
Awaitable<bool> make_thumbnail(RecorderSettings settings, std::filesystem::path video,
                               std::optional<VideoDuration> duration, std::filesystem::path thumbnail);

// ---- Recovery ----

// Finishes what an earlier run left of this camera (unfinished captures, videos
// without sidecar), cleans its temporary files and publishes its first status.
// Never fails as a whole.
Awaitable<void> recover_unfinished(Recorder& recorder);

// Reports one recovered or adopted recording: Finalized + SweepRequested, or a WARN line.
void report_recovery(Recorder& recorder, std::string_view recording_id, const StopReply& outcome);

}  // namespace framlet
