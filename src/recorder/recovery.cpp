// The recovery at a camera task's start: what an earlier run left of the
// camera is finished before any command is served. An unfinished capture
// (capture file with its Pending sidecar in the work area) goes through the
// same finalisation as a stop, with end reason "recovered"; a finished video
// without a sidecar is adopted as it is, with the Pending's fields when one
// is left and its length from FFprobe. Each outcome is reported on its own
// (report_recovery), so one bad file costs only itself. The store's lock is
// held for file work on the worker at three points: the scans (which read the
// unfinished captures' Pending sidecars), the Pending read of each video
// without a sidecar before its adoption, and the final cleaning of temporary
// files; the finalisations and the rest of each adoption hold it only to
// index, as at a stop. The first status goes to the publisher only at the end.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "logging/log.hpp"
#include "recorder/recorder.hpp"
#include "recorder/rules.hpp"
#include "storage/files.hpp"
#include "storage/layout.hpp"
#include "runtime/blocking.hpp"
#include "storage/scans.hpp"
#include "sys/dir.hpp"
#include "text/text.hpp"

namespace framlet {

namespace fs = std::filesystem;

namespace {

// A Pending sidecar names its own recording and camera. One that disagrees
// with the capture file it sits beside (copied from elsewhere, hand-edited) must
// not send the finished video into another camera's directory or under another
// name: the capture file decides which recording this is.
Pending owned_pending(Pending pending, const RecordingFiles& files) {
  pending.camera = files.camera;
  pending.recording_id = files.recording_id;
  return pending;
}

RecorderError io_error(std::string text) { return RecorderError::Io{std::move(text)}; }

Awaitable<StopReply> adopt_video(Recorder& recorder, const OrphanVideo& orphan) {
  const std::string& camera = recorder.camera.id;
  const std::string& id = orphan.recording_id;

  RecordingFiles files;
  std::optional<Pending> pending;
  {
    auto guard = co_await recorder.store.lock();
    files = guard->recording_files(camera, id);
    pending = load_pending(*guard, camera, id);
  }

  // The video is read through one descriptor from the check that it is a
  // regular file of the camera directory on: a link swapped in later is
  // never adopted.
  auto opened = open_camera_dir(recorder.store.root(), camera);
  if (!opened) co_return std::unexpected(io_error("could not open the camera directory: " + opened.error().message()));
  const sys::Dir dir = std::move(*opened);
  const std::string video_name = orphan.path.filename().string();
  auto video_opened = dir.open_regular(video_name);
  if (!video_opened) {
    co_return std::unexpected(io_error("could not open " + path_text(orphan.path) + ": " +
                                       video_opened.error().message()));
  }
  const sys::UniqueFd video = std::move(*video_opened);
  struct stat video_stat {};
  if (::fstat(video.get(), &video_stat) != 0) video_stat = {};

  const ProbeOutcome probe = co_await probe_duration(recorder.settings, video.get(), orphan.path);
  if (std::holds_alternative<NoDuration>(probe)) {
    remove_logged(dir, video_name);
    RecorderError error = RecorderError::EmptyRecording{path_text(orphan.path)};
    co_return std::unexpected(std::move(error));
  }
  std::optional<VideoDuration> probed;
  if (const auto* d = std::get_if<VideoDuration>(&probe)) probed = *d;

  const std::uint64_t ended_at_ms = mtime_ms(video_stat).value_or(wall_clock_ms());
  const std::uint64_t length_ms = probed ? duration_ms(*probed) : 0;
  const std::uint64_t started_at_ms =
      pending ? pending->started_at_ms : (ended_at_ms > length_ms ? ended_at_ms - length_ms : 0);

  // A thumbnail already cut before the interruption is kept as it is, when it
  // is a regular file of this directory.
  const std::string thumbnail_name = files.thumbnail.filename().string();
  std::optional<sys::UniqueFd> jpg;
  if (auto cut = dir.open_regular(thumbnail_name); cut && ::lseek(cut->get(), 0, SEEK_END) > 0) jpg = std::move(*cut);
  if (!jpg && recorder.settings.thumbnails)
    jpg = co_await make_thumbnail(recorder.settings, video.get(), probed, dir, thumbnail_name);
  std::optional<std::string> thumbnail;
  if (jpg) thumbnail = thumbnail_name;

  Recording recording{
      .recording_id = id,
      .camera = camera,
      .session_id = pending ? pending->session_id : std::nullopt,
      .metadata = pending ? pending->metadata : std::nullopt,
      .started_at_ms = started_at_ms,
      .ended_at_ms = ended_at_ms,
      .duration_ms = length_ms,
      .file = video_name,
      .thumbnail = std::move(thumbnail),
      .bytes = video_stat.st_size > 0 ? static_cast<std::uint64_t>(video_stat.st_size) : 0,
      .end_reason = EndReason::Recovered,
      .path = {},
  };
  // As at a finalisation: what the sidecar points at is durable first.
  auto flush = [&orphan, &files, video_fd = video.get(), jpg_fd = jpg ? jpg->get() : -1] {
    auto flushed = flush_descriptor(video_fd, orphan.path);
    if (flushed && jpg_fd >= 0) flushed = flush_descriptor(jpg_fd, files.thumbnail);
    return flushed;
  };
  if (const std::expected<void, StoreError> flushed = co_await run_blocking(std::move(flush)); !flushed)
    co_return std::unexpected(io_error("could not flush the video: " + flushed.error().message()));
  std::expected<Recording, SidecarWriteError> saved = co_await recorder.store.write_and_index(std::move(recording));
  if (!saved) co_return std::unexpected(io_error("could not write sidecar: " + saved.error().message()));
  if (auto work = dir.open_dir(kPartialDirName)) remove_logged(*work, files.pending.filename().string());
  co_return std::move(*saved);
}

// Reports one recovered or adopted recording: Finalized + SweepRequested, or a WARN line.
void report_recovery(Recorder& recorder, std::string_view recording_id, const StopReply& outcome) {
  if (outcome) {
    emit_camera_event(recorder, CameraEvent::Finalized{recorder.camera.id, *outcome});
    emit_camera_event(recorder, CameraEvent::SweepRequested{});
    return;
  }
  LOG_WARN(kRecorderTarget, "could not recover: " + outcome.error().message(),
           logging::display("camera", recorder.camera.id), logging::display("id", recording_id));
}

}  // namespace

Awaitable<void> recover_unfinished(Recorder& recorder) {
  const std::string& camera = recorder.camera.id;

  std::vector<PartialCapture> captures;
  std::vector<OrphanVideo> orphans;
  {
    auto guard = co_await recorder.store.lock();
    captures = scan_partial(*guard, camera);
    orphans = orphan_videos(*guard, camera);
  }

  for (PartialCapture& capture : captures) {
    Pending pending = owned_pending(std::move(capture.pending), capture.files);
    const std::string id = pending.recording_id;
    LOG_INFO(kRecorderTarget, "recovering an unfinished recording", logging::display("camera", camera),
             logging::display("id", id));
    EndedCapture ended{.files = capture.files,
                       .pending = std::move(pending),
                       .ended_at_ms = mtime_ms(capture.files.capture).value_or(wall_clock_ms()),
                       .reason = EndReason::Recovered,
                       .want_thumbnail = recorder.settings.thumbnails};
    StopReply outcome = co_await finalise_recording(std::move(ended), recorder.settings, recorder.store);
    report_recovery(recorder, id, outcome);
  }

  for (const OrphanVideo& orphan : orphans) {
    LOG_INFO(kRecorderTarget, "adopting a finished video that has no sidecar", logging::display("camera", camera),
             logging::display("id", orphan.recording_id));
    StopReply outcome = co_await adopt_video(recorder, orphan);
    report_recovery(recorder, orphan.recording_id, outcome);
  }

  {
    auto guard = co_await recorder.store.lock();
    clean_temp_files(*guard, camera);
  }
  co_await publish_status(recorder);
}

}  // namespace framlet
