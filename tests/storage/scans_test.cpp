/*
 * Tests the scans over a camera directory and its ".partial" work area. scan_partial turns each
 * capture with a valid id into a PartialCapture, load_pending reads a sidecar there, orphan_videos
 * lists videos that have no sidecar, and clean_temp_files removes leftovers. Each test builds
 * entries in a fresh temporary directory and opens a Store over it through load_index with the
 * single camera "main". It then compares results, the entries left behind and the WARN lines
 * captured from the log. The tests expect only plain entries in the real directories to count:
 * links that replace a directory, or that lead to files elsewhere, are ignored.
 */
#include "storage/scans.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "../support/support.hpp"
#include "helpers.hpp"

namespace framlet {
namespace {

namespace fs = std::filesystem;
using test::make_pending;

// Sets both times on the entry itself rather than on a link's target, which fixes the capture time
// scan_partial falls back to. Example: 1'700'000'000 s plus 250'000'000 ns is expected back as
// started_at_ms 1'700'000'000'250. A failing ASSERT returns only from this helper.
void set_mtime_nofollow(const fs::path& path, time_t seconds, long nanoseconds) {
  const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}


// Names of the entries left in a directory, sorted.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  // The listing includes dot-names such as ".partial" but never "." or "..". Sorting makes the
  // comparison independent of directory order.
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class WorkArea : public ::testing::Test {
 protected:
  Store open() {
    // On failure the test is marked failed but goes on with an empty Store at the same root, so
    // later checks still run.
    auto store = load_index(tmp_.path(), {{"main"}});
    EXPECT_TRUE(store.has_value());
    return store ? std::move(*store) : Store(tmp_.path());
  }
  fs::path cam() const { return tmp_ / "main"; }
  fs::path work() const { return tmp_ / "main" / ".partial"; }

  test::TempDir tmp_;
};

TEST_F(WorkArea, ScanPartialTakesSidecarsOrFallsBackToTheCapture) {
  Store store = open();
  // The camera in a sidecar is kept even when it differs from the directory's camera.
  Pending a1 = make_pending("a1", "other-camera", 123);  // taken as it is, not compared
  a1.session_id = "s";
  a1.metadata = nlohmann::json{{"k", 1}};
  test::write_file(work() / "a1.mkv", "mkv");
  test::write_file(work() / "a1.json", sidecar_text(a1));
  test::write_file(work() / "b2.mkv", "mkv");
  // With no sidecar, the start time comes from the capture's modification time in milliseconds.
  set_mtime_nofollow(work() / "b2.mkv", 1'700'000'000, 250'000'000);
  test::write_file(work() / "d4.mkv", "mkv");
  set_mtime_nofollow(work() / "d4.mkv", 1'600'000'000, 0);
  // An unreadable sidecar falls back to the capture's time, the same as a missing one.
  test::write_file(work() / "d4.json", "{not json");
  test::write_file(work() / "e5.mkv", "mkv");
  set_mtime_nofollow(work() / "e5.mkv", -10, 0);  // before the epoch: no time, so 0
  fs::create_directory(work() / "f6.mkv");  // any kind of entry counts
  set_mtime_nofollow(work() / "f6.mkv", 42, 0);
  // Passed over: no capture, an invalid id, other extensions.
  test::write_file(work() / "c3.json", sidecar_text(make_pending("c3", "main", 1)));
  // These are skipped: names whose id is invalid, extensions in other case, and ".tmp" names.
  test::write_file(work() / "..x.mkv", "mkv");
  test::write_file(work() / "-x.mkv", "mkv");
  test::write_file(work() / "notes.txt", "notes");
  test::write_file(work() / "X.MKV", "mkv");
  test::write_file(work() / "g7.mkv.tmp", "mkv");

  std::vector<PartialCapture> found = scan_partial(store, "main");
  // The scan's order follows the directory listing, so both sides are sorted by capture path
  // before comparing.
  std::sort(found.begin(), found.end(),
            [](const auto& a, const auto& b) { return a.files.capture < b.files.capture; });
  const auto files = [&](std::string_view id) { return recording_files(store.root(), "main", id); };
  const std::vector<PartialCapture> expected = {
      {a1, files("a1")},
      {make_pending("b2", "main", 1'700'000'000'250), files("b2")},
      {make_pending("d4", "main", 1'600'000'000'000), files("d4")},
      {make_pending("e5", "main", 0), files("e5")},
      {make_pending("f6", "main", 42'000), files("f6")},
  };
  EXPECT_EQ(found, expected);
  for (const PartialCapture& c : found) EXPECT_EQ(c.files.capture.parent_path(), work()) << c.files.capture;

  // load_pending reads a work-area sidecar even when it has no capture (c3). It gives nullopt for
  // text that does not parse (d4), for a missing sidecar (b2) and for an unknown camera.
  EXPECT_EQ(load_pending(store, "main", "a1"), a1);
  EXPECT_EQ(load_pending(store, "main", "c3"), make_pending("c3", "main", 1));
  EXPECT_EQ(load_pending(store, "main", "d4"), std::nullopt);
  EXPECT_EQ(load_pending(store, "main", "b2"), std::nullopt);
  EXPECT_EQ(load_pending(store, "nope", "a1"), std::nullopt);

  // The cleaning afterwards drops the stray sidecar and the temporary file only.
  logging::testing::Capture capture;
  clean_temp_files(store, "main");
  // Only c3.json, a sidecar without a capture, and g7.mkv.tmp are gone. Entries with invalid ids
  // and other names stay.
  EXPECT_EQ(entries(work()), (std::vector<std::string>{"-x.mkv", "..x.mkv", "X.MKV", "a1.json", "a1.mkv", "b2.mkv",
                                                       "d4.json", "d4.mkv", "e5.mkv", "f6.mkv", "notes.txt"}));
  EXPECT_TRUE(test::storage_warnings(capture).empty());
}

TEST_F(WorkArea, MissingWorkAreaGivesNothingAndNoLogLine) {
  Store store = open();
  // Removing the work area after open must make every scan come back empty and silent, just like a
  // camera that was never configured.
  fs::remove_all(work());
  logging::testing::Capture capture;
  EXPECT_TRUE(scan_partial(store, "main").empty());
  EXPECT_TRUE(scan_partial(store, "unknown").empty());
  EXPECT_TRUE(orphan_videos(store, "unknown").empty());
  clean_temp_files(store, "main");
  clean_temp_files(store, "unknown");
  EXPECT_TRUE(capture.lines().empty());
}

TEST_F(WorkArea, OrphanVideos) {
  fs::create_directories(cam());
  // rec2 has a finished sidecar, so its video is not an orphan.
  test::write_recording_sidecar(cam() / "rec2.json", test::make_recording("rec2"));
  Store store = open();

  for (const char* name : {"rec1.mp4", "rec1.mkv", "rec2.mp4", "rec3.mp4", "rec4.MP4", "rec5.mp4.tmp", "-bad.mp4",
                           "a.b.mkv", "real-target", "rec9.mp4", "rec0.jpg"})
    test::write_file(cam() / name, "video");
  // rec3 has a capture in the work area, so its video is left for recovery rather than reported.
  test::write_file(work() / "rec3.mkv", "capture");            // recovery makes this one
  fs::create_directory(cam() / "rec6.mp4");                    // not a regular file
  fs::create_symlink(cam() / "real-target", cam() / "rec7.mp4");  // a link is never adopted
  fs::create_symlink(cam() / "gone", cam() / "rec8.mp4");
  // rec9's capture is a dangling link, so it counts as no capture and rec9.mp4 is reported.
  fs::create_symlink(work() / "gone", work() / "rec9.mkv");     // a capture that cannot be read is none

  // The list is compared whole, so order matters: here it is ascending by path, and one id may
  // appear with both extensions.
  const std::vector<OrphanVideo> expected = {
      {"a.b", cam() / "a.b.mkv"}, {"rec1", cam() / "rec1.mkv"}, {"rec1", cam() / "rec1.mp4"},
      {"rec9", cam() / "rec9.mp4"},
  };
  EXPECT_EQ(orphan_videos(store, "main"), expected);
}

TEST_F(WorkArea, CleanTempFiles) {
  Store store = open();
  // In the camera directory only names with something before ".tmp" go. A bare "tmp" and ".tmp"
  // stay.
  for (const char* name : {"x.json.tmp", "r.mp4.tmp", "z.tmp", "keep.json", "keep.mp4", "tmp", ".tmp"})
    test::write_file(cam() / name, "x");
  for (const char* name : {"y.json.tmp", "stray.json", "kept.json", "kept.mkv", "linked.json", ".json"})
    test::write_file(work() / name, "x");
  // linked.json is removed because its capture cannot be read, while the link itself stays.
  fs::create_symlink(work() / "gone", work() / "linked.mkv");  // capture unreadable: its sidecar goes
  // A directory named "d.tmp" is tried and fails with EISDIR. That failure gives the only WARN
  // line, and the cleaning goes on.
  fs::create_directories(cam() / "d.tmp" / "sub");           // cannot go: one WARN line
  test::write_file(cam() / "sub" / "deep.tmp", "x");          // subdirectories are not entered

  logging::testing::Capture capture;
  clean_temp_files(store, "main");

  EXPECT_EQ(entries(cam()), (std::vector<std::string>{".partial", ".tmp", "d.tmp", "keep.json", "keep.mp4", "sub", "tmp"}));
  EXPECT_EQ(entries(work()), (std::vector<std::string>{".json", "kept.json", "kept.mkv", "linked.mkv"}));
  EXPECT_TRUE(fs::exists(cam() / "sub" / "deep.tmp"));
  EXPECT_EQ(test::storage_warnings(capture),
            std::vector<std::string>{"could not delete " + (cam() / "d.tmp").string() + ": Is a directory (os error 21)"});
}

// A camera directory or work area replaced by a link while the service runs
// leads elsewhere: nothing there is scanned, adopted or removed. Links in a
// real work area to videos elsewhere are not captures of this service.
TEST_F(WorkArea, LinksAreNeverEnteredNorAdopted) {
  Store store = open();
  test::TempDir elsewhere;
  const std::vector<std::string> outside = {"a.json", "a.mkv", "b.mp4", "x.tmp", "y.json.tmp"};
  for (const std::string& name : outside) test::write_file(elsewhere / name, "outside");
  // Overwrites a.json with a valid pending sidecar, so load_pending would succeed if it followed
  // the link.
  test::write_file(elsewhere / "a.json", sidecar_text(make_pending("a", "main", 1)));
  const auto untouched = [&] {
    std::vector<std::string> sorted = outside;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(entries(elsewhere.path()), sorted);
  };

  struct Case {
    const char* name;
    fs::path replaced;  // becomes a link to `elsewhere`
  };
  // Each case swaps one real directory for a directory link to `elsewhere` and expects every scan
  // to find nothing and the cleaning to delete nothing there.
  for (const Case& c : {Case{"work area", work()}, Case{"camera directory", cam()}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(c.replaced);
    fs::create_directories(c.replaced.parent_path());
    fs::create_directory_symlink(elsewhere.path(), c.replaced);
    EXPECT_TRUE(scan_partial(store, "main").empty());
    EXPECT_EQ(load_pending(store, "main", "a"), std::nullopt);
    EXPECT_TRUE(orphan_videos(store, "main").empty());
    clean_temp_files(store, "main");
    untouched();
    // Removes only the link, then recreates the real work area (and the camera directory as its
    // parent) for the next case.
    fs::remove(c.replaced);
    fs::create_directories(work());
  }

  // In the real work area: a capture and a video that are links to videos elsewhere.
  fs::create_symlink(elsewhere / "a.mkv", work() / "l1.mkv");
  // A sidecar next to a linked capture does not make the link a capture.
  test::write_file(work() / "l1.json", sidecar_text(make_pending("l1", "main", 1)));
  fs::create_symlink(elsewhere / "b.mp4", cam() / "l2.mp4");
  EXPECT_TRUE(scan_partial(store, "main").empty());
  EXPECT_TRUE(orphan_videos(store, "main").empty());
  untouched();
}

}  // namespace
}  // namespace framlet
