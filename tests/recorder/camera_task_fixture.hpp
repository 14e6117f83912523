#pragma once
// A camera task on the real runtime with a real store in a temporary directory:
// the test drives it through its RecorderHandle and reads its camera events.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <chrono>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "config/model.hpp"
#include "config/retention_policy.hpp"
#include "recorder/camera_task.hpp"
#include "recorder/recorder.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "storage/files.hpp"
#include "storage/store.hpp"
#include "../support/config.hpp"
#include "../support/run_async.hpp"
#include "../support/support.hpp"
#include "events.hpp"

namespace framlet::test {

using namespace std::chrono_literals;

// Enough capture for a remux with video in it: the first cluster is written.
inline constexpr std::uint64_t kSomeVideo = 4096;

// A start of `id`; the other fields as given.
inline StartRequest start_request(std::string id, std::optional<std::string> session = {},
                                  std::optional<WholeSeconds> max_duration = {},
                                  std::optional<nlohmann::json> metadata = {}) {
  StartRequest r;
  r.recording_id = std::move(id);
  r.session_id = std::move(session);
  r.max_duration = max_duration;
  r.metadata = std::move(metadata);
  return r;
}

class CameraTaskTest : public ::testing::Test {
 protected:
  // Writing the quit request to a capture that has already ended must not kill the test.
  static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }

  CameraTaskTest() {
    camera = test_camera("main");
    camera.preset = "ultrafast";
    camera.threads = 1;
    settings.recording.startup_grace_ms = 500;
    settings.recording.stop_timeout_s = 5;
    settings.recording.finalize_timeout_s = 20;
    settings.recording.stall_timeout_s = 30;
    RetentionConfig config;
    config.stop_below_free_mb = 0;
    retention = make_retention_policy(config);
    rt = make_runtime();
    cams.reserve(8);  // handles are given out by reference
  }

  ~CameraTaskTest() override {
    // Handles and task handles go before the runtime; the runtime's end kills
    // and reaps whatever capture a task still holds.
    cams.clear();
    events.reset();
    rt.reset();
  }

  std::filesystem::path root() const { return dir / "store"; }

  // Opens the store for `cameras` and starts one camera task with the
  // fixture's configuration (with `id` as its camera id).
  RecorderHandle& spawn(std::vector<std::string> cameras = {"main"}, std::optional<CameraConfig> config = {}) {
    if (!store) {
      auto loaded = load_index(root(), cameras);
      if (!loaded) throw std::runtime_error(loaded.error().message());
      store.emplace(std::move(*loaded));
      auto [tx, rx] = make_channel<CameraEvent>(kCameraEventCapacity);
      events_tx.emplace(std::move(tx));
      events.emplace(std::move(rx));
    }
    cams.push_back(spawn_camera(rt->context().get_executor(), config.value_or(camera), settings, *store, retention,
                                *events_tx));
    return cams.back().handle;
  }

  template <class T>
  T run(Awaitable<T> work) {
    return rt->block_on(std::move(work));
  }

  StartReply start(const RecorderHandle& h, StartRequest request) { return run(send_start(h, std::move(request))); }
  StartReply start(const RecorderHandle& h, std::string id) { return start(h, start_request(std::move(id))); }
  StopReply stop(const RecorderHandle& h, std::optional<std::string> id = {}) { return run(send_stop(h, std::move(id))); }
  void shutdown(const RecorderHandle& h) { run(send_shutdown(h)); }

  // The events queued so far.
  std::vector<CameraEvent> drain() {
    std::vector<CameraEvent> out;
    while (auto e = events->try_receive()) out.push_back(std::move(*e));
    return out;
  }

  // Waits until `count` events have come (or `limit` has passed) and gives them.
  std::vector<CameraEvent> take(std::size_t count, std::chrono::milliseconds limit = 20s) {
    std::vector<CameraEvent> out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
      if (auto e = events->try_receive()) {
        out.push_back(std::move(*e));
      } else {
        std::this_thread::sleep_for(5ms);
      }
    }
    return out;
  }

  // The first status, published once the recovery is done.
  void expect_first_status() { ASSERT_THAT(event_kinds(take(1)), ::testing::ElementsAre("Status(idle)")); }

  // The names in a directory, sorted; empty when it cannot be listed.
  static std::vector<std::string> names_in(const std::filesystem::path& d) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(d, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec))
      out.push_back(it->path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::filesystem::path partial(std::string_view cam = "main") const { return root() / cam / ".partial"; }

  // A hard floor of free space that no disk clears: every start is refused
  // and every running capture stopped as storage-low.
  void raise_hard_floor() {
    RetentionConfig raised = retention->get();
    raised.stop_below_free_mb = std::numeric_limits<std::uint64_t>::max();
    retention->replace(raised);
  }

  TempDir dir;
  CameraConfig camera;
  RecorderSettings settings;
  RetentionPolicy retention;
  std::unique_ptr<Runtime> rt;
  std::optional<SharedStore> store;
  std::optional<Sender<CameraEvent>> events_tx;
  std::optional<Receiver<CameraEvent>> events;
  std::vector<SpawnedCamera> cams;
};

}  // namespace framlet::test
