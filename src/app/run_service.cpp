#include "app/run_service.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "app/log_target.hpp"
#include "app/mqtt_side.hpp"
#include "app/reload.hpp"
#include "app/sweeper.hpp"
#include "config/retention_policy.hpp"
#include "config/file_watch.hpp"
#include "logging/log.hpp"
#include "mqtt/client/client.hpp"
#include "recorder/camera_task.hpp"
#include "recorder/interface.hpp"
#include "runtime/channel.hpp"
#include "runtime/notify.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/task.hpp"
#include "service/state.hpp"
#include "storage/store.hpp"
#include "sys/error.hpp"
#include "sys/unique_fd.hpp"
#include "text/text.hpp"

namespace framlet {
namespace {

namespace asio = boost::asio;

constexpr std::size_t kChangeCapacity = 1;

// How long the shutdown waits for the sweeper to end its step in progress
// once the recorders have ended: one deletion, its recount, line and event.
// Its limit matters only when the disk or the broker stalls.
constexpr std::chrono::seconds kSweeperStopLimit{5};

// This process's claim on the storage directory: an exclusive advisory lock
// on the directory itself, so no file is added to the layout. Two services on
// one directory would each take the other's live captures for crash leftovers
// and finalise them under its feet. The lock goes with the descriptor, which
// children do not inherit (close-on-exec), and the kernel drops it when the
// process dies, however it dies.
class DirectoryClaim {
 public:
  // Fails with the errno of the open or of the lock (EWOULDBLOCK while another
  // process holds it).
  static std::expected<DirectoryClaim, sys::Error> take(const std::filesystem::path& dir) {
    sys::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return std::unexpected(sys::Error::os(errno));
    int rc;
    do {
      rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return std::unexpected(sys::Error::os(errno));
    return DirectoryClaim(std::move(fd));
  }

 private:
  explicit DirectoryClaim(sys::UniqueFd fd) : fd_(std::move(fd)) {}
  sys::UniqueFd fd_;
};

// A claim held elsewhere says who holds it; any other failure is the OS's.
std::string claim_failure(const std::string& dir, const sys::Error& error) {
  if (error.os_error() == EWOULDBLOCK) return text::lossy_utf8(dir) + " is in use by another zorvi-framlet";
  return error.message();
}

// ["door", "main"]: each id quoted, in the order given.
std::string id_list_text(const std::vector<std::string>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ", ";
    out += text::quoted(ids[i]);
  }
  return out + "]";
}

RecorderSettings recorder_settings(const ConfigFile& config) {
  RecorderSettings settings;
  settings.ffmpeg = config.ffmpeg.ffmpeg;
  settings.ffprobe = config.ffmpeg.ffprobe;
  settings.recording = config.recording;
  settings.thumbnails = config.storage.thumbnails;
  return settings;
}

std::optional<Credentials> credentials_of(const MqttConfig& mqtt) {
  if (!mqtt.username) return std::nullopt;
  return Credentials{*mqtt.username, mqtt.password};
}

}  // namespace

Awaitable<std::expected<void, StartupError>> run_service(LoadedConfig loaded, ShutdownWait shutdown) {
  const ConfigFile& config = loaded.config;

  // The broker address and the storage directory are checked before anything
  // is started.
  auto broker = parse_broker(config.mqtt.broker);
  if (!broker) co_return std::unexpected(StartupError::broker(broker.error()));

  std::vector<std::string> camera_ids;
  for (const CameraConfig& camera : config.cameras) camera_ids.push_back(camera.id);

  auto index = load_index(config.storage.dir, camera_ids);
  if (!index) {
    co_return std::unexpected(StartupError::storage(config.storage.dir, index.error().message()));
  }
  // load_index created missing directories, read sidecars and removed what
  // an earlier run's unfinished deletes left (their files and marks);
  // nothing of another service's captures has been touched yet.
  auto claim = DirectoryClaim::take(config.storage.dir);
  if (!claim) {
    co_return std::unexpected(
        StartupError::storage(config.storage.dir, claim_failure(config.storage.dir, claim.error())));
  }

  // The store, the retention policy and the recorders' settings.
  SharedStore store(std::move(*index));
  RetentionPolicy retention = make_retention_policy(config.retention);
  const RecorderSettings settings = recorder_settings(config);

  // Tasks run on the runtime's workers, never on the thread of block_on, which
  // run_service runs under; the MQTT side has the request thread too.
  Runtime& runtime = *Runtime::current();
  const asio::any_io_executor ex = runtime.context().get_executor();

  // One recorder per camera, in configuration order.
  std::map<std::string, RecorderHandle, std::less<>> recorders;
  std::vector<Task> camera_tasks;
  auto [camera_tx, camera_rx] = make_channel<CameraEvent>(kCameraEventCapacity);
  {
    const Sender<CameraEvent> events = std::move(camera_tx);  // dropped after the last camera
    for (const CameraConfig& camera : config.cameras) {
      switch (camera.source) {
        case Source::Test:
          LOG_WARN(kAppTarget, "using ffmpeg's test pattern, not a real camera", logging::display("camera", camera.id));
          break;
        case Source::V4l2: break;
      }
      SpawnedCamera spawned = spawn_camera(ex, camera, settings, store, retention, events);
      recorders.emplace(camera.id, spawned.handle);
      camera_tasks.push_back(std::move(spawned.task));
    }
  }

  // The state the request tasks and the sweeper share, and the channels.
  auto [recording_tx, recording_rx] = make_channel<RecordingEvent>(kRecordingEventCapacity);
  std::stop_source sweeps_stop;
  auto state = std::make_shared<const ServiceState>(
      ServiceState{store, retention, std::move(recording_tx), recorders, sweeps_stop.get_token()});
  auto info = std::make_shared<const ServiceInfo>(ServiceInfo{config.mqtt.client_id, camera_ids, wall_clock_ms()});

  // The MQTT session connects in the background; the publisher, the
  // dispatcher, then the sweeper.
  Notify sweep_wake;
  MqttSide side = start_mqtt_side(runtime, *broker, credentials_of(config.mqtt), info, state, std::move(camera_rx),
                                  std::move(recording_rx), sweep_wake);
  const Task sweeper = Task::spawn(ex, "sweeper", sweep_periodically(state, sweep_wake));

  // The configuration watcher and the reload task, when reloading is on.
  std::optional<Task> watcher;
  std::optional<Task> reloader;
  std::optional<OneshotSender<>> reload_stop;
  if (config.reload.enabled) {
    auto [change_tx, change_rx] = make_channel<std::monostate>(kChangeCapacity);
    watcher = spawn_config_watcher(ex, loaded.path, watch_period(config.reload.watch_interval_ms),
                                   std::move(change_tx));
    auto [stop_tx, stop_rx] = make_oneshot();
    reload_stop.emplace(std::move(stop_tx));
    reloader = Task::spawn(
        ex, "reload", reload_config_on_change(loaded, std::move(change_rx), std::move(stop_rx), retention, sweep_wake));
  }

  std::vector<std::string> sorted_ids;
  for (const auto& entry : recorders) sorted_ids.push_back(entry.first);
  LOG_INFO(kAppTarget, "framlet running", logging::display("cameras", id_list_text(sorted_ids)),
           logging::display("dir", text::lossy_utf8(config.storage.dir)));

  co_await shutdown();

  // The ordered shutdown.
  LOG_INFO(kAppTarget, "shutting down");
  for (const auto& entry : recorders) refuse_new_starts(entry.second);
  if (watcher) watcher->cancel();
  // Stopped between steps, never cut in a reload; joined below.
  if (reload_stop) (void)reload_stop->send();
  side.dispatcher.cancel();
  // Sweeps are stopped, not cancelled: each ends after the eviction in
  // progress, which is logged, announced and counted.
  sweeps_stop.request_stop();
  sweep_wake.notify();

  // Every recorder is told at about the same time, so they finalise in parallel.
  std::vector<Task> stop_tasks;
  for (const auto& [camera, handle] : recorders)
    stop_tasks.push_back(Task::spawn(ex, "shutdown " + camera, send_shutdown(handle)));
  for (const Task& task : stop_tasks) co_await task.join();
  for (const Task& task : camera_tasks) co_await task.join();
  // At most one bounded read of the file, long over by now.
  if (reloader) co_await reloader->join();
  // Its last events are queued before the publisher drains, and nothing is
  // deleted after "stopped".
  (void)co_await sweeper.join_for(kSweeperStopLimit);

  // Every request taken gets its reply, the publisher hands the shutdown's
  // events to the session, and only then go the offline status and the
  // disconnection.
  co_await close_mqtt_side(side, *info);
  LOG_INFO(kAppTarget, "stopped");
  co_return std::expected<void, StartupError>{};
}

}  // namespace framlet
