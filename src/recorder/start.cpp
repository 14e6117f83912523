// A start: admission, then the spawn. Admission refuses what must not run
// (an invalid or taken id, a second recording, a missing device, a disk under
// the hard floor) before anything is written; a refusal the camera's users
// should see goes through refuse_start. Then the Pending sidecar is written
// and the capture file created (through the work area's descriptor), FFmpeg
// spawned on that file's descriptor with its stderr read by a task of its own, and the start
// waits until the capture file holds data or the start-up grace has passed:
// an FFmpeg that exits within it leaves no work files behind, nor one that
// has written nothing when the service begins to shut down.
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>
#include <variant>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/writable_pipe.hpp>

#include "devices/devices.hpp"
#include "logging/log.hpp"
#include "recorder/recorder.hpp"
#include "recorder/rules.hpp"
#include "runtime/blocking.hpp"
#include "runtime/task.hpp"
#include "storage/files.hpp"
#include "storage/layout.hpp"
#include "sys/dir.hpp"
#include "text/text.hpp"

namespace framlet {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// How often the start-up wait looks at the capture file.
constexpr std::chrono::milliseconds kStartupSlice{100};

std::string session_debug(const std::optional<std::string>& session) {
  return session ? "Some(" + text::quoted(*session) + ")" : std::string("None");
}

// What a start reads from disk beside the index.
struct StartDisk {
  bool capture_exists = false;
  std::optional<std::uint64_t> free;  // measured only when there is no capture
};

// Any entry at all, links not followed: a capture a failed save kept for the
// recovery must never be overwritten by a new take of the same id.
bool entry_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

// The lstat of the capture and the statvfs of the root run on the blocking
// pool without the store's lock: on a stalled disk they would otherwise hold
// a worker and, with the lock, every status, list, get and delete of the store.
Awaitable<StartDisk> read_start_disk(std::filesystem::path capture, std::filesystem::path root) {
  auto look = [capture = std::move(capture), root = std::move(root)] {
    StartDisk disk;
    disk.capture_exists = entry_exists(capture);
    if (!disk.capture_exists) disk.free = free_bytes(root);
    return disk;
  };
  co_return co_await run_blocking(std::move(look));
}

// The work area, open, and the capture file made in it for FFmpeg.
struct CaptureFiles {
  sys::Dir work;
  sys::UniqueFd output;
};

// Writes the Pending sidecar and creates the empty capture file, both in the
// camera's work area; the error is the start's Io refusal.
std::expected<CaptureFiles, RecorderError> prepare_capture(const std::filesystem::path& root, std::string_view camera,
                                                          const RecordingFiles& files, const Pending& pending) {
  auto io = [](const std::filesystem::path& path, const std::string& message) {
    return std::unexpected(RecorderError::Io{"could not write " + path_text(path) + ": " + message});
  };
  auto work = open_work_dir(root, camera);
  if (!work) return io(files.pending, work.error().message());
  if (auto written = write_sidecar(*work, files.pending.filename().native(), pending); !written)
    return io(files.pending, written.error().message());
  auto output = work->create_exclusive(files.capture.filename().native());
  if (!output) {
    remove_logged(*work, files.pending.filename().native());
    return io(files.capture, output.error().message());
  }
  return CaptureFiles{std::move(*work), std::move(*output)};
}

// How the start-up wait ended: the capture runs, FFmpeg exited (with what it
// said), or the service began shutting down while the capture file was still
// empty.
struct CaptureRunning {};
struct CaptureExited {
  std::string error;
};
struct ShutdownBegun {};
using StartupEnd = std::variant<CaptureRunning, CaptureExited, ShutdownBegun>;

// A file with data counts as started before the shutdown is looked at: what
// FFmpeg wrote is a recording, which the shutdown then stops and finalises.
Awaitable<StartupEnd> startup_wait(Child& child, const StderrTail& tail, const std::filesystem::path& mkv,
                                   std::uint64_t grace_ms, const RecorderControl& control) {
  const auto deadline = deadline_after(Clock::now(), limit_from_ms(grace_ms));
  while (true) {
    std::optional<WaitResult> ended = co_await child.wait_for(kStartupSlice);
    if (ended) {
      // Its last lines, the ones that say why, may still be in the pipe.
      co_await tail.wait_finished(kStderrDrainLimit);
      co_return CaptureExited{"ffmpeg exited (" + describe_exit(*ended) + "): " + stderr_tail(tail)};
    }
    if (framlet::file_size(mkv) > 0) co_return CaptureRunning{};
    if (control.starts_refused()) co_return ShutdownBegun{};
    if (Clock::now() >= deadline) co_return CaptureRunning{};
  }
}

// A capture that wrote nothing when the shutdown began: FFmpeg goes, with its
// work files once it has ended, and the start gets the answer of any start
// refused at shutdown, with nothing logged or published.
Awaitable<RecorderError> drop_unstarted_capture(Child& child, const sys::Dir& work, const std::string& capture_name,
                                                const std::string& pending_name) {
  (void)child.kill();
  (void)co_await child.wait_for(kKillWaitLimit);
  remove_logged(work, capture_name);
  remove_logged(work, pending_name);
  co_return RecorderError(RecorderError::CameraOffline{});
}

// Reports a refused start (WARN line, last_error, Failed event, status) and
// gives the error back as the start's reply.
Awaitable<RecorderError> refuse_start(Recorder& recorder, const StartRequest& request, RecorderError error) {
  std::string message = error.message();
  LOG_WARN(kRecorderTarget, "start refused: " + message, logging::display("camera", recorder.camera.id),
           logging::display("id", request.recording_id));
  recorder.last_error = message;
  emit_camera_event(recorder, CameraEvent::Failed{recorder.camera.id, request.recording_id, request.session_id,
                                                  std::string(error.code()), std::move(message)});
  co_await publish_status(recorder);
  co_return error;
}

}  // namespace

