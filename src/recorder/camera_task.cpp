#include "recorder/camera_task.hpp"

#include <algorithm>
#include <limits>
#include <random>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "devices/devices.hpp"
#include "logging/log.hpp"
#include "runtime/blocking.hpp"
#include "runtime/notify.hpp"
#include "storage/files.hpp"
#include "storage/layout.hpp"
#include "text/text.hpp"

namespace framlet {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// A tick taken within this much of its due time counts as on time.
constexpr auto kTickSlack = std::chrono::milliseconds(5);

// Whether the time since `since` (never negative) has reached `limit`.
bool reached(Clock::time_point since, Clock::duration limit) {
  const auto now = Clock::now();
  return (now > since ? now - since : Clock::duration::zero()) >= limit;
}

std::string session_debug(const std::optional<std::string>& session) {
  return session ? "Some(" + text::quoted(*session) + ")" : std::string("None");
}

template <class T, class V>
void send_reply(OneshotSender<T>& reply, V&& value) {
  // A requester that went away simply gets nothing.
  (void)reply.send(T(std::forward<V>(value)));
}

// ---- Start ----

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

// Everything a start hands over to the capture once FFmpeg runs.
struct Spawned {
  Child child;
  std::shared_ptr<StderrTail> tail;
};

// How the start-up wait ended: with the capture started, or FFmpeg gone with a detail.
using StartupOutcome = std::optional<std::string>;

Awaitable<StartupOutcome> startup_wait(Child& child, const StderrTail& tail, const std::filesystem::path& mkv,
                                       std::uint64_t grace_ms) {
  const auto deadline = deadline_after(Clock::now(), limit_from_ms(grace_ms));
  while (true) {
    std::optional<WaitResult> ended = co_await child.wait_for(kStartupSlice);
    if (ended) {
      // Its last lines, the ones that say why, may still be in the pipe.
      co_await tail.wait_finished(kStderrDrainLimit);
      co_return "ffmpeg exited (" + describe_exit(*ended) + "): " + stderr_tail(tail);
    }
    if (framlet::file_size(mkv) > 0 || Clock::now() >= deadline) co_return std::nullopt;
  }
}

Awaitable<StartReply> start(Recorder& recorder, const StartRequest& request) {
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
    if (store->index_contains(camera_id, id)) co_return std::unexpected(RecorderError::DuplicateRecording{id});
    files = store->recording_files(camera_id, id);
  }
  // Only this task writes the camera's work area, so no capture of the id can
  // appear between the index check and this one.
  const StartDisk disk = co_await read_start_disk(files.capture, recorder.store.root());
  if (disk.capture_exists) co_return std::unexpected(RecorderError::DuplicateRecording{id});

