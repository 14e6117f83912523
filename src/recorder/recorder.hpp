#pragma once
// The state a recorder task owns (its capture with the child process, pipes
// and stderr tail) and the steps the camera task takes, one file each: the
// start (start.cpp), the stop (stop.cpp), the supervision (supervision.cpp),
// the finalisation (finalise.cpp) and the recovery (recovery.cpp); the task's
// status and events are status.cpp. What other modules use of a recorder is
// in recorder/interface.hpp. A capture carries its RecordingFiles from the
// start to the sidecar, so the names of a recording's files are formed once
// (storage/layout). File work that waits on the disk (flushes, copies,
// sidecar writes, the existence and free-space checks of the start and the
// free-space check of the tick) runs on the blocking pool; on a worker the
// task makes only single metadata calls on its own files (opens, sizes,
// renames, removals) and tests the camera device. The store's lock is taken
// only to read or change the index, except by the recovery, at the task's
// start and before any command, which holds it for file work on the worker
// at three points: the scans of the camera's directories (reading the unfinished
// captures' Pending sidecars), for each video without a sidecar the read of
// its Pending before it is adopted, and the final clean-up of temporary files.
// The finalisations and the rest of each adoption hold the lock only to
// index, as a stop does.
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
#include "sys/dir.hpp"
#include "sys/unique_fd.hpp"

namespace framlet {

// Log target of every line the recorder writes.
inline constexpr std::string_view kRecorderTarget = "framlet::recorder";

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
  sys::UniqueFd output{};                  // the capture file, made by the start and handed to FFmpeg by descriptor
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
  // recordings_stored of the last status handed to the publisher: what a
  // recount compares with, since the cell holds the newest status even when
  // its event could not be queued.
  std::optional<std::uint64_t> published_count{};
};

// How long a capture that exited (at start-up or later) gets for its last
// error lines to be read: a process it left behind may hold the pipe open.
inline constexpr std::chrono::seconds kStderrDrainLimit{1};

// The capture's recording as shown in the status: elapsed on the monotonic clock
// since the end of the start-up wait.
ActiveRecording active_recording_info(const Capture& capture);

// Queues the event without waiting, past the channel's capacity too: there a
// Status replaces the queued Status of the same camera, a SweepRequested the
// queued SweepRequested; only a closed channel, or one at kCameraEventLimit,
// drops it with a WARN line (false).
bool emit_camera_event(const Recorder& recorder, CameraEvent event);

// Builds the current status (counting the camera's recordings under the
// store's lock), sets the status cell to it and hands it to the publisher as a
// Status event (emit_camera_event); it sends nothing itself, the publisher
// does. Its count becomes published_count only when the event is queued: a
// dropped event leaves the cell newer than what went out.
Awaitable<void> publish_status(Recorder& recorder);

// Whether the camera's device is there; a source that uses none (a test
// pattern) always counts as present.
bool device_present(Source source, const std::string& device);

// ---- The task and its steps ----

// Serves a Start: the already-running and busy answers, admission, then the
// Pending sidecar, the spawn and the start-up wait. A refusal the camera's
// users should see is logged, kept as last_error, sent as a Failed event and
// published in the status. Starts refused by `control` (the shutdown) while
// the capture file is still empty end the wait: FFmpeg is killed, its work
// files removed, and the reply is CameraOffline, with nothing logged or sent.
Awaitable<StartReply> start_recording(Recorder& recorder, const StartRequest& request,
                                      const RecorderControl& control);

// Serves a Stop: without a capture, the stored recording of that id or
// NotRecording; with one, WrongRecording for another id, else stop_capture.
Awaitable<StopReply> stop_recording(Recorder& recorder, const std::optional<std::string>& id);

// The one-second check of a running capture: maximum duration, output that
// stopped growing, free space under the hard floor; each stops the capture.
Awaitable<void> supervise_capture(Recorder& recorder);

// The capture's FFmpeg exited on its own: logs it and stops the capture, as
// MaxDuration when its time was up, CaptureFailed otherwise.
Awaitable<void> capture_ended(Recorder& recorder, const WaitResult& outcome);


// ---- Stopping and finalising ----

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
// video is the remuxed MP4 unless FFprobe rejects it or finds no duration in
// it (an FFprobe that cannot be started says nothing of the file, and the MP4
// stays); otherwise (a failed remux, or such an MP4) the capture is kept as
// "{id}.mkv", a second name of the work file that needs no free
// space (a copy only where the file system has no hard links). The video and
// thumbnail are flushed to disk before the sidecar is written, and the work
// files are removed only once the sidecar and its directory are durable.
// Errors: EmptyRecording (empty detail) or Io; on Io the work files stay for
// the recovery at the next start.
Awaitable<StopReply> finalise_recording(EndedCapture ended, RecorderSettings settings, SharedStore store);

// The tools meet the files of the store only through descriptors the service
// holds (sys::descriptor_path): a video it has checked is a regular file, an
// output it has just created anew (O_EXCL|O_NOFOLLOW), so nothing planted at
// a name between the check and the tool's open is read or written through.

// FFprobe's duration of the open video `video` (named `path` in messages),
// with the WARN line "could not probe {path}: {error}" for a run that failed.
Awaitable<ProbeOutcome> probe_duration(RecorderSettings settings, int video, std::filesystem::path path);

// Cuts the thumbnail of the open video `video` into the file `name` of `dir`,
// created anew for it; its descriptor when FFmpeg wrote a non-empty one,
// otherwise the file is removed and nothing is given.
Awaitable<std::optional<sys::UniqueFd>> make_thumbnail(RecorderSettings settings, int video,
                                                       std::optional<VideoDuration> duration, const sys::Dir& dir,
                                                       std::string name);

// ---- Recovery ----

// Finishes what an earlier run left of this camera (unfinished captures, videos
// without sidecar), cleans its temporary files and hands its first status to
// the publisher (publish_status).
// Never fails as a whole.
Awaitable<void> recover_unfinished(Recorder& recorder);

}  // namespace framlet
