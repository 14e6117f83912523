#pragma once
// The service's shared state on the real runtime: a real store in a temporary
// directory, real camera tasks on the test source for the configured cameras,
// the recording-event channel the services send on, and an MqttClient whose
// request queue the test reads, so every reply the handlers publish is seen.
#include <gtest/gtest.h>

#include <csignal>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "config/model.hpp"
#include "config/retention_policy.hpp"
#include "mqtt/client/client.hpp"
#include "recorder/camera_task.hpp"
#include "units/units.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "service/state.hpp"
#include "storage/files.hpp"
#include "storage/store.hpp"
#include "../support/config.hpp"
#include "../support/records.hpp"
#include "../support/run_async.hpp"
#include "../support/support.hpp"

namespace framlet::test {

using namespace std::chrono_literals;

// The keys of a JSON object, in the order it holds them.
inline std::vector<std::string> keys_of(const nlohmann::json& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

// Options of one set-up.
struct ServiceSetup {
  std::vector<std::string> store_cameras{"main", "side"};  // directories the store opens
  std::vector<std::string> configured{"main"};             // cameras with a recorder
  std::size_t event_capacity = kRecordingEventCapacity;
  std::optional<std::filesystem::path> root{};  // default: {tmp}/store
};

class ServiceFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }

  ServiceFixture() {
    camera = test_camera();  // each recorder gets its id in open()
    camera.preset = "ultrafast";
    camera.threads = 1;
    settings.recording.startup_grace_ms = 500;
    settings.recording.stop_timeout_s = 5;
    settings.recording.finalize_timeout_s = 20;
    RetentionConfig config;
    config.stop_below_free_mb = 0;
    config.min_free_mb = 0;
    retention = make_retention_policy(config);
    rt = make_runtime();
    auto [tx, rx] = make_channel<SessionCommand>(256);
    client.emplace(MqttClient{std::move(tx), std::make_shared<RetainedTable>()});
    mqtt_queue.emplace(std::move(rx));
  }

  ~ServiceFixture() override {
    // Everything that holds a command sender goes before the runtime, whose
    // end kills and reaps a capture a task still holds.
    state.reset();
    cams.clear();
    camera_events.reset();
    events.reset();
    rt.reset();
  }

  std::filesystem::path root() const { return dir / "store"; }

  // Opens the store and starts the recorders; the state is ready afterwards.
  void open(ServiceSetup setup = {}) {
    const std::filesystem::path at = setup.root.value_or(root());
    if (setup.root && !std::filesystem::exists(at)) {
      store.emplace(Store(at));  // a root that does not exist: nothing to load
    } else {
      auto loaded = load_index(at, setup.store_cameras);
      if (!loaded) throw std::runtime_error(loaded.error().message());
      store.emplace(std::move(*loaded));
    }
    auto [ctx, crx] = make_channel<CameraEvent>(kCameraEventCapacity);
    camera_events.emplace(std::move(crx));
    std::map<std::string, RecorderHandle, std::less<>> recorders;
    for (const std::string& id : setup.configured) {
      CameraConfig config = camera;
      config.id = id;
      cams.push_back(spawn_camera(rt->context().get_executor(), config, settings, *store, retention, ctx));
      recorders.emplace(id, cams.back().handle);
    }
    auto [etx, erx] = make_channel<RecordingEvent>(setup.event_capacity);
    events.emplace(std::move(erx));
    state = std::make_shared<ServiceState>(
        ServiceState{*store, retention, std::move(etx), std::move(recorders), sweeps_stop.get_token()});
  }

  const RecorderHandle& handle(std::string_view camera_id = "main") const {
    return state->recorders.find(camera_id)->second;
  }

  // A finished recording of `camera` saved through the store, with a video
  // file of `video_bytes` bytes (its `bytes` field says the same) and, when
  // asked, a thumbnail.
  Recording add(std::string camera_id, std::string id, std::uint64_t started_at_ms,
                std::uint64_t video_bytes = 1000, std::optional<std::string> session = {},
                bool thumbnail = false) {
    Recording r = test::make_recording(id, started_at_ms, camera_id);
    r.session_id = std::move(session);
    r.duration_ms = 60'000;
    r.bytes = video_bytes;
    // Under the lock: a recorder's recovery, which scans under it, must never
    // see the video without its sidecar and adopt it.
    auto guard = lock();
    write_file(root() / camera_id / r.file, std::string(video_bytes, 'v'));
    if (thumbnail) {
      r.thumbnail = id + ".jpg";
      write_file(root() / camera_id / *r.thumbnail, "jpeg bytes");
    }
    auto saved = guard->save_recording(r);
    if (!saved) throw std::runtime_error(saved.error().message());
    return *saved;
  }

  // The sidecar as load_index would find it, without going through the store.
  void write_sidecar(std::string camera_id, std::string id, std::uint64_t started_at_ms) {
    Recording r;
    r.recording_id = id;
    r.camera = camera_id;
    r.started_at_ms = started_at_ms;
    r.ended_at_ms = started_at_ms + 1000;
    r.duration_ms = 1000;
    r.file = id + ".mp4";
    r.bytes = 10;
    write_file(root() / camera_id / (id + ".json"), sidecar_text(r));
  }

  // The store's lock, waited for as any task would (a recorder may hold it).
  SharedStore::Guard lock() { return rt->block_on(store->lock()); }

  template <class T>
  T run(Awaitable<T> work) {
    return rt->block_on(std::move(work));
  }

  // The recording events queued so far.
  std::vector<RecordingEvent> take_events() {
    std::vector<RecordingEvent> out;
    while (auto e = events->try_receive()) out.push_back(std::move(*e));
    return out;
  }

  // The publications queued towards the MQTT session so far.
  std::vector<Publication> published() {
    std::vector<Publication> out;
    while (auto r = mqtt_queue->try_receive()) {
      if (auto* p = std::get_if<Publication>(&*r)) out.push_back(std::move(*p));
    }
    return out;
  }

  // Waits until `count` publications have been queued (or `limit` has passed).
  std::vector<Publication> wait_published(std::size_t count, std::chrono::milliseconds limit = 20s) {
    std::vector<Publication> out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
      auto r = mqtt_queue->try_receive();
      if (!r) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      if (auto* p = std::get_if<Publication>(&*r)) out.push_back(std::move(*p));
    }
    return out;
  }

  static std::uint64_t now_ms() { return wall_clock_ms(); }

  TempDir dir;
  CameraConfig camera;
  RecorderSettings settings;
  RetentionPolicy retention;
  std::stop_source sweeps_stop;  // the shutdown's stop of the sweeps
  std::unique_ptr<Runtime> rt;
  std::optional<SharedStore> store;
  std::optional<Receiver<CameraEvent>> camera_events;
  std::optional<Receiver<RecordingEvent>> events;
  std::vector<SpawnedCamera> cams;
  std::shared_ptr<ServiceState> state;
  std::optional<MqttClient> client;
  std::optional<Receiver<SessionCommand>> mqtt_queue;
};

}  // namespace framlet::test
