// CPU of the recorder itself while four test-pattern cameras record, beside the
// CPU of their FFmpeg children. Goal: the service takes at most 2% of one core.
//
//   recorder_cpu_bench [SECONDS]   (60 when not given)
#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/model.hpp"
#include "config/retention_policy.hpp"
#include "recorder/camera_task.hpp"
#include "recorder/recorder.hpp"
#include "runtime/runtime.hpp"
#include "storage/store.hpp"

namespace {

using namespace framlet;

// Adds user and system CPU time from getrusage into one figure in seconds; RUSAGE_SELF covers
// every thread of this process, RUSAGE_CHILDREN only children that have ended and been waited for.
double cpu_seconds(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Prints to stderr and returns 1 so main can exit with it directly.
int fail(const std::string& what) {
  std::fprintf(stderr, "recorder_cpu: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // With SIGPIPE ignored, a write to a pipe or socket whose reader has gone fails with an error
  // instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  // A non-numeric argument gives 0 here, which makes the measured sleep end at once; the share
  // below guards the zero wall time.
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  constexpr int kCameras = 4;

  std::string tmpl = (std::filesystem::temp_directory_path() / "framlet-bench-XXXXXX").string();
  // mkdtemp rewrites the XXXXXX in place, so it needs the string's writable buffer.
  if (::mkdtemp(tmpl.data()) == nullptr) return fail("cannot create a temporary directory");
  const std::filesystem::path root = tmpl;

  std::vector<std::string> ids;
  for (int i = 0; i < kCameras; ++i) ids.push_back("cam" + std::to_string(i));
  auto loaded = load_index(root, ids);
  if (!loaded) return fail(loaded.error().message());
  SharedStore store(std::move(*loaded));
  RetentionConfig retention_config;
  retention_config.stop_below_free_mb = 0;
  RetentionPolicy retention = make_retention_policy(retention_config);

  double service_s = 0;
  int stored = 0;
  {
    auto runtime = Runtime::build();
    if (!runtime) return fail(runtime.error().message());
    std::unique_ptr<Runtime> rt = std::move(*runtime);
    auto [events_tx, events] = make_channel<CameraEvent>(kCameraEventCapacity);

    std::vector<SpawnedCamera> cams;
    for (const auto& id : ids) {
      CameraConfig camera;  // the default 640x480 at 15 fps, veryfast
      camera.id = id;
      camera.source = Source::Test;
      cams.push_back(spawn_camera(rt->context().get_executor(), camera, RecorderSettings{}, store, retention, events_tx));
    }
    // Every camera must have started before the CPU baseline is taken, so start-up work is left
    // out of the measured window.
    for (auto& cam : cams) {
      StartRequest request;
      request.recording_id = "bench";
      StartReply reply = rt->block_on(send_start(cam.handle, request));
      if (!reply) return fail(cam.handle.camera + ": " + reply.error().message());
    }

    const double before = cpu_seconds(RUSAGE_SELF);
    const auto wall_start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    // Only this process is counted here; the FFmpeg children appear in the later RUSAGE_CHILDREN
    // figure.
    service_s = cpu_seconds(RUSAGE_SELF) - before;

    for (auto& cam : cams) {
      // Only a successful stop counts as a stored recording; shutdown is sent whether or not the
      // stop succeeded.
      StopReply reply = rt->block_on(send_stop(cam.handle, std::nullopt));
      if (reply) ++stored;
      rt->block_on(send_shutdown(cam.handle));
    }
    const double share = wall > 0 ? service_s / wall * 100 : 0;
    std::printf("service while %d cameras record for %.1f s: %.3f s CPU = %.2f%% of one core, goal <= 2%%: %s\n",
                kCameras, wall, service_s, share, share <= 2.0 ? "met" : "MISSED");
    cams.clear();
  }  // the runtime is gone: every child is reaped

  // Read only after the block, because children count toward RUSAGE_CHILDREN once they have been
  // waited for.
  const double children_s = cpu_seconds(RUSAGE_CHILDREN);
  std::printf("ffmpeg children (captures and finalisation): %.3f s CPU; %d of %d recordings stored\n", children_s,
              stored, kCameras);
  std::error_code ec;
  // The error_code overload keeps a failed clean-up from throwing; the exit status depends only on
  // all four recordings being stored.
  std::filesystem::remove_all(root, ec);
  return stored == kCameras ? 0 : 1;
}
