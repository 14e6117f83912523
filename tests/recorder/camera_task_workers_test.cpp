// A slow disk in one camera stops nobody else: with a single worker thread, a
// finalisation whose sidecar flush takes 2 s delays neither another camera's
// commands, nor the store's lock, nor a periodic timer task.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "recorder/camera_task.hpp"
#include "recorder_fixture.hpp"

namespace framlet {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kSlowFlush = 2s;
constexpr auto kMargin = 500ms;  // generous: the flush alone is four times this

std::atomic<bool> flush_under_way{false};
std::atomic<int> slow_flushes{0};

// Only the sidecar of camera "slow" is slowed down, on whatever thread flushes it.
void slow_sidecar_flush(const fs::path& path) {
  if (path.parent_path().filename() != "slow" || !path.native().ends_with(".json.tmp")) return;
  flush_under_way = true;
  std::this_thread::sleep_for(kSlowFlush);
  ++slow_flushes;
  flush_under_way = false;
}

// Runs `work` on the context and waits on this thread for its end; nothing
// when it took longer than `limit`.
template <class T>
std::optional<std::pair<T, Clock::duration>> timed(asio::io_context& ioc, Awaitable<T> work,
                                                   Clock::duration limit = 20s) {
  std::atomic<bool> done{false};
  std::optional<T> out;
  const auto begun = Clock::now();
  Clock::duration took{};
  auto body = [&, work = std::move(work)]() mutable -> Awaitable<void> {
    out.emplace(co_await std::move(work));
    took = Clock::now() - begun;
    done = true;
  };
  asio::co_spawn(asio::make_strand(ioc), std::move(body), asio::detached);
  while (!done && Clock::now() - begun < limit) std::this_thread::sleep_for(1ms);
  if (!done) return std::nullopt;
  return std::pair{std::move(*out), took};
}

// One thread running the context: the service's runtime at its smallest.
// Declared after everything its tasks use, so that it stops first; the task
// handles go next, and the context last.
struct OneThread {
  explicit OneThread(asio::io_context& ioc) : ioc(ioc), guard(asio::make_work_guard(ioc)), thread([&ioc] { ioc.run(); }) {}
  ~OneThread() {
    guard.reset();
    ioc.stop();  // after a failed check; a clean end has no work left by now
    thread.join();
    set_flush_observer(nullptr);
  }
  OneThread(const OneThread&) = delete;
  OneThread& operator=(const OneThread&) = delete;
  asio::io_context& ioc;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  std::thread thread;
};

TEST(OneWorker, SlowSidecarFlushInOneCameraStopsNoOtherTask) {
  asio::io_context ioc;
  test::TempDir dir;
  const std::vector<std::string> cameras{"other", "slow"};
  auto loaded = load_index(dir.path(), cameras);
  ASSERT_TRUE(loaded);
  SharedStore store(std::move(*loaded));
  // The slow camera has a capture to recover: its first act is a finalisation.
  fs::copy_file(test::sample_capture(), dir / "slow" / ".partial" / "r.mkv");

  auto [events_tx, events_rx] = make_channel<CameraEvent>(kCameraEventCapacity);
  const RetentionPolicy retention = make_retention_policy(RetentionConfig{});

  // A periodic task that sleeps 20 ms at a time and notes its worst lateness.
  std::atomic<bool> ticking{true};
  std::atomic<std::int64_t> worst_late_ms{0};
  std::atomic<bool> ticker_done{false};
  auto ticker = [&]() -> Awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (ticking) {
      const auto due = Clock::now() + 20ms;
      timer.expires_at(due);
      co_await timer.async_wait(asio::use_awaitable);
      const auto late = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - due).count();
      if (late > worst_late_ms) worst_late_ms = late;
    }
    ticker_done = true;
  };
  asio::co_spawn(asio::make_strand(ioc), ticker, asio::detached);

  std::vector<SpawnedCamera> spawned;
  OneThread worker(ioc);
  set_flush_observer(slow_sidecar_flush);
  for (const std::string& id : cameras) {
    spawned.push_back(spawn_camera(ioc.get_executor(), test::test_camera(id), test::test_settings(), store, retention,
                                   events_tx));
  }

  const auto flush_deadline = Clock::now() + 30s;
  while (!flush_under_way && Clock::now() < flush_deadline) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(flush_under_way) << "the slow camera never flushed its sidecar";

  // While the slow flush runs: the other camera answers, the store is free.
  const auto answered = timed(ioc, send_stop(spawned[0].handle, std::nullopt));
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->first.error(), RecorderError(RecorderError::NotRecording{}));
  EXPECT_LT(answered->second, kMargin);
  auto lock_store = [&store]() -> Awaitable<bool> {
    auto held = co_await store.lock();
    co_return true;
  };
  const auto locked = timed(ioc, lock_store());
  ASSERT_TRUE(locked);
  EXPECT_LT(locked->second, kMargin);
  EXPECT_TRUE(flush_under_way) << "the checks above must fall within the slow flush";

  // The slow camera still ends its work: the recording is stored.
  const auto stored_deadline = Clock::now() + 30s;
  std::optional<Recording> stored;
  while (!stored && Clock::now() < stored_deadline) {
    while (auto e = events_rx.try_receive()) {
      if (const auto* f = e->get<CameraEvent::Finalized>()) stored = f->recording;
    }
    std::this_thread::sleep_for(5ms);
  }
  set_flush_observer(nullptr);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->recording_id, "r");
  EXPECT_EQ(stored->end_reason, EndReason::Recovered);
  EXPECT_EQ(slow_flushes, 1);
  EXPECT_LT(worst_late_ms, std::chrono::duration_cast<std::chrono::milliseconds>(kMargin).count());

  for (const SpawnedCamera& cam : spawned) {
    auto shut = [](RecorderHandle handle) -> Awaitable<bool> {
      co_await send_shutdown(std::move(handle));
      co_return true;
    };
    ASSERT_TRUE(timed(ioc, shut(cam.handle)).has_value());
  }
  ticking = false;
  while (!ticker_done) std::this_thread::sleep_for(1ms);
  spawned.clear();
}

}  // namespace
}  // namespace framlet