Awaitable<StartReply> start_recording(Recorder& recorder, const StartRequest& request,
                                      const RecorderControl& control) {
  const std::string& id = request.recording_id;
  const std::string& camera_id = recorder.camera.id;

  if (!is_valid_recording_id(id)) co_return std::unexpected(RecorderError::InvalidRequest{id});
  if (recorder.capture) {
    if (recorder.capture->pending.recording_id == id) {
      co_return StartOutcome{active_recording_info(*recorder.capture), true};
    }
    co_return std::unexpected(RecorderError::Busy{recorder.capture->pending.recording_id});
  }

  RecordingFiles files;
  {
    auto store = co_await recorder.store.lock();
    // An id whose delete left files behind stays taken until they are gone.
    if (store->index_contains(camera_id, id) || store->delete_unfinished(camera_id, id))
      co_return std::unexpected(RecorderError::DuplicateRecording{id});
    files = store->recording_files(camera_id, id);
  }
  // Only this task writes the camera's work area, so no capture of the id can
  // appear between the index check and this one.
  const StartDisk disk = co_await read_start_disk(files.capture, recorder.store.root());
  if (disk.capture_exists) co_return std::unexpected(RecorderError::DuplicateRecording{id});

  if (uses_device(recorder.camera.source) && !path_exists(recorder.camera.device)) {
    RecorderError missing = RecorderError::DeviceMissing{recorder.camera.device};
    co_return std::unexpected(co_await refuse_start(recorder, request, std::move(missing)));
  }
  const std::uint64_t floor_mb = recorder.retention->get().stop_below_free_mb;
  if (under_free_floor(disk.free, floor_mb)) {
    RecorderError full = RecorderError::StorageFull{bytes_to_megabytes(*disk.free), floor_mb};
    co_return std::unexpected(co_await refuse_start(recorder, request, std::move(full)));
  }

  const std::uint64_t max_s = effective_max_duration_s(recorder.settings.recording.max_duration_s, request.max_duration);

  Pending pending{
      .recording_id = id,
      .camera = camera_id,
      .session_id = request.session_id,
      .metadata = request.metadata,
      .started_at_ms = wall_clock_ms(),
  };
  // The Pending sidecar and the capture file are made through the work area's
  // descriptor; the capture anew (O_EXCL|O_NOFOLLOW), so FFmpeg, which is
  // handed that descriptor, never writes through a link planted at its name.
  auto prepare = [root = recorder.store.root(), camera = camera_id, files, pending]() {
    return prepare_capture(root, camera, files, pending);
  };
  std::expected<CaptureFiles, RecorderError> prepared = co_await run_blocking(std::move(prepare));
  if (!prepared) co_return std::unexpected(co_await refuse_start(recorder, request, std::move(prepared.error())));
  const sys::Dir& work = prepared->work;
  const std::string capture_name = files.capture.filename().string();
  const std::string pending_name = files.pending.filename().string();

  const ArgList args = capture_args(recorder.camera, max_s, sys::descriptor_path(prepared->output.get()));
  const std::string& program = recorder.settings.ffmpeg;
  LOG_DEBUG(kRecorderTarget, "spawning " + program + " " + argument_list_text(args),
            logging::display("camera", camera_id));

  const auto ex = co_await asio::this_coro::executor;
  auto child = Child::spawn(ex, program, args, {.in = Child::Stdio::Pipe, .out = Child::Stdio::Null,
                                                .err = Child::Stdio::Pipe});
  if (!child) {
    remove_logged(work, capture_name);
    remove_logged(work, pending_name);
    RecorderError failed = RecorderError::StartFailed{"could not run " + program + ": " + child.error().message()};
    co_return std::unexpected(co_await refuse_start(recorder, request, std::move(failed)));
  }

  asio::writable_pipe stdin_pipe = child->take_stdin();
  auto tail = std::make_shared<StderrTail>();
  Task::spawn(base_executor(ex), "ffmpeg stderr " + camera_id, read_ffmpeg_stderr(camera_id, child->take_stderr(), tail));

  StartupEnd startup = co_await startup_wait(*child, *tail, files.capture,
                                             recorder.settings.recording.startup_grace_ms, control);
  if (std::holds_alternative<ShutdownBegun>(startup))
    co_return std::unexpected(co_await drop_unstarted_capture(*child, work, capture_name, pending_name));
  if (auto* exited = std::get_if<CaptureExited>(&startup)) {
    std::string detail = with_input_format_hint(std::move(exited->error), recorder.camera);
    remove_logged(work, capture_name);
    remove_logged(work, pending_name);
    RecorderError failed = RecorderError::StartFailed{std::move(detail)};
    co_return std::unexpected(co_await refuse_start(recorder, request, std::move(failed)));
  }

  const auto started = Clock::now();
  Capture capture{
      .child = std::move(*child),
      .stdin_pipe = std::move(stdin_pipe),
      .pending = std::move(pending),
      .files = files,
      .started = started,
      .max_duration = limit_from_seconds(max_s),
      .last_growth = started,
      .tail = std::move(tail),
      .last_size = framlet::file_size(files.capture),
      .output = std::move(prepared->output),
  };
  const ActiveRecording info = active_recording_info(capture);
  LOG_INFO(kRecorderTarget, "recording started", logging::display("camera", camera_id), logging::display("id", id),
           logging::debug("session", session_debug(request.session_id)));
  recorder.capture.emplace(std::move(capture));
  recorder.last_error.reset();
  emit_camera_event(recorder, CameraEvent::Started{camera_id, info});
  co_await publish_status(recorder);
  co_return StartOutcome{info, false};
}

}  // namespace framlet