  if (recorder.camera.source == Source::V4l2 && !path_exists(recorder.camera.device)) {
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
  auto write = [path = files.pending, pending] { return write_sidecar(path, pending); };
  if (auto written = co_await run_blocking(std::move(write)); !written) {
    RecorderError io = RecorderError::Io{"could not write " + path_text(files.pending) + ": " +
                                         written.error().message()};
    co_return std::unexpected(co_await refuse_start(recorder, request, std::move(io)));
  }

  const ArgList args = capture_args(recorder.camera, max_s, files.capture);
  const std::string& program = recorder.settings.ffmpeg;
  LOG_DEBUG(kRecorderTarget, "spawning " + program + " " + argument_list_text(args),
            logging::display("camera", camera_id));

  const auto ex = co_await asio::this_coro::executor;
  auto child = Child::spawn(ex, program, args, {.in = Child::Stdio::Pipe, .out = Child::Stdio::Null,
                                                .err = Child::Stdio::Pipe});
  if (!child) {
    remove_logged(files.pending);
    RecorderError failed = RecorderError::StartFailed{"could not run " + program + ": " + child.error().message()};
    co_return std::unexpected(co_await refuse_start(recorder, request, std::move(failed)));
  }

  asio::writable_pipe stdin_pipe = child->take_stdin();
  auto tail = std::make_shared<StderrTail>();
  Task::spawn(base_executor(ex), "ffmpeg stderr " + camera_id, read_ffmpeg_stderr(camera_id, child->take_stderr(), tail));

  StartupOutcome early = co_await startup_wait(*child, *tail, files.capture,
                                               recorder.settings.recording.startup_grace_ms);
  if (early) {
    std::string detail = with_input_format_hint(std::move(*early), recorder.camera);
    remove_logged(files.capture);
    remove_logged(files.pending);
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

// ---- Stop ----

Awaitable<StopReply> stop(Recorder& recorder, const std::optional<std::string>& id) {
  if (!recorder.capture) {
    if (!id) co_return std::unexpected(RecorderError::NotRecording{});
    std::optional<Recording> stored;
    {
      auto store = co_await recorder.store.lock();
      stored = store->index_get(recorder.camera.id, *id);
    }
    if (stored) co_return std::move(*stored);
    co_return std::unexpected(RecorderError::NotRecording{});
  }
  const std::string& current = recorder.capture->pending.recording_id;
  if (id && *id != current) co_return std::unexpected(RecorderError::WrongRecording{current, *id});
  co_return co_await stop_capture(recorder, EndReason::Stopped);
}

// ---- Supervision ----

Awaitable<void> tick(Recorder& recorder) {
  if (!recorder.capture) co_return;
  Capture& capture = *recorder.capture;
  const std::string& camera_id = recorder.camera.id;
  const RecordingConfig& config = recorder.settings.recording;

  if (reached(capture.started, capture.max_duration)) {
    LOG_INFO(kRecorderTarget, "max duration reached; stopping", logging::display("camera", camera_id),
             logging::display("id", capture.pending.recording_id));
    co_await stop_capture(recorder, EndReason::MaxDuration);
    co_return;
  }

  const std::uint64_t size = framlet::file_size(capture.files.capture);
  if (size > capture.last_size) {
    capture.last_size = size;
    capture.last_growth = Clock::now();
  } else if (const auto stall = limit_from_seconds(config.stall_timeout_s); reached(capture.last_growth, stall)) {
    // The limit as it was applied: the configured count, cut at the far limit.
    const std::string waited = text::whole_seconds_text(stall);
    LOG_WARN(kRecorderTarget, "no video data for " + waited + "; the capture is stalled",
             logging::display("camera", camera_id), logging::display("id", capture.pending.recording_id));
    recorder.last_error = "capture stalled: no video data for " + waited;
    co_await stop_capture(recorder, EndReason::CaptureFailed);
    co_return;
  }

  // As at the start: the statvfs holds neither the store's lock nor a worker.
  auto measure = [root = recorder.store.root()] { return free_bytes(root); };
  const std::optional<std::uint64_t> free = co_await run_blocking(std::move(measure));
  if (under_free_floor(free, recorder.retention->get().stop_below_free_mb)) {
    LOG_WARN(kRecorderTarget, "free space under the hard floor; stopping the recording",
             logging::display("camera", camera_id), logging::display("id", capture.pending.recording_id));
    recorder.last_error = "stopped: free disk space under retention.stop_below_free_mb";
    co_await stop_capture(recorder, EndReason::StorageLow);
  }
}

Awaitable<void> capture_ended(Recorder& recorder, const WaitResult& outcome) {
  Capture& capture = *recorder.capture;
  const EndReason reason = reached(capture.started, capture.max_duration)
                               ? EndReason::MaxDuration
                               : EndReason::CaptureFailed;
  // Its last lines, the ones that say why, may still be in the pipe.
  co_await capture.tail->wait_finished(kStderrDrainLimit);
  const std::string tail = stderr_tail(*capture.tail);
  LOG_WARN(kRecorderTarget, "ffmpeg exited on its own (" + wait_outcome_debug(outcome) + "): " + tail,
           logging::display("camera", recorder.camera.id));
  recorder.last_error = "capture ended unexpectedly: " + tail;
  co_await stop_capture(recorder, reason);
}

// A delete or a sweep changed the store behind the recorder: the status is
// published again when the count in its cell is no longer the store's.
Awaitable<void> recount(Recorder& recorder) {
  std::size_t count = 0;
  {
    auto store = co_await recorder.store.lock();
    count = store->recording_count(recorder.camera.id);
  }
  if (count != recorder.status.reader().get().recordings_stored) co_await publish_status(recorder);
}

// ---- The loop ----

struct CommandTaken {
  RecorderCommand command;
};
struct ChannelDone {};
struct ChildEnded {
  WaitResult outcome;
};
struct TickDue {};
struct RecountDue {};
using Taken = std::variant<CommandTaken, ChannelDone, ChildEnded, TickDue, RecountDue>;

// The sources of a turn, each checked without waiting.
class Sources {
 public:
  Sources(Receiver<RecorderCommand> commands, std::shared_ptr<RecorderControl> control)
      : commands_(std::move(commands)),
        control_(std::move(control)),
        wake_(control_->wake()),
        rng_(std::random_device{}()),
        next_tick_(Clock::now()) {
    commands_.set_notify(wake_);
  }

  // The first ready source: a recount asked for, then the other three in
  // rotation from a random start. The recount goes first because it is short
  // and its flag, lowered here, cannot keep the others waiting.
  std::optional<Taken> poll(Recorder& recorder) {
    if (control_->take_recount()) return RecountDue{};
    const unsigned first = std::uniform_int_distribution<unsigned>(0, 2)(rng_);
    for (unsigned i = 0; i < 3; ++i) {
      std::optional<Taken> taken;
      switch ((first + i) % 3) {
        case 0: taken = poll_commands(); break;
        case 1: taken = poll_child(recorder); break;
        default: taken = poll_tick(); break;
      }
      if (taken) return taken;
    }
    return std::nullopt;
  }

  // Waits until a source may have become ready: a command, the channel's end
  // or a recount request (through the wake-up), the child's end, or the
  // tick's deadline.
  Awaitable<void> wait(Recorder& recorder) {
    using namespace asio::experimental::awaitable_operators;
    if (!recorder.capture) {
      co_await wake_.wait_until(next_tick_);
      co_return;
    }
    auto first = co_await (recorder.capture->child.wait() || wake_.wait_until(next_tick_));
    // A wait that failed is the child's end as far as this task can tell.
    if (auto* ended = std::get_if<0>(&first); ended && !*ended) wait_failure_ = std::move(*ended);
  }

  // The capture was let go of: its wait's outcome goes with it.
  void forget_child() { wait_failure_.reset(); }

 private:
  std::optional<Taken> poll_commands() {
    auto command = commands_.try_receive();
    if (command) return CommandTaken{std::move(*command)};
    if (command.error().kind() == ChannelError::Kind::Closed) return ChannelDone{};
    return std::nullopt;
  }

  std::optional<Taken> poll_child(Recorder& recorder) {
    if (!recorder.capture) return std::nullopt;
    if (wait_failure_) {
      ChildEnded ended{std::move(*wait_failure_)};
      wait_failure_.reset();
      return ended;
    }
    auto reaped = recorder.capture->child.try_wait();
    if (!reaped) return ChildEnded{std::unexpected(reaped.error())};
    if (*reaped) return ChildEnded{**reaped};
    return std::nullopt;
  }

  std::optional<Taken> poll_tick() {
    const auto now = Clock::now();
    if (now < next_tick_) return std::nullopt;
    next_tick_ = next_tick_deadline(next_tick_, now, kSupervisionTick);
    return TickDue{};
  }

  Receiver<RecorderCommand> commands_;
  std::shared_ptr<RecorderControl> control_;
  Notify wake_;  // the control's
  std::minstd_rand rng_;
  Clock::time_point next_tick_;
  std::optional<WaitResult> wait_failure_;
};

}  // namespace

bool under_free_floor(std::optional<std::uint64_t> free_bytes, std::uint64_t floor_mb) {
  return free_bytes && *free_bytes < megabytes_to_bytes(floor_mb);
}

std::uint64_t effective_max_duration_s(std::uint64_t configured_s, std::optional<WholeSeconds> requested) {
  const std::uint64_t limit = requested ? std::min(configured_s, requested->count()) : configured_s;
  return std::min(limit, kFarLimitSeconds);
}

std::string with_input_format_hint(std::string detail, const CameraConfig& camera) {
  if (detail.find("Invalid argument") == std::string::npos) return detail;
  if (!camera.input_format || camera.input_format->empty()) return detail;
  detail += fmt::format(" (does the camera support input_format {} at {}x{}? `ffmpeg -f v4l2 -list_formats all -i {}` "
                        "lists what it offers)",
                        text::quoted(*camera.input_format), camera.width, camera.height, camera.device);
  return detail;
}

std::string argument_list_text(const ArgList& args) {
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ", ";
    out += text::quoted(text::lossy_utf8(args[i]));
  }
  out += "]";
  return out;
}

std::string wait_outcome_debug(const WaitResult& result) {
  if (result) return fmt::format("Ok(ExitStatus({}))", result->raw());
  return "Err(" + result.error().message() + ")";
}

Clock::time_point next_tick_deadline(Clock::time_point due, Clock::time_point now, Clock::duration period) {
  return next_tick_after(due, now, period, kTickSlack);
}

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

Awaitable<void> run_camera(Recorder recorder, Receiver<RecorderCommand> commands,
                           std::shared_ptr<RecorderControl> control) {
  co_await recover_unfinished(recorder);
  Sources sources(std::move(commands), control);
  while (true) {
    std::optional<Taken> taken = sources.poll(recorder);
    if (!taken) {
      co_await sources.wait(recorder);
      continue;
    }
    if (auto* cmd = std::get_if<CommandTaken>(&*taken)) {
      auto& value = cmd->command.value;
      if (auto* s = std::get_if<RecorderCommand::Start>(&value)) {
        if (control->starts_refused()) {
          // The service is shutting down: the start gets what it would get
          // once this task has ended, and nothing is logged or published.
          send_reply(s->reply, std::unexpected(RecorderError(RecorderError::CameraOffline{})));
        } else {
          StartReply reply = co_await start(recorder, s->request);
          send_reply(s->reply, std::move(reply));
        }
      } else if (auto* s = std::get_if<RecorderCommand::Stop>(&value)) {
        StopReply reply = co_await stop(recorder, s->recording_id);
        send_reply(s->reply, std::move(reply));
      } else {
        co_await stop_capture(recorder, EndReason::Shutdown);
        (void)std::get<RecorderCommand::Shutdown>(value).reply.send();
        co_return;
      }
    } else if (std::holds_alternative<ChannelDone>(*taken)) {
      co_await stop_capture(recorder, EndReason::Shutdown);
      co_return;
    } else if (auto* ended = std::get_if<ChildEnded>(&*taken)) {
      co_await capture_ended(recorder, ended->outcome);
    } else if (std::holds_alternative<RecountDue>(*taken)) {
      co_await recount(recorder);
    } else {
      co_await tick(recorder);
    }
    if (!recorder.capture) sources.forget_child();
  }
}

SpawnedCamera spawn_camera(const asio::any_io_executor& ex, CameraConfig camera, RecorderSettings settings,
                           SharedStore store, RetentionPolicy retention, Sender<CameraEvent> events) {
  auto [tx, rx] = make_channel<RecorderCommand>(kCommandCapacity);
  CameraStatus first{
      .camera = camera.id,
      .state = CameraState::Idle,
      .source = source_name(camera.source),
      .device = camera.device,
      .device_present = false,
      .recording = std::nullopt,
      .recordings_stored = 0,
      .last_error = std::nullopt,
  };
  // The count while other cameras may hold the store; the task's recovery
  // publishes the exact one before it serves any command.
  if (auto guard = store.try_lock()) first.recordings_stored = (*guard)->recording_count(camera.id);
  auto [writer, reader] = make_watch(std::move(first));
  auto control = std::make_shared<RecorderControl>();
  RecorderHandle handle{camera.id, std::move(tx), std::move(reader), control};
  std::string name = "camera " + camera.id;
  Recorder recorder{
      .capture = std::nullopt,
      .camera = std::move(camera),
      .settings = std::move(settings),
      .last_error = std::nullopt,
      .store = std::move(store),
      .retention = std::move(retention),
      .events = std::move(events),
      .status = std::move(writer),
      .stopping = false,
  };
  Task task = Task::spawn(ex, std::move(name), run_camera(std::move(recorder), std::move(rx), std::move(control)));
  return SpawnedCamera{std::move(handle), std::move(task)};
}

}  // namespace framlet
