// Finalisation of a capture into a stored recording, with the real FFmpeg and
// FFprobe on a real capture file, and fake tools for the failure roads.
#include <cstdlib>
#include <functional>

#include <gtest/gtest.h>

#include "recorder_fixture.hpp"

namespace framlet {
namespace {

using test::listing;
using test::RecorderRig;
namespace fs = std::filesystem;

// Builds the EndedCapture from the rig's recording files for the pending id and runs
// finalise_recording with the recorder's own settings and store. The reason defaults to Stopped,
// and ended_at_ms is the end time a wall-clock duration is measured against.
StopReply finalise(RecorderRig& rig, const Pending& pending, bool want_thumbnail, std::uint64_t ended_at_ms,
                   EndReason reason = EndReason::Stopped) {
  Recorder& r = rig.recorder();
  EndedCapture ended{.files = recording_files(rig.dir.path(), rig.camera(), pending.recording_id),
                     .pending = pending,
                     .ended_at_ms = ended_at_ms,
                     .reason = reason,
                     .want_thumbnail = want_thumbnail};
  // The lambda captures `ended` and `r` by reference; run_async hands back the finished reply, so
  // both outlive the run.
  return test::run_async([&] { return finalise_recording(ended, r.settings, r.store); });
}

std::string show(const StopReply& reply) {
  if (!reply) return std::string("error ") + std::string(reply.error().code()) + ": " + reply.error().message();
  return "stored " + reply->file + (reply->thumbnail ? " + " + *reply->thumbnail : "");
}

// Every outcome of the finalisation with the files it leaves behind.
TEST(FinaliseRecording, FileTable) {
  // ffmpeg and ffprobe default to the real tools. capture_bytes is handed to place_capture, and
  // the loop also treats an explicit 0 as "delete the capture". obstacle runs on the camera
  // directory after the capture is placed. The two lists are the expected directory listings, with
  // directories marked by a trailing "/".
  struct Case {
    std::string name{};
    std::string ffmpeg = "ffmpeg";
    std::string ffprobe = "ffprobe";
    std::optional<std::uint64_t> capture_bytes{};
    std::function<void(const fs::path& camera_dir)> obstacle{};
    std::string outcome{};
    std::vector<std::string> camera_files{};
    std::vector<std::string> partial_files{};
  };
  // Leaves a stale "old" r.jpg so the 1024-byte case can check that a failed finalisation does not
  // touch an existing thumbnail.
  const auto old_thumbnail = [](const fs::path& dir) { test::write_file(dir / "r.jpg", "old"); };
  // Returns an obstacle that makes a directory under the given name, so writing or copying to that
  // name fails with "Is a directory".
  const auto directory = [](std::string name) {
    return [name](const fs::path& dir) { fs::create_directory(dir / name); };
  };
  // The hard-link cases put the capture under r.mkv or r.mkv.tmp before the run, yet still end
  // with one r.mkv and an empty .partial. A directory holding a file at r.mp4 blocks the rename of
  // the remux output, so the capture is kept instead. Every error case leaves no sidecar in the
  // camera directory. The two io-error cases leave r.json and r.mkv in .partial.
  const Case cases[] = {
      {.name = "good remux",
       .outcome = "stored r.mp4 + r.jpg",
       .camera_files = {".partial/", "r.jpg", "r.json", "r.mp4"}},
      {.name = "remux fails",
       .ffmpeg = test::fake_tool("ffmpeg-no-remux"),
       .outcome = "stored r.mkv + r.jpg",
       .camera_files = {".partial/", "r.jpg", "r.json", "r.mkv"}},
      {.name = "remux leaves an empty file",
       .ffmpeg = test::fake_tool("ffmpeg-empty-remux"),
       .outcome = "stored r.mkv + r.jpg",
       .camera_files = {".partial/", "r.jpg", "r.json", "r.mkv"}},
      // A stop that died after keeping the capture, then its recovery.
      {.name = "capture already kept under its final name",
       .ffmpeg = test::fake_tool("ffmpeg-no-remux"),
       .obstacle = [](const fs::path& dir) { fs::create_hard_link(dir / ".partial" / "r.mkv", dir / "r.mkv"); },
       .outcome = "stored r.mkv + r.jpg",
       .camera_files = {".partial/", "r.jpg", "r.json", "r.mkv"}},
      {.name = "temporary left by an interrupted keep",
       .ffmpeg = test::fake_tool("ffmpeg-no-remux"),
       .obstacle = [](const fs::path& dir) { fs::create_hard_link(dir / ".partial" / "r.mkv", dir / "r.mkv.tmp"); },
       .outcome = "stored r.mkv + r.jpg",
       .camera_files = {".partial/", "r.jpg", "r.json", "r.mkv"}},
      {.name = "remux output cannot be renamed",
       .obstacle = [](const fs::path& dir) { test::write_file(dir / "r.mp4" / "x", "in the way"); },
       .outcome = "stored r.mkv + r.jpg",
       .camera_files = {".partial/", "r.jpg", "r.json", "r.mkv", "r.mp4/"}},
      {.name = "1024 bytes are empty",
       .capture_bytes = 1024,
       .obstacle = old_thumbnail,
       .outcome = "error empty-recording: the recording has no video in it: ",
       .camera_files = {".partial/", "r.jpg"}},
      {.name = "no capture file at all",
       .capture_bytes = 0,
       .outcome = "error empty-recording: the recording has no video in it: ",
       .camera_files = {".partial/"}},
      {.name = "probe prints N/A",
       .ffprobe = test::fake_tool("ffprobe-na"),
       .obstacle = old_thumbnail,
       .outcome = "error empty-recording: the recording has no video in it: ",
       .camera_files = {".partial/", "r.jpg"}},
      {.name = "probe prints 0 after a failed remux",
       .ffmpeg = test::fake_tool("ffmpeg-no-remux"),
       .ffprobe = test::fake_tool("ffprobe-zero"),
       .outcome = "error empty-recording: the recording has no video in it: ",
       .camera_files = {".partial/"}},
      {.name = "capture cannot be copied",
       .ffmpeg = test::fake_tool("ffmpeg-no-remux"),
       .obstacle = directory("r.mkv"),
       .outcome = "error io-error: could not keep capture: Is a directory (os error 21)",
       .camera_files = {".partial/", "r.mkv/"},
       .partial_files = {"r.json", "r.mkv"}},
      {.name = "sidecar cannot be written",
       .obstacle = directory("r.json"),
       .outcome = "error io-error: could not write sidecar: Is a directory (os error 21)",
       .camera_files = {".partial/", "r.jpg", "r.json.tmp", "r.json/", "r.mp4"},
       .partial_files = {"r.json", "r.mkv"}},
  };
  // Each case gets its own rig, so the files and index from one case cannot leak into the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecorderSettings settings = test::test_settings();
    settings.ffmpeg = c.ffmpeg;
    settings.ffprobe = c.ffprobe;
    RecorderRig rig(test::test_camera(), settings);
    // The capture is placed as .partial/r.mkv, and the next line's removal relies on that name.
    const Pending pending = rig.place_capture("r", c.capture_bytes);
    // The comparison holds only for an explicit 0, since an empty optional never equals 0.
    // Deleting the placed file gives the "no capture file at all" case.
    if (c.capture_bytes == 0u) fs::remove(rig.partial() / "r.mkv");
    // The obstacle runs after the capture is placed because the hard-link obstacles need
    // .partial/r.mkv to exist.
    if (c.obstacle) c.obstacle(rig.camera_dir());

    // A thumbnail is asked for, and the end is 3 100 ms after the start.
    const StopReply reply = finalise(rig, pending, true, pending.started_at_ms + 3'100);
    EXPECT_EQ(show(reply), c.outcome);
    EXPECT_EQ(listing(rig.camera_dir()), c.camera_files);
    EXPECT_EQ(listing(rig.partial()), c.partial_files);
    // Only the 1024-byte case has both an obstacle and that size, so this checks the old thumbnail
    // there and not in the "probe prints N/A" case.
    if (c.obstacle && c.capture_bytes == 1024u) {
      EXPECT_EQ(test::read_file(rig.camera_dir() / "r.jpg"), "old");
    }
    // A success indexes exactly one recording in the store, and any error indexes none.
    EXPECT_EQ(rig.indexed(), reply ? 1u : 0u);
    // A kept capture is the whole capture.
    if (reply && reply->file == "r.mkv" && !c.capture_bytes) {
      EXPECT_TRUE(test::holds_sample_capture(rig.camera_dir() / "r.mkv")) << rig.camera_dir() / "r.mkv";
    }
  }
}

// The id "r.1" has a dot in it, and the reason MaxDuration must come through to the reply
// unchanged.
TEST(FinaliseRecording, StoredRecordCarriesThePendingAndTheMeasurements) {
  RecorderRig rig;
  const Pending pending = rig.place_capture("r.1");
  const StopReply reply = finalise(rig, pending, true, pending.started_at_ms + 3'456, EndReason::MaxDuration);
  ASSERT_TRUE(reply) << reply.error().message();
  const fs::path mp4 = rig.camera_dir() / "r.1.mp4";
  EXPECT_EQ(reply->recording_id, "r.1");
  EXPECT_EQ(reply->camera, "cam");
  EXPECT_EQ(reply->session_id, pending.session_id);
  EXPECT_EQ(reply->metadata, pending.metadata);
  EXPECT_EQ(reply->started_at_ms, pending.started_at_ms);
  EXPECT_EQ(reply->ended_at_ms, pending.started_at_ms + 3'456);
  // The sample runs about 3 000 ms, while the wall span given is 3 456 ms, so a near match shows
  // the probe was used.
  EXPECT_NEAR(static_cast<double>(reply->duration_ms), 3'000, 100);  // probed, not the wall clock
  EXPECT_EQ(reply->bytes, framlet::file_size(mp4));
  EXPECT_EQ(reply->end_reason, EndReason::MaxDuration);
  EXPECT_EQ(reply->path, path_text(mp4));
  EXPECT_GT(framlet::file_size(rig.camera_dir() / "r.1.jpg"), 0u);
  // The sidecar on disk is what the store indexed.
  auto reread = parse_recording(test::read_file(rig.camera_dir() / "r.1.json"));
  ASSERT_TRUE(reread);
  Recording expected = *reply;
  expected.path.clear();
  EXPECT_EQ(*reread, expected);
}

// An MP4 that FFprobe rejects or finds no duration in never replaces the
// capture: the capture is kept and probed, and the WARN line says why.
TEST(FinaliseRecording, UnreadableMp4IsGivenUpForTheCapture) {
  // reason is the text inside the parentheses of the "WARN remux failed" line. more_warnings are
  // the lines expected after it. When probed is false, the duration must be the full 10 000 ms
  // wall span.
  struct Case {
    std::string name;
    std::string ffmpeg = "ffmpeg";
    std::string ffprobe = "ffprobe";
    std::string reason;  // inside the WARN line, with {mp4} and {mkv} for the videos' paths
    std::vector<std::string> more_warnings{};
    bool probed = true;  // false: the duration comes from the wall clock
  };
  // The failing tool is named by its full path in the expected messages, so that path is kept for
  // building them.
  const std::string fail = test::fake_tool("ffmpeg-fail");
  // In the third case ffprobe fails on the MP4 and again on the kept capture. That gives a second
  // WARN line, and the duration falls back to the wall clock.
  const Case cases[] = {
      {.name = "garbage",
       .ffmpeg = test::fake_tool("ffmpeg-garbage-remux"),
       .reason = "Some(\"the MP4 could not be read: ffprobe exited with exit status: 1: {mp4}: Invalid data found "
                 "when processing input\")"},
      {.name = "no duration",
       .ffprobe = test::fake_tool("ffprobe-na-mp4"),
       .reason = "Some(\"the MP4 could not be read: no duration\")"},
      {.name = "probe fails on both",
       .ffprobe = fail,
       .reason = "Some(\"the MP4 could not be read: " + fail + " exited with exit status: 1: last error line\")",
       .more_warnings = {"WARN could not probe {mkv}: " + fail + " exited with exit status: 1: last error line"},
       .probed = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logging::testing::Capture log("framlet::recorder=warn");
    RecorderSettings settings = test::test_settings();
    settings.ffmpeg = c.ffmpeg;
    settings.ffprobe = c.ffprobe;
    RecorderRig rig(test::test_camera(), settings);
    const Pending pending = rig.place_capture("r");
    // No thumbnail is asked for, so only the remux and probe paths write log lines.
    const StopReply reply = finalise(rig, pending, false, pending.started_at_ms + 10'000);
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->file, "r.mkv");
    // The size equals the sample capture's size, which shows r.mkv is the capture and not the
    // rejected MP4.
    EXPECT_EQ(reply->bytes, framlet::file_size(test::sample_capture()));
    if (c.probed) {
      EXPECT_NEAR(static_cast<double>(reply->duration_ms), 3'000, 100);
    } else {
      EXPECT_EQ(reply->duration_ms, 10'000u);
    }
    // No r.mp4 is left behind, and .partial is emptied even though the MP4 was given up.
    EXPECT_EQ(listing(rig.camera_dir()), (std::vector<std::string>{".partial/", "r.json", "r.mkv"}));
    EXPECT_EQ(listing(rig.partial()), std::vector<std::string>{});
    // Replaces the first "{mp4}" and the first "{mkv}" in a line with the full paths of r.mp4 and
    // r.mkv in the camera directory. Later repeats of a marker are left as they are.
    const auto paths = [&](std::string line) {
      for (const auto& [mark, file] : {std::pair{"{mp4}", "r.mp4"}, std::pair{"{mkv}", "r.mkv"}}) {
        if (const auto at = line.find(mark); at != std::string::npos)
          line.replace(at, std::string_view(mark).size(), path_text(rig.camera_dir() / file));
      }
      return line;
    };
    std::vector<std::string> expected{paths("WARN remux failed (" + c.reason + "); keeping the Matroska capture id=\"r\"")};
    for (const std::string& more : c.more_warnings) expected.push_back(paths(more));
    EXPECT_EQ(test::recorder_lines(log), expected);
  }
}

// The debug-level capture is filtered down to its WARN lines. The only one must quote the fake
// tool's path and its last stderr line inside Some(...).
TEST(FinaliseRecording, FailedRemuxKeepsTheCaptureAndSaysWhy) {
  logging::testing::Capture log("framlet::recorder=debug");
  RecorderSettings settings = test::test_settings();
  settings.ffmpeg = test::fake_tool("ffmpeg-no-remux");
  RecorderRig rig(test::test_camera(), settings);
  const Pending pending = rig.place_capture("r");
  const StopReply reply = finalise(rig, pending, false, pending.started_at_ms + 3'000);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->bytes, framlet::file_size(test::sample_capture()));
  EXPECT_TRUE(test::holds_sample_capture(rig.camera_dir() / "r.mkv")) << rig.camera_dir() / "r.mkv";
  EXPECT_EQ(test::starting_with(test::recorder_lines(log), "WARN"),
            std::vector<std::string>{"WARN remux failed (Some(\"" + settings.ffmpeg +
                                     " exited with exit status: 1: Invalid data found when processing input\")); "
                                     "keeping the Matroska capture id=\"r\""});
}

// A remux that writes an empty file gives no error text, so the reason shows as None.
TEST(FinaliseRecording, EmptyRemuxOutputIsReportedAsNone) {
  logging::testing::Capture log("framlet::recorder=warn");
  RecorderSettings settings = test::test_settings();
  settings.ffmpeg = test::fake_tool("ffmpeg-empty-remux");
  RecorderRig rig(test::test_camera(), settings);
  const Pending pending = rig.place_capture("r");
  ASSERT_TRUE(finalise(rig, pending, false, pending.started_at_ms));
  EXPECT_EQ(test::recorder_lines(log),
            std::vector<std::string>{"WARN remux failed (None); keeping the Matroska capture id=\"r\""});
}

// This is 1025 bytes, one over the table's 1024-byte empty case, so the remux is tried and logs
// its WARN. The N/A probe then still makes the finalisation fail.
TEST(FinaliseRecording, CaptureJustOverTheEmptyLimitGoesOnToTheRemux) {
  logging::testing::Capture log("framlet::recorder=debug");
  RecorderSettings settings = test::test_settings();
  settings.ffmpeg = test::fake_tool("ffmpeg-no-remux");
  settings.ffprobe = test::fake_tool("ffprobe-na");
  RecorderRig rig(test::test_camera(), settings);
  const Pending pending = rig.place_capture("r", 1025);
  const StopReply reply = finalise(rig, pending, false, pending.started_at_ms);
  ASSERT_FALSE(reply);
  EXPECT_EQ(test::starting_with(test::recorder_lines(log), "WARN remux failed").size(), 1u);
}

// FAKE_TOOL_LOG tells the logged fake ffmpeg where to record its arguments. It is unset before the
// first ASSERT so an early return cannot leave it set for later tests. With ffprobe missing, the
// duration is the 4 321 ms wall span.
TEST(FinaliseRecording, ProbeThatCannotRunFallsBackToTheWallClock) {
  logging::testing::Capture log("framlet::recorder=warn");
  test::TempDir logs;
  const fs::path args_log = logs / "args";
  ::setenv("FAKE_TOOL_LOG", args_log.c_str(), 1);
  RecorderSettings settings = test::test_settings();
  settings.ffmpeg = test::fake_tool("ffmpeg-logged");
  settings.ffprobe = "/nonexistent/ffprobe";
  RecorderRig rig(test::test_camera(), settings);
  const Pending pending = rig.place_capture("r");
  const StopReply reply = finalise(rig, pending, true, pending.started_at_ms + 4'321);
  ::unsetenv("FAKE_TOOL_LOG");
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->duration_ms, 4'321u);
  EXPECT_EQ(reply->thumbnail, "r.jpg");
  const std::string video = path_text(rig.camera_dir() / "r.mp4");
  EXPECT_EQ(test::recorder_lines(log),
            std::vector<std::string>{"WARN could not probe " + video +
                                     ": could not run /nonexistent/ffprobe: No such file or directory (os error 2)"});
  // The thumbnail of a recording of unknown length is cut at one second; the
  // video is handed over by its descriptor.
  EXPECT_NE(test::read_file(args_log).find("-ss 1.000 -i /proc/"), std::string::npos) << test::read_file(args_log);
}

// The end is 1 ms before the start; the wall-clock duration clamps to 0 instead of wrapping the
// unsigned difference.
TEST(FinaliseRecording, WallClockDurationNeverGoesNegative) {
  RecorderSettings settings = test::test_settings();
  settings.ffprobe = "/nonexistent/ffprobe";
  RecorderRig rig(test::test_camera(), settings);
  const Pending pending = rig.place_capture("r");
  const StopReply reply = finalise(rig, pending, false, pending.started_at_ms - 1);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->duration_ms, 0u);
}

// The fake ffmpeg runs but writes no JPEG, so the reply has no thumbnail and no r.jpg is left. The
// debug line shows None as the reason.
TEST(FinaliseRecording, ThumbnailThatWritesNothing) {
  logging::testing::Capture log("framlet::recorder=debug");
  RecorderSettings settings = test::test_settings();
  settings.ffmpeg = test::fake_tool("ffmpeg-no-thumbnail");
  RecorderRig rig(test::test_camera(), settings);
  const Pending pending = rig.place_capture("r");
  const StopReply reply = finalise(rig, pending, true, pending.started_at_ms);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->thumbnail, std::nullopt);
  EXPECT_FALSE(fs::exists(rig.camera_dir() / "r.jpg"));
  EXPECT_EQ(test::starting_with(test::recorder_lines(log), "DEBUG no thumbnail"),
            std::vector<std::string>{"DEBUG no thumbnail for " + path_text(rig.camera_dir() / "r.jpg") + ": None"});
}

// The log capture spans both rigs, so the second part expects two "no thumbnail" lines and checks
// the newer one.
TEST(FinaliseRecording, ThumbnailRunThatFailsIsNamedInTheDebugLine) {
  logging::testing::Capture log("framlet::recorder=debug");
  RecorderRig rig;
  const Pending pending = rig.place_capture("r");
  // A directory where the thumbnail should go: it cannot be made.
  const std::string jpg = path_text(rig.camera_dir() / "r.jpg");
  fs::create_directory(rig.camera_dir() / "r.jpg");
  ASSERT_TRUE(finalise(rig, pending, true, pending.started_at_ms));
  auto lines = test::starting_with(test::recorder_lines(log), "DEBUG no thumbnail");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "DEBUG no thumbnail for " + jpg + ": Some(\"could not create " + jpg +
                          ": Is a directory (os error 21)\")");
  // The directory is removed so the first rig's camera directory is left without an r.jpg.
  fs::remove(rig.camera_dir() / "r.jpg");

  // FFmpeg that fails: its last line, with the file's name in the store.
  RecorderSettings settings = test::test_settings();
  settings.ffmpeg = test::fake_tool("ffmpeg-fail");
  RecorderRig failing(test::test_camera(), settings);
  const Pending second = failing.place_capture("r");
  ASSERT_TRUE(finalise(failing, second, true, second.started_at_ms));
  lines = test::starting_with(test::recorder_lines(log), "DEBUG no thumbnail");
  ASSERT_EQ(lines.size(), 2u);
  // Only the prefix is compared, since the text after the tool's last error line is not pinned
  // down here.
  EXPECT_TRUE(lines[1].starts_with("DEBUG no thumbnail for " + path_text(failing.camera_dir() / "r.jpg") +
                                   ": Some(\"" + settings.ffmpeg + " exited with exit status: 1: last error line"))
      << lines[1];
}

// With no thumbnail wanted, an r.jpg already in place is neither overwritten nor reported as the
// recording's thumbnail.
TEST(FinaliseRecording, NoThumbnailWishLeavesAnExistingFileAlone) {
  RecorderRig rig;
  const Pending pending = rig.place_capture("r");
  test::write_file(rig.camera_dir() / "r.jpg", "someone else's");
  const StopReply reply = finalise(rig, pending, false, pending.started_at_ms);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->thumbnail, std::nullopt);
  EXPECT_EQ(test::read_file(rig.camera_dir() / "r.jpg"), "someone else's");
}

}  // namespace
}  // namespace framlet
