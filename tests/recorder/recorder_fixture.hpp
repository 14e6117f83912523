#pragma once
// A recorder over a real store in a temporary directory, the camera events it
// sends, a short real capture file to copy into work areas, and small readers
// for the files and log lines the recorder tests look at. Event printers and
// fake tools come from events.hpp, shared with the camera-task fixture.
#include <signal.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "../support/config.hpp"
#include "../support/run_async.hpp"
#include "../support/support.hpp"
#include "events.hpp"
#include "logging/log.hpp"
#include "recorder/recorder.hpp"
#include "storage/files.hpp"
#include "storage/layout.hpp"

namespace framlet::test {

namespace fs = std::filesystem;

// A 3-second Matroska capture of FFmpeg's test source, made once per process.
inline const fs::path& sample_capture() {
  static TempDir dir;
  static const fs::path path = [] {
    const fs::path out = dir / "sample.mkv";
    const RunResult made = run({"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                "testsrc=size=320x240:rate=15", "-t", "3", "-c:v", "libx264", "-f", "matroska", "-y",
                                out.string()});
    EXPECT_EQ(made.status, 0) << made.err;
    return out;
  }();
  return path;
}

// Whether `path` holds exactly the sample capture (compared, not printed: a
// failure should not dump a video).
inline bool holds_sample_capture(const fs::path& path) { return read_file(path) == read_file(sample_capture()); }

inline RecorderSettings test_settings() {
  RecorderSettings s;
  s.recording.finalize_timeout_s = 20;
  s.recording.stop_timeout_s = 5;
  return s;
}

// One camera's recorder with its event receiver and a reader of its status cell.
struct RecorderRig {
  explicit RecorderRig(CameraConfig camera = test_camera(), RecorderSettings settings = test_settings())
      : rig(make(dir.path(), std::move(camera), std::move(settings))) {}

  TempDir dir;
  struct Parts {
    Receiver<CameraEvent> events;
    WatchReader<CameraStatus> status;
    std::unique_ptr<Recorder> recorder;
  } rig;

  Recorder& recorder() { return *rig.recorder; }
  const std::string& camera() const { return rig.recorder->camera.id; }
  fs::path camera_dir() const { return dir / camera(); }
  fs::path partial() const { return camera_dir() / ".partial"; }

  // The events sent so far, taken out of the channel.
  std::vector<CameraEvent> take_events() {
    std::vector<CameraEvent> out;
    while (auto e = rig.events.try_receive()) out.push_back(std::move(*e));
    return out;
  }

  // Puts a capture of `id` into the work area: a copy of the sample capture (or
  // `bytes` bytes of it) and, unless `with_pending` is false, its Pending sidecar.
  Pending place_capture(const std::string& id, std::optional<std::uint64_t> bytes = std::nullopt,
                        bool with_pending = true) {
    Pending pending{.recording_id = id,
                    .camera = camera(),
                    .session_id = "s-" + id,
                    .metadata = nlohmann::json{{"k", id}},
                    .started_at_ms = 1'700'000'000'000};
    const fs::path mkv = partial() / (id + ".mkv");
    if (bytes) {
      write_file(mkv, read_file(sample_capture()).substr(0, *bytes));
    } else {
      fs::copy_file(sample_capture(), mkv, fs::copy_options::overwrite_existing);
    }
    if (with_pending) {
      EXPECT_TRUE(write_sidecar(partial() / (id + ".json"), pending));
    }
    return pending;
  }

  std::size_t indexed() { return rig.recorder->store.try_lock().value()->recording_count(camera()); }

 private:
  static Parts make(const fs::path& root, CameraConfig camera, RecorderSettings settings) {
    ::signal(SIGPIPE, SIG_IGN);  // as the service does: a quit request to an ended capture must not kill us
    const std::vector<std::string> cameras{camera.id};
    auto store = load_index(root, cameras);
    EXPECT_TRUE(store);
    auto [events_tx, events_rx] = make_channel<CameraEvent>(kCameraEventCapacity);
    CameraStatus first{.camera = camera.id, .source = camera.source, .device = camera.device};
    auto [writer, reader] = make_watch(first);
    auto recorder = std::make_unique<Recorder>(Recorder{
        .capture = std::nullopt,
        .camera = std::move(camera),
        .settings = std::move(settings),
        .last_error = std::nullopt,
        .store = SharedStore(std::move(*store)),
        .retention = make_retention_policy(RetentionConfig{}),
        .events = std::move(events_tx),
        .status = std::move(writer),
        .stopping = false,
    });
    return Parts{std::move(events_rx), std::move(reader), std::move(recorder)};
  }
};

// The recorder's log lines as "LEVEL message fields", in order.
inline std::vector<std::string> recorder_lines(const logging::testing::Capture& capture) {
  constexpr std::string_view kTarget = " framlet::recorder: ";
  std::vector<std::string> out;
  for (const std::string& line : capture.lines()) {
    const auto at = line.find(kTarget);
    if (at == std::string::npos || at < 5) continue;
    std::string level = line.substr(at - 5, 5);
    level.erase(0, level.find_first_not_of(' '));
    out.push_back(level + " " + line.substr(at + kTarget.size()));
  }
  return out;
}

// Lines of `lines` that begin with `prefix`.
inline std::vector<std::string> starting_with(const std::vector<std::string>& lines, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& l : lines)
    if (l.starts_with(prefix)) out.push_back(l);
  return out;
}

// The names of the files in `dir`, sorted (directories end in "/").
inline std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec))
    out.push_back(entry.path().filename().string() + (entry.is_directory() ? "/" : ""));
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace framlet::test
