// Recovery at a camera task's start: unfinished captures are finalised, videos
// without sidecar adopted, temporary files cleaned, then the first status.
#include <chrono>

#include <gtest/gtest.h>

#include "recorder_fixture.hpp"

namespace framlet {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using test::listing;
using test::RecorderRig;

// A fixed modification time stamped on placed videos, so ended_at_ms can be checked exactly; it
// lies 100'000 ms (100 s) after the started_at_ms that place_capture writes (1'700'000'000'000).
constexpr std::uint64_t kMtimeMs = 1'700'000'100'000;

// The millisecond count is read as Unix time and turned into the filesystem clock with from_sys,
// so reading the mtime back as Unix milliseconds gives the same number.
void set_mtime_ms(const fs::path& path, std::uint64_t ms) {
  const std::chrono::sys_time<std::chrono::milliseconds> at{std::chrono::milliseconds(ms)};
  fs::last_write_time(path, fs::file_time_type::clock::from_sys(at));
}

// Drives recover_unfinished to its end on run_async's loop; the 0 it returns is never used.
void recover(RecorderRig& rig) {
  test::run_async([&]() -> Awaitable<int> {
    co_await recover_unfinished(rig.recorder());
    co_return 0;
  });
}

// Reads the finished sidecar from the camera directory, not from .partial. If it cannot be parsed,
// a failure naming the id is recorded and a default Recording comes back, so later checks fail
// instead of crashing.
Recording sidecar(const RecorderRig& rig, const std::string& id) {
  auto parsed = parse_recording(test::read_file(rig.camera_dir() / (id + ".json")));
  EXPECT_TRUE(parsed) << id;
  return parsed ? *parsed : Recording{};
}

// The mkv in .partial becomes r.mp4 with r.jpg and r.json beside it, and the work area is emptied.
// Only the session, metadata and start depend on whether the Pending was there.
TEST(Recovery, UnfinishedCaptureIsFinalisedAsRecovered) {
  struct Case {
    std::string name;
    bool with_pending;
  };
  for (const Case& c : {Case{"with its Pending", true}, Case{"without its Pending", false}}) {
    SCOPED_TRACE(c.name);
    // One capture per case, made before the rig, so each case compares only its own log lines.
    logging::testing::Capture log("framlet::recorder=info");
    RecorderRig rig;
    const Pending pending = rig.place_capture("r", std::nullopt, c.with_pending);
    set_mtime_ms(rig.partial() / "r.mkv", kMtimeMs);
    recover(rig);

    EXPECT_EQ(listing(rig.camera_dir()), (std::vector<std::string>{".partial/", "r.jpg", "r.json", "r.mp4"}));
    EXPECT_TRUE(listing(rig.partial()).empty());
    const Recording stored = sidecar(rig, "r");
    EXPECT_EQ(stored.end_reason, EndReason::Recovered);
    EXPECT_EQ(stored.ended_at_ms, kMtimeMs);
    // The sample is 3 s of 15 fps video; a 100 ms margin allows for the duration the remux and
    // probe report.
    EXPECT_NEAR(static_cast<double>(stored.duration_ms), 3'000, 100);
    EXPECT_EQ(stored.thumbnail, "r.jpg");
    if (c.with_pending) {
      EXPECT_EQ(stored.session_id, pending.session_id);
      EXPECT_EQ(stored.metadata, pending.metadata);
      EXPECT_EQ(stored.started_at_ms, pending.started_at_ms);
    } else {
      // Made up from the file: no session or metadata, started at its mtime.
      EXPECT_EQ(stored.session_id, std::nullopt);
      EXPECT_EQ(stored.metadata, std::nullopt);
      // Here the start is the mtime itself, while an adopted orphan below starts at mtime minus
      // its duration.
      EXPECT_EQ(stored.started_at_ms, kMtimeMs);
    }

    const auto events = rig.take_events();
    EXPECT_EQ(test::event_names(events),
              (std::vector<std::string>{"Finalized(r)", "SweepRequested", "Status(idle)"}));
    ASSERT_EQ(events.size(), 3u);
    // The idle status already counts the recording just indexed, and the watch cell holds that
    // same status.
    EXPECT_EQ(events[2].get<CameraEvent::Status>()->status.recordings_stored, 1u);
    EXPECT_EQ(rig.rig.status.get(), events[2].get<CameraEvent::Status>()->status);
    // Only its own line: the "recording finalised" line belongs to stops.
    EXPECT_EQ(test::recorder_lines(log),
              std::vector<std::string>{"INFO recovering an unfinished recording camera=cam id=r"});
    EXPECT_EQ(rig.recorder().last_error, std::nullopt);
  }
}

// The capture is only the first 1024 bytes of the sample, so it holds no video. It is deleted, not
// indexed, and warned about. No error tail exists here, so nothing follows the colon but the
// separating space.
TEST(Recovery, EmptyCaptureIsDroppedWithAWarning) {
  logging::testing::Capture log("framlet::recorder=warn");
  RecorderRig rig;
  rig.place_capture("r", 1024);
  recover(rig);
  EXPECT_EQ(test::recorder_lines(log),
            std::vector<std::string>{"WARN could not recover: the recording has no video in it:  camera=cam id=r"});
  EXPECT_TRUE(listing(rig.partial()).empty());
  // Only the empty .partial directory is left: neither the video nor a sidecar is written.
  EXPECT_EQ(listing(rig.camera_dir()), std::vector<std::string>{".partial/"});
  EXPECT_EQ(test::event_names(rig.take_events()), std::vector<std::string>{"Status(idle)"});
}

// The Pending names a recording id with "../" and another camera. Recovery still files the video
// under the name "r" and camera "cam" in cam/, and the root holds nothing else. The session and
// start from the Pending are still used.
TEST(Recovery, PendingThatNamesAnotherRecordingCannotMoveTheVideo) {
  RecorderRig rig;
  rig.place_capture("r", std::nullopt, false);
  const Pending foreign{
      .recording_id = "../escaped", .camera = "other", .session_id = "s", .metadata = std::nullopt, .started_at_ms = 5};
  ASSERT_TRUE(write_sidecar(rig.partial() / "r.json", foreign));
  recover(rig);
  EXPECT_EQ(listing(rig.dir.path()), std::vector<std::string>{"cam/"});
  EXPECT_EQ(listing(rig.camera_dir()), (std::vector<std::string>{".partial/", "r.jpg", "r.json", "r.mp4"}));
  const Recording stored = sidecar(rig, "r");
  EXPECT_EQ(stored.camera, "cam");
  EXPECT_EQ(stored.recording_id, "r");
  EXPECT_EQ(stored.session_id, "s");  // what the sidecar says of the recording itself is kept
  EXPECT_EQ(stored.started_at_ms, 5u);
}

// Videos in the camera directory without a sidecar get one. Each case changes one default: the
// extension, whether a Pending exists, the ffprobe program, whether thumbnails are made, and an
// existing r.jpg.
TEST(Recovery, OrphanVideosAreAdopted) {
  struct Case {
    std::string name{};
    std::string file{};
    bool with_pending = false;
    std::string ffprobe = "ffprobe";
    bool thumbnails = true;
    std::optional<std::string> existing_jpg{};
    std::uint64_t duration_ms = 3'000;
    bool new_thumbnail = true;
  };
  const Case cases[] = {
      {.name = "mp4 with its Pending", .file = "r.mp4", .with_pending = true},
      {.name = "mkv without Pending", .file = "r.mkv"},
      {.name = "existing thumbnail kept without thumbnails",
       .file = "r.mp4",
       .thumbnails = false,
       .existing_jpg = "old",
       .new_thumbnail = false},
      {.name = "empty thumbnail cut anew", .file = "r.mp4", .existing_jpg = ""},
      {.name = "probe cannot run", .file = "r.mp4", .ffprobe = "/nonexistent/ffprobe", .duration_ms = 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logging::testing::Capture log("framlet::recorder=info");
    RecorderSettings settings = test::test_settings();
    settings.ffprobe = c.ffprobe;
    settings.thumbnails = c.thumbnails;
    RecorderRig rig(test::test_camera(), settings);
    const fs::path video = rig.camera_dir() / c.file;
    fs::copy_file(test::sample_capture(), video);
    set_mtime_ms(video, kMtimeMs);
    const Pending pending{.recording_id = "r",
                          .camera = "cam",
                          .session_id = "s",
                          .metadata = nlohmann::json{{"a", 1}},
                          .started_at_ms = 1'600'000'000'000};
    if (c.with_pending) {
      ASSERT_TRUE(write_sidecar(rig.partial() / "r.json", pending));
    }
    if (c.existing_jpg) test::write_file(rig.camera_dir() / "r.jpg", *c.existing_jpg);
    recover(rig);

    const Recording stored = sidecar(rig, "r");
    // The file keeps its own extension and its bytes stay those of the sample: an orphan mkv is
    // not turned into mp4.
    EXPECT_EQ(stored.file, c.file);
    EXPECT_EQ(stored.end_reason, EndReason::Recovered);
    EXPECT_EQ(stored.ended_at_ms, kMtimeMs);
    EXPECT_EQ(stored.duration_ms, c.duration_ms);
    EXPECT_EQ(stored.bytes, framlet::file_size(test::sample_capture()));
    EXPECT_EQ(stored.thumbnail, "r.jpg");
    if (c.new_thumbnail) {
      EXPECT_GT(framlet::file_size(rig.camera_dir() / "r.jpg"), 0u);
    } else {
      EXPECT_EQ(test::read_file(rig.camera_dir() / "r.jpg"), *c.existing_jpg);
    }
    if (c.with_pending) {
      EXPECT_EQ(stored.started_at_ms, pending.started_at_ms);
      EXPECT_EQ(stored.session_id, pending.session_id);
      EXPECT_EQ(stored.metadata, pending.metadata);
    } else {
      // Without a Pending, the start is worked back from the mtime, e.g. 1'700'000'100'000 − 3'000
      // = 1'700'000'097'000. In the probe case the duration is 0, so the start equals the mtime.
      EXPECT_EQ(stored.started_at_ms, kMtimeMs - c.duration_ms);
      EXPECT_EQ(stored.session_id, std::nullopt);
    }
    EXPECT_TRUE(listing(rig.partial()).empty());  // the Pending is gone
    EXPECT_EQ(test::event_names(rig.take_events()),
              (std::vector<std::string>{"Finalized(r)", "SweepRequested", "Status(idle)"}));
    // Only INFO lines are compared, so a case may also log warnings without failing.
    EXPECT_EQ(test::starting_with(test::recorder_lines(log), "INFO"),
              std::vector<std::string>{"INFO adopting a finished video that has no sidecar camera=cam id=r"});
  }
}

// The fake ffprobe gives no usable duration for a text file named .mp4. The file is deleted, the
// warning carries its full path, and the id is the file's stem, "notes".
TEST(Recovery, VideoWithoutDurationIsDeleted) {
  logging::testing::Capture log("framlet::recorder=warn");
  RecorderSettings settings = test::test_settings();
  settings.ffprobe = test::fake_tool("ffprobe-na");
  RecorderRig rig(test::test_camera(), settings);
  test::write_file(rig.camera_dir() / "notes.mp4", "not a video");
  recover(rig);
  EXPECT_EQ(listing(rig.camera_dir()), std::vector<std::string>{".partial/"});
  EXPECT_EQ(test::recorder_lines(log),
            std::vector<std::string>{"WARN could not recover: the recording has no video in it: " +
                                     path_text(rig.camera_dir() / "notes.mp4") + " camera=cam id=notes"});
  EXPECT_EQ(test::event_names(rig.take_events()), std::vector<std::string>{"Status(idle)"});
}

TEST(Recovery, AdoptionWhoseSidecarCannotBeWrittenLeavesTheVideo) {
  logging::testing::Capture log("framlet::recorder=warn");
  RecorderRig rig;
  fs::copy_file(test::sample_capture(), rig.camera_dir() / "r.mp4");
  // A directory where r.json should go makes the sidecar write fail with EISDIR.
  fs::create_directory(rig.camera_dir() / "r.json");
  recover(rig);
  EXPECT_EQ(test::recorder_lines(log),
            std::vector<std::string>{
                "WARN could not recover: could not write sidecar: Is a directory (os error 21) camera=cam id=r"});
  // After the failed write, the video and its new thumbnail stay in place, but nothing is indexed
  // and no Finalized event is sent.
  EXPECT_EQ(listing(rig.camera_dir()), (std::vector<std::string>{".partial/", "r.jpg", "r.json/", "r.mp4"}));
  EXPECT_EQ(rig.indexed(), 0u);
  EXPECT_EQ(test::event_names(rig.take_events()), std::vector<std::string>{"Status(idle)"});
}

// Leftover .tmp files in both directories, and a Pending with no video, are all removed before the
// single idle status.
TEST(Recovery, StaleTemporaryFilesAreGoneBeforeTheFirstStatus) {
  RecorderRig rig;
  test::write_file(rig.camera_dir() / "x.json.tmp", "{");
  test::write_file(rig.camera_dir() / "y.mp4.tmp", "");
  test::write_file(rig.partial() / "y.json", "{}");
  test::write_file(rig.partial() / "z.json.tmp", "");
  recover(rig);
  EXPECT_EQ(listing(rig.camera_dir()), std::vector<std::string>{".partial/"});
  EXPECT_TRUE(listing(rig.partial()).empty());
  EXPECT_EQ(test::event_names(rig.take_events()), std::vector<std::string>{"Status(idle)"});
}

// Two unfinished captures and one orphan: the captures are handled first, each Finalized followed
// by its own SweepRequested, and one idle status comes at the end counting all three.
TEST(Recovery, CapturesThenOrphansThenOneStatus) {
  logging::testing::Capture log("framlet::recorder=info");
  RecorderRig rig;
  rig.place_capture("a");
  rig.place_capture("b");
  fs::copy_file(test::sample_capture(), rig.camera_dir() / "c.mp4");
  recover(rig);

  const auto lines = test::recorder_lines(log);
  ASSERT_EQ(lines.size(), 3u);
  // Captures come in the directory's listing order.
  const std::string first = lines[0].ends_with("id=a") ? "a" : "b";
  const std::string second = first == "a" ? "b" : "a";
  EXPECT_EQ(lines, (std::vector<std::string>{"INFO recovering an unfinished recording camera=cam id=" + first,
                                             "INFO recovering an unfinished recording camera=cam id=" + second,
                                             "INFO adopting a finished video that has no sidecar camera=cam id=c"}));
  const auto events = rig.take_events();
  EXPECT_EQ(test::event_names(events),
            (std::vector<std::string>{"Finalized(" + first + ")", "SweepRequested", "Finalized(" + second + ")",
                                      "SweepRequested", "Finalized(c)", "SweepRequested", "Status(idle)"}));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().get<CameraEvent::Status>()->status.recordings_stored, 3u);
}

}  // namespace
}  // namespace framlet
