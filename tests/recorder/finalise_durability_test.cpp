// A finalisation leaves either a whole recording or the work files: a full disk
// leaves no half video behind and says so, and nothing points at data that is
// not on disk yet (the video and thumbnail are flushed before the sidecar).
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "recorder_fixture.hpp"

namespace framlet {
namespace {

namespace fs = std::filesystem;
using test::listing;
using test::RecorderRig;

StopReply finalise(RecorderRig& rig, const Pending& pending, bool want_thumbnail) {
  Recorder& r = rig.recorder();
  EndedCapture ended{.files = recording_files(rig.dir.path(), rig.camera(), pending.recording_id),
                     .pending = pending,
                     .ended_at_ms = pending.started_at_ms + 3'000,
                     .reason = EndReason::Stopped,
                     .want_thumbnail = want_thumbnail};
  return test::run_async([&] { return finalise_recording(ended, r.settings, r.store); });
}

// A tmpfs of `bytes` mounted over `dir` for the object's life.
class SmallDisk {
 public:
  SmallDisk(const fs::path& dir, std::uint64_t bytes) : dir_(dir) {
    const std::string options = "size=" + std::to_string(bytes);
    mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
    if (!mounted_) error_ = std::strerror(errno);
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

 private:
  fs::path dir_;
  bool mounted_ = false;
  std::string error_;
};

TEST(FinaliseDurability, FullDiskLeavesNoHalfVideoAndSaysSo) {
  RecorderSettings settings = test::test_settings();
  settings.ffmpeg = test::fake_tool("ffmpeg-no-remux");  // the capture is copied
  RecorderRig rig(test::test_camera(), settings);
  // Room for the capture and its sidecar, not for a second copy of the capture.
  constexpr std::uint64_t kPage = 4096;
  const std::uint64_t capture = framlet::file_size(test::sample_capture());
  ASSERT_GT(capture, 3 * kPage);
  const std::uint64_t pages = (capture + kPage - 1) / kPage;
  SmallDisk disk(rig.camera_dir(), (pages + 2) * kPage + capture / 2);
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.error();
  fs::create_directories(rig.partial());
  const Pending pending = rig.place_capture("r");

  const StopReply reply = finalise(rig, pending, false);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().code(), "io-error");
  EXPECT_EQ(reply.error().message(), "could not keep capture: No space left on device (os error 28)");
  // No "r.mkv" nor "r.mkv.tmp": the next start recovers the capture, which is whole.
  EXPECT_EQ(listing(rig.camera_dir()), std::vector<std::string>{".partial/"});
  EXPECT_EQ(listing(rig.partial()), (std::vector<std::string>{"r.json", "r.mkv"}));
  EXPECT_EQ(framlet::file_size(rig.partial() / "r.mkv"), capture);
  EXPECT_EQ(rig.indexed(), 0u);
}

// Every flush in the order it began.
std::mutex flushes_mutex;
std::vector<fs::path> flushes;
void note_flush(const fs::path& path) {
  std::lock_guard lock(flushes_mutex);
  flushes.push_back(path);
}

// What the sidecar points at is on disk before the sidecar, and the camera
// directory (the renames) before the work files go.
TEST(FinaliseDurability, VideoAndThumbnailAreFlushedBeforeTheSidecar) {
  struct Case {
    std::string name;
    std::string ffmpeg;
    bool thumbnail;
    std::vector<std::string> flushed;  // in the camera directory; "" is the directory itself
  };
  const Case cases[] = {
      {"remuxed, with thumbnail", "ffmpeg", true, {"r.mp4", "r.jpg", "r.json.tmp", ""}},
      {"remuxed, no thumbnail", "ffmpeg", false, {"r.mp4", "r.json.tmp", ""}},
      // The kept capture is flushed under its temporary name, then again once renamed.
      {"capture kept", test::fake_tool("ffmpeg-no-remux"), false, {"r.mkv.tmp", "r.mkv", "r.json.tmp", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecorderSettings settings = test::test_settings();
    settings.ffmpeg = c.ffmpeg;
    RecorderRig rig(test::test_camera(), settings);
    const Pending pending = rig.place_capture("r");
    flushes.clear();
    set_flush_observer(note_flush);
    const StopReply reply = finalise(rig, pending, c.thumbnail);
    set_flush_observer(nullptr);
    ASSERT_TRUE(reply) << reply.error().message();
    std::vector<fs::path> expected;
    for (const std::string& name : c.flushed) expected.push_back(name.empty() ? rig.camera_dir() : rig.camera_dir() / name);
    EXPECT_EQ(flushes, expected);
    EXPECT_EQ(listing(rig.partial()), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace framlet
