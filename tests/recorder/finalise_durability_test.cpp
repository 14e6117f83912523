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

constexpr std::uint64_t kPage = 4096;
std::uint64_t pages(std::uint64_t bytes) { return (bytes + kPage - 1) / kPage; }

// What FFprobe says of a stored video: its duration, or why it cannot read it.
std::string ffprobe_duration(const fs::path& video) {
  const test::RunResult r = test::run({"/usr/bin/ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                                       "default=noprint_wrappers=1:nokey=1", video.string()});
  return r.status == 0 ? r.out : "exit " + std::to_string(r.status) + ": " + r.err;
}

// A disk with less free space than the capture: the remux runs out of room
// (FFmpeg still exits 0, its MP4 has no index), and the capture is kept under
// its final name without needing room for a second copy.
TEST(FinaliseDurability, FullDiskKeepsTheCapture) {
  struct Case {
    std::string name;
    std::string ffmpeg;
    std::string reason_start;  // of the WARN line's reason
  };
  const std::string no_remux = test::fake_tool("ffmpeg-no-remux");
  const Case cases[] = {
      {"remux fills the disk", "ffmpeg", "Some(\"the MP4 could not be read: ffprobe exited with exit status: 1: "},
      {"remux fails", no_remux, "Some(\"" + no_remux + " exited with exit status: 1: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logging::testing::Capture log("framlet::recorder=warn");
    RecorderSettings settings = test::test_settings();
    settings.ffmpeg = c.ffmpeg;
    RecorderRig rig(test::test_camera(), settings);
    const std::uint64_t capture = framlet::file_size(test::sample_capture());
    ASSERT_GT(capture, 3 * kPage);
    // The capture and its Pending sidecar, and two pages to spare.
    SmallDisk disk(rig.camera_dir(), (pages(capture) + 1 + 2) * kPage);
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.error();
    fs::create_directories(rig.partial());
    const Pending pending = rig.place_capture("r");
    ASSERT_LT(free_bytes(rig.camera_dir()).value_or(0), capture);

    const StopReply reply = finalise(rig, pending, false);
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->file, "r.mkv");
    EXPECT_EQ(reply->bytes, capture);
    EXPECT_EQ(listing(rig.camera_dir()), (std::vector<std::string>{".partial/", "r.json", "r.mkv"}));
    EXPECT_EQ(listing(rig.partial()), std::vector<std::string>{});
    EXPECT_TRUE(test::holds_sample_capture(rig.camera_dir() / "r.mkv")) << rig.camera_dir() / "r.mkv";
    EXPECT_NEAR(std::stod(ffprobe_duration(rig.camera_dir() / "r.mkv")), 3.0, 0.1);
    EXPECT_EQ(rig.indexed(), 1u);
    const auto warnings = test::recorder_lines(log);
    ASSERT_EQ(warnings.size(), 1u) << testing::PrintToString(warnings);
    EXPECT_TRUE(warnings[0].starts_with("WARN remux failed (" + c.reason_start)) << warnings[0];
    EXPECT_TRUE(warnings[0].ends_with("); keeping the Matroska capture id=\"r\"")) << warnings[0];
  }
}

// Where the work area is another file system, the capture is copied, through
// a temporary name: a full disk leaves no half video behind and says so.
TEST(FinaliseDurability, CaptureIsCopiedAcrossFileSystems) {
  struct Case {
    std::string name;
    bool room;
    std::string outcome;
    std::vector<std::string> camera_files;
    std::vector<std::string> partial_files;
  };
  const Case cases[] = {
      {"room for the copy", true, "stored r.mkv", {".partial/", "r.json", "r.mkv"}, {}},
      // No "r.mkv" nor "r.mkv.tmp": the next start recovers the capture, which is whole.
      {"no room for the copy", false, "could not keep capture: No space left on device (os error 28)",
       {".partial/"}, {"r.json", "r.mkv"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecorderSettings settings = test::test_settings();
    settings.ffmpeg = test::fake_tool("ffmpeg-no-remux");
    RecorderRig rig(test::test_camera(), settings);
    const std::uint64_t capture = framlet::file_size(test::sample_capture());
    SmallDisk disk(rig.camera_dir(), (c.room ? pages(capture) + 8 : pages(capture) / 2) * kPage);
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.error();
    fs::create_directories(rig.partial());
    SmallDisk work_area(rig.partial(), 64 * kPage);
    if (!work_area.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << work_area.error();
    const Pending pending = rig.place_capture("r");

    const StopReply reply = finalise(rig, pending, false);
    EXPECT_EQ(reply ? "stored " + reply->file : reply.error().message(), c.outcome);
    EXPECT_EQ(listing(rig.camera_dir()), c.camera_files);
    EXPECT_EQ(listing(rig.partial()), c.partial_files);
    const fs::path whole = c.room ? rig.camera_dir() / "r.mkv" : rig.partial() / "r.mkv";
    EXPECT_TRUE(test::holds_sample_capture(whole)) << whole;
    EXPECT_EQ(rig.indexed(), c.room ? 1u : 0u);
  }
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
      // The capture's new name is flushed before it replaces an older one.
      {"capture kept", test::fake_tool("ffmpeg-no-remux"), false, {"", "r.mkv", "r.json.tmp", ""}},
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
