// The camera task: one coroutine per camera that owns the Recorder. It runs
// the recovery first, then serves one thing at a time: a command, the
// capture's end, the supervision tick or a recount asked for by a delete or
// a sweep. Sources are polled without waiting, a recount first, the other
// three in rotation from a random start so that none starves; only when all
// are empty does the task wait, on the child and on a wake-up that the
// command channel and the control share, until the tick's deadline. Every
// step (start.cpp, stop.cpp, supervision.cpp) runs to its end before the next
// source is looked at, so the Recorder needs no lock.
#include "recorder/camera_task.hpp"

#include <random>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>

#include "recorder/recorder.hpp"
#include "recorder/rules.hpp"
#include "runtime/notify.hpp"

namespace framlet {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// The period of the supervision tick.
constexpr std::chrono::seconds kSupervisionTick{1};

template <class T, class V>
void send_reply(OneshotSender<T>& reply, V&& value) {
  // A requester that went away simply gets nothing.
  (void)reply.send(T(std::forward<V>(value)));
}

// A delete or a sweep changed the store behind the recorder: the status is
// published again when the count last handed to the publisher is no longer
// the store's (the cell's may be newer than anything that went out).
Awaitable<void> recount(Recorder& recorder) {
  std::size_t count = 0;
  {
    auto store = co_await recorder.store.lock();
    count = store->recording_count(recorder.camera.id);
  }
  if (recorder.published_count != count) co_await publish_status(recorder);
}

// The count on the recorder's way out: closed under the store's lock, so a
// delete or a sweep either came before it and is counted here, or sees it
// closed and changes nothing (the status would never be corrected after).
Awaitable<void> last_count(Recorder& recorder, RecorderControl& control) {
  std::size_t count = 0;
  {
    auto store = co_await recorder.store.lock();
    control.close_counts();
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
  // or an ask for a recount (through the wake-up), the child's end, or the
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

// One overload per recorder command, chosen by std::visit in run_camera, so
// a command added without its own does not compile. Each gives whether the
// task ends.
Awaitable<bool> serve(Recorder& recorder, RecorderControl& control, RecorderCommand::Start& start) {
  if (control.starts_refused()) {
    // The service is shutting down: the start gets what it would get once
    // this task has ended, and nothing is logged or published.
    send_reply(start.reply, std::unexpected(RecorderError(RecorderError::CameraOffline{})));
  } else {
    StartReply reply = co_await start_recording(recorder, start.request, control);
    send_reply(start.reply, std::move(reply));
  }
  co_return false;
}

Awaitable<bool> serve(Recorder& recorder, RecorderControl&, RecorderCommand::Stop& stop) {
  StopReply reply = co_await stop_recording(recorder, stop.recording_id);
  send_reply(stop.reply, std::move(reply));
  co_return false;
}

// The task's way out, by a Shutdown or a closed channel alike: the recording
// in progress finalised, then the last count.
Awaitable<void> finish(Recorder& recorder, RecorderControl& control) {
  co_await stop_capture(recorder, EndReason::Shutdown);
  co_await last_count(recorder, control);
}

Awaitable<bool> serve(Recorder& recorder, RecorderControl& control, RecorderCommand::Shutdown& shutdown) {
  co_await finish(recorder, control);
  (void)shutdown.reply.send();
  co_return true;
}

// The body of a recorder task: the recovery, then the loop over commands, the
// capture's end, the supervision tick and the flags of `control` (its
// handles' control, whose wake-up the loop shares with its commands), until a
// Shutdown has been served or the command channel is closed and empty.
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
      // Not a coroutine itself: it only makes the awaitable of the branch.
      auto serve_one = [&recorder, &control](auto& command) { return serve(recorder, *control, command); };
      if (co_await std::visit(serve_one, cmd->command.value)) co_return;
    } else if (std::holds_alternative<ChannelDone>(*taken)) {
      co_await finish(recorder, *control);
      co_return;
    } else if (auto* ended = std::get_if<ChildEnded>(&*taken)) {
      co_await capture_ended(recorder, ended->outcome);
    } else if (std::holds_alternative<RecountDue>(*taken)) {
      co_await recount(recorder);
    } else {
      co_await supervise_capture(recorder);
    }
    if (!recorder.capture) sources.forget_child();
  }
}

}  // namespace

SpawnedCamera spawn_camera(const asio::any_io_executor& ex, CameraConfig camera, RecorderSettings settings,
                           SharedStore store, RetentionPolicy retention, Sender<CameraEvent> events) {
  auto [tx, rx] = make_channel<RecorderCommand>(kCommandCapacity);
  CameraStatus first{
      .camera = camera.id,
      .state = CameraState::Idle,
      .source = camera.source,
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
