/*
 * Exercises the recording store: load_index building an index of sidecar files under a root with
 * one directory per camera and a ".partial" work area in each, then lookups, paged listing, save
 * and delete, eviction candidates, byte totals, SharedStore locking, and the change counters that
 * bring a disk measurement up to date. Each test makes a temporary root and writes sidecars
 * straight to disk or saves them through the store. It then loads or queries, and checks the
 * index, the captured storage warnings and the files left behind. The helpers below turn results
 * into id lists so that order is checked along with membership.
 */
#include "storage/store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../support/support.hpp"
#include "helpers.hpp"
#include "json/writer.hpp"
#include "storage/files.hpp"
#include "storage/scans.hpp"

namespace framlet {
namespace {

namespace fs = std::filesystem;
using test::make_recording;
using test::write_recording_sidecar;

// A fixed start time in milliseconds; test recordings are given starts at small offsets from it so
// their order is known.
constexpr std::uint64_t kT = 1'700'000'000'000;

// A failed load is reported as a test failure with its message, and an empty Store on the same
// root is returned so the test can go on rather than crash on the error.
Store load(const fs::path& root, const std::vector<std::string>& cameras) {
  auto store = load_index(root, cameras);
  EXPECT_TRUE(store.has_value()) << store.error().message();
  return store ? std::move(*store) : Store(root);
}

// Keeps the order given, so comparing against an expected list also checks the order a query
// returned.
std::vector<std::string> ids_of(const std::vector<Recording>& recordings) {
  std::vector<std::string> out;
  for (const Recording& r : recordings) out.push_back(r.recording_id);
  return out;
}

// Lists ids in the order the camera's map iterates them, which the tests expect to be byte order;
// an unknown camera gives an empty list.
std::vector<std::string> indexed_ids(const Store& store, std::string_view camera) {
  std::vector<std::string> out;
  const auto it = store.index().find(camera);
  if (it != store.index().end())
    for (const auto& [id, r] : it->second) out.push_back(id);
  return out;
}

// ---------------------------------------------------------------- load_index

TEST(LoadIndex, CreatesRootCameraDirectoriesAndWorkAreas) {
  test::TempDir tmp;
  // Two levels that do not exist yet, so load_index has to create the parents as well.
  const fs::path root = tmp / "not" / "yet";
  // With the umask cleared, the mode check below sees the mode load_index asks for rather than one
  // cut down by the process umask; it is restored straight after.
  const mode_t old_umask = ::umask(0);
  auto store = load_index(root, {{"main", "side"}});
  ::umask(old_umask);
  ASSERT_TRUE(store.has_value()) << store.error().message();

  for (const char* camera : {"main", "side"}) {
    const fs::path work = root / camera / ".partial";
    struct stat st {};
    ASSERT_EQ(::stat(work.c_str(), &st), 0) << work;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0777u) << work;
  }
  EXPECT_EQ(store->root(), root);
  // Every listed camera gets an entry, even with no recordings in it.
  ASSERT_EQ(store->index().size(), 2u);
  EXPECT_TRUE(store->index().at("main").empty());
}

TEST(LoadIndex, EmptyCameraListCreatesNothing) {
  test::TempDir tmp;
  auto store = load_index(tmp / "root", {});
  ASSERT_TRUE(store.has_value());
  EXPECT_TRUE(store->index().empty());
  // With no cameras nothing is made, not even the root.
  EXPECT_FALSE(fs::exists(tmp / "root"));
}

TEST(LoadIndex, StopsAtTheFirstCameraThatCannotBeCreated) {
  test::TempDir tmp;
  test::write_file(tmp / "file", "x");
  struct Case {
    const char* name;
    fs::path root;
    std::vector<std::string> cameras;
    std::string error;
  };
  // Tests run as root, whom permission bits do not stop: a regular file where
  // a directory must go is refused whoever asks.
  const std::vector<Case> cases = {
      {"root below a regular file", tmp / "file" / "store", {"main"}, "Not a directory (os error 20)"},
      {"camera directory is a regular file", tmp.path(), {"ok", "file", "after"}, "Not a directory (os error 20)"},
  };
  // Every case must fail with the operating system's message for the regular file in the way.
  for (const Case& c : cases) {
    auto store = load_index(c.root, c.cameras);
    ASSERT_FALSE(store.has_value()) << c.name;
    EXPECT_EQ(store.error().message(), c.error) << c.name;
  }
  // In the second case "ok" was created before "file" failed, and it stays; "after" is never
  // tried, so creation stops at the first failure and does not undo earlier cameras.
  EXPECT_TRUE(fs::is_directory(tmp / "ok" / ".partial"));
  EXPECT_FALSE(fs::exists(tmp / "after"));
}

// The root may be a link; a camera directory or a work area that is one is
// refused by name, and nothing is made where it leads.
TEST(LoadIndex, RefusesACameraDirectoryOrWorkAreaThatIsALink) {
  test::TempDir tmp;
  fs::create_directories(tmp / "real" / "main" / ".partial");
  fs::create_directories(tmp / "elsewhere");
  fs::create_directory_symlink(tmp / "real", tmp / "root-link");
  // A root reached through a link is accepted, and the new camera is made in the real directory
  // behind it.
  EXPECT_TRUE(load_index(tmp / "root-link", {{"main", "new"}}).has_value());
  EXPECT_TRUE(fs::is_directory(tmp / "real" / "new" / ".partial"));

  // One camera directory that is itself a link, and one camera whose work area is a link.
  fs::create_directory_symlink(tmp / "elsewhere", tmp / "real" / "linked");
  fs::create_directories(tmp / "real" / "cam2");
  fs::create_directory_symlink(tmp / "elsewhere", tmp / "real" / "cam2" / ".partial");
  struct Case {
    std::string camera;
    std::string error;
  };
  const Case cases[] = {
      {"linked", (tmp / "root-link" / "linked").string() + " is a symbolic link"},
      {"cam2", (tmp / "root-link" / "cam2" / ".partial").string() + " is a symbolic link"},
  };
  for (const Case& c : cases) {
    auto store = load_index(tmp / "root-link", {{"main", c.camera}});
    ASSERT_FALSE(store.has_value()) << c.camera;
    EXPECT_EQ(store.error().message(), c.error);
    // Both refusals carry ELOOP as their OS error.
    EXPECT_EQ(store.error().os_error(), ELOOP);
  }
  // Nothing was created through either link.
  EXPECT_TRUE(fs::is_empty(tmp / "elsewhere"));
}

TEST(LoadIndex, SkipsSidecarsThatDoNotReadOrCheckAndLeavesTheirFiles) {
  test::TempDir tmp;
  const fs::path cam = tmp / "main";
  const Recording good = make_recording("a1");
  // An id ending in a dot is still valid; it gives file names with two dots.
  Recording dotted = make_recording("a.");  // its video is "a..mp4"
  dotted.thumbnail = "a..jpg";

  // Copies a valid recording, spoils one field and serialises it, so each sidecar below is well
  // formed except in that field.
  auto with = [](Recording r, void (*change)(Recording&)) {
    change(r);
    return sidecar_text(r);
  };
  // b has an id with a path in it, c a hidden video name, d an empty thumbnail, e is not JSON, f
  // is cut short, g is an array rather than a record, h and j point the video outside the camera
  // directory, and i puts the thumbnail in a subdirectory.
  const std::map<std::string, std::string> files = {
      {"a1.json", sidecar_text(good)},
      {"a..json", sidecar_text(dotted)},
      {"b.json", with(make_recording("b"), [](Recording& r) { r.recording_id = "../x"; })},
      {"c.json", with(make_recording("c"), [](Recording& r) { r.file = ".hidden.mp4"; })},
      {"d.json", with(make_recording("d"), [](Recording& r) { r.thumbnail = ""; })},
      {"e.json", "this is not JSON"},
      {"f.json", sidecar_text(make_recording("f")).substr(0, 40)},
      {"g.json", R"(["g", "main", null, null, 1, 2, 3, "g.mp4", null, 4])"},
      {"h.json", with(make_recording("h"), [](Recording& r) { r.file = "../other/h.mp4"; })},
      {"i.json", with(make_recording("i"), [](Recording& r) { r.thumbnail = "sub/i.jpg"; })},
      {"j.json", with(make_recording("j"), [](Recording& r) { r.file = "/etc/passwd"; })},
      // Not sidecars by their names: never read, never logged.
      {".json", "junk"},
      {"x.json.tmp", "junk"},
      {"X.JSON", "junk"},
      {"notes", "junk"},
  };
  for (const auto& [name, content] : files) test::write_file(cam / name, content);
  // Only a1 gets a video; "a." is still indexed without one.
  test::write_file(cam / "a1.mp4", std::string(good.bytes, 'v'));

  logging::testing::Capture capture;
  Store store = load(tmp.path(), {"main"});

  // "a." sorts before "a1" because '.' is below '1' in byte order.
  EXPECT_EQ(indexed_ids(store, "main"), (std::vector<std::string>{"a.", "a1"}));
  EXPECT_EQ(store.index().at("main").at("a1").recording, good);
  std::vector<std::string> expected;
  for (const char* name : {"b", "c", "d", "e", "f", "g", "h", "i", "j"})
    expected.push_back("ignoring unreadable sidecar " + (cam / (std::string(name) + ".json")).string());
  // Each rejected sidecar yields exactly one warning naming its full path; names that do not end
  // exactly in ".json" yield none.
  EXPECT_EQ(test::sorted_storage_warnings(capture), expected);
  // Loading reads only: every file, rejected or not, still holds what was written.
  for (const auto& [name, content] : files) EXPECT_EQ(test::read_file(cam / name), content) << name;
}

TEST(LoadIndex, EntriesThatAreNotFilesAreReportedNotAwaited) {
  test::TempDir tmp;
  const fs::path cam = tmp / "main";
  // A directory named like a sidecar gets a different warning from the others, carrying the OS
  // error from the read.
  fs::create_directories(cam / "z.json");
  // Opening a FIFO for reading would wait for a writer; the load returning at all shows it is not
  // opened that way.
  ASSERT_EQ(::mkfifo((cam / "fifo.json").c_str(), 0644), 0);
  fs::create_symlink(cam / "gone.json.target", cam / "dangling.json");
  fs::create_symlink(cam / "real", cam / "l1.json");
  write_recording_sidecar(cam / "real", make_recording("l1"));

  logging::testing::Capture capture;
  Store store = load(tmp.path(), {"main"});

  // A link is never followed, whether it leads to a sidecar or nowhere.
  EXPECT_EQ(indexed_ids(store, "main"), std::vector<std::string>{});
  EXPECT_EQ(test::sorted_storage_warnings(capture),
            (std::vector<std::string>{
                "could not read " + (cam / "z.json").string() + ": Is a directory (os error 21)",
                "ignoring unreadable sidecar " + (cam / "dangling.json").string(),
                "ignoring unreadable sidecar " + (cam / "fifo.json").string(),
                "ignoring unreadable sidecar " + (cam / "l1.json").string(),
            }));
}

TEST(LoadIndex, IndexesOnlyTheCamerasGiven) {
  test::TempDir tmp;
  write_recording_sidecar(tmp / "main" / "r1.json", make_recording("r1"));
  write_recording_sidecar(tmp / "unlisted" / "u1.json", make_recording("u1", kT, "unlisted"));

  // A camera given twice is indexed once.
  Store store = load(tmp.path(), {"main", "main"});

  EXPECT_EQ(indexed_ids(store, "main"), std::vector<std::string>{"r1"});
  EXPECT_EQ(store.index().size(), 1u);
  EXPECT_FALSE(store.index_contains("unlisted", "u1"));
  // An unlisted directory is neither indexed nor given a work area.
  EXPECT_FALSE(fs::exists(tmp / "unlisted" / ".partial"));
}

// A sidecar is believed only as far as its directory, its name and the limits
// of a start bear it out; what it claims of the video's size is not believed.
TEST(LoadIndex, SidecarsThatClaimMoreThanTheirFilesAreNotIndexed) {
  test::TempDir tmp;
  const fs::path cam = tmp / "main";
  struct Case {
    const char* sidecar;  // its file name
    void (*change)(Recording&);
  };
  const Case refused[] = {
      {"c1.json", [](Recording& r) { r.camera = "kitchen"; }},
      {"c2.json", [](Recording& r) { r.camera = "a/b/c"; }},
      {"renamed.json", [](Recording&) {}},  // holds the record of "renamed-not"
      {"f1.json", [](Recording& r) { r.file = "other.mp4"; }},
      {"f2.json", [](Recording& r) { r.file = "f2.jpg"; }},
      {"t1.json", [](Recording& r) { r.thumbnail = "other.jpg"; }},
      {"t2.json", [](Recording& r) { r.thumbnail = "t2.mp4"; }},
      {"s1.json", [](Recording& r) { r.session_id = std::string(kMaxSessionIdBytes + 1, 's'); }},
      {"m1.json", [](Recording& r) { r.metadata = nlohmann::json{{"n", std::string(kMaxMetadataBytes, 'x')}}; }},
  };
  for (const Case& c : refused) {
    const std::string stem = fs::path(c.sidecar).stem().string();
    // The "renamed" sidecar holds a record whose id differs from its file name.
    Recording r = make_recording(stem == "renamed" ? "renamed-not" : stem);
    c.change(r);
    write_recording_sidecar(cam / c.sidecar, r);
  }
  // At the limits, and with a size claimed far beyond the file's.
  Recording kept = make_recording("k1");
  // The kept recording uses an .mkv video and sits exactly at both size limits.
  kept.file = "k1.mkv";
  kept.thumbnail = "k1.jpg";
  kept.session_id = std::string(kMaxSessionIdBytes, 's');
  // The compact text {"n":""} is 8 bytes, so a value of kMaxMetadataBytes - 8 characters makes the
  // whole metadata exactly kMaxMetadataBytes, as asserted next.
  kept.metadata = nlohmann::json{{"n", std::string(kMaxMetadataBytes - 8, 'x')}};
  ASSERT_EQ(write_json_compact(*kept.metadata).size(), kMaxMetadataBytes);
  // A size claim of the largest uint64 is ignored in favour of the 1234 bytes measured from
  // k1.mkv.
  kept.bytes = std::numeric_limits<std::uint64_t>::max();
  write_recording_sidecar(cam / "k1.json", kept);
  test::write_file(cam / "k1.mkv", std::string(1234, 'v'));
  // A sidecar whose video does not exist is indexed with a size of 0.
  write_recording_sidecar(cam / "novideo.json", make_recording("novideo"));

  logging::testing::Capture capture;
  Store store = load(tmp.path(), {"main"});

  EXPECT_EQ(indexed_ids(store, "main"), (std::vector<std::string>{"k1", "novideo"}));
  EXPECT_EQ(store.index().at("main").at("k1").recording.bytes, 1234u);
  EXPECT_EQ(store.index().at("main").at("novideo").recording.bytes, 0u);
  // The stored total is the sum of measured sizes, 1234 + 0.
  EXPECT_EQ(store.stored_bytes(), 1234u);
  std::vector<std::string> expected;
  for (const Case& c : refused) expected.push_back("ignoring unreadable sidecar " + (cam / c.sidecar).string());
  // The captured warnings are compared sorted, so the expected list is sorted too.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(test::sorted_storage_warnings(capture), expected);
}

// ---------------------------------------------------------------- lookups

TEST(StoreLookup, PathsAndContainsAndGet) {
  test::TempDir tmp;
  write_recording_sidecar(tmp / "main" / "a.b.json", make_recording("a.b"));
  Store store = load(tmp.path(), {"main", "side"});

  // Finished files live in the camera directory; the capture (.mkv) and the pending sidecar both
  // sit in the work area under the recording id.
  const RecordingFiles p = store.recording_files("main", "a.b");
  EXPECT_EQ(p.dir, tmp / "main");
  EXPECT_EQ(p.capture, tmp / "main" / ".partial" / "a.b.mkv");
  EXPECT_EQ(p.pending, tmp / "main" / ".partial" / "a.b.json");

  EXPECT_TRUE(store.index_contains("main", "a.b"));
  EXPECT_FALSE(store.index_contains("side", "a.b"));
  EXPECT_FALSE(store.index_contains("nope", "a.b"));

  // index_get returns a copy with the full video path filled in, while the entry kept in the index
  // holds an empty path.
  const auto got = store.index_get("main", "a.b");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->path, (tmp / "main" / "a.b.mp4").string());
  EXPECT_EQ(store.index().at("main").at("a.b").recording.path, "");  // the index keeps it empty
  // Lookup is by the exact id: "a" does not match "a.b".
  EXPECT_EQ(store.index_get("main", "a"), std::nullopt);
  EXPECT_EQ(store.index_get("nope", "a.b"), std::nullopt);

  EXPECT_EQ(store.recording_count("main"), 1u);
  EXPECT_EQ(store.recording_count("side"), 0u);
  // An unknown camera counts 0 rather than failing.
  EXPECT_EQ(store.recording_count("nope"), 0u);
}

TEST(WithPath, RootCameraAndFileAsLossyText) {
  Recording r = make_recording("a1", kT, "cam");
  r.file = "a1.mkv";
  // The trailing slash of the root is not doubled in the joined path.
  EXPECT_EQ(with_path("/s/", r).path, "/s/cam/a1.mkv");
  EXPECT_EQ(with_path("rel", r).path, "rel/cam/a1.mkv");
  // A byte that is not valid UTF-8 becomes the three-byte encoding of U+FFFD in the path text.
  EXPECT_EQ(with_path("/s\xff", r).path, "/s\xEF\xBF\xBD/cam/a1.mkv");
  // Fields other than the path are carried over unchanged.
  EXPECT_EQ(with_path("/s", r).recording_id, "a1");
}

// ---------------------------------------------------------------- index_list

class IndexList : public ::testing::Test {
 protected:
  // The sidecars go straight to disk and the store reads them back: hundreds
  // of flushed saves would only slow the test down.
  void add(const Recording& r) { write_recording_sidecar(tmp_ / "main" / (r.recording_id + ".json"), r); }
  // Replaces the empty store with one read from disk, so it must run after every add.
  void load_all() { store_ = load(tmp_.path(), {"main"}); }

  // Declared before store_ so it is constructed first; store_ is initialised from its path.
  test::TempDir tmp_;
  Store store_{tmp_.path()};
};

TEST_F(IndexList, LimitsAndTotals) {
  // Zero-padded ids keep byte order equal to numeric order, and each start is one millisecond
  // later than the one before, so r599 is the newest.
  for (int i = 0; i < 600; ++i) add(make_recording(fmt::format("r{:03}", i), kT + static_cast<std::uint64_t>(i)));
  load_all();
  ASSERT_EQ(store_.recording_count("main"), 600u);
  struct Case {
    std::optional<std::uint64_t> limit;
    std::size_t shown;
  };
  // No limit gives 50, a limit of 0 is raised to 1, and anything above 500 is capped at 500; total
  // always counts every match regardless of the limit.
  for (const Case& c : std::vector<Case>{{std::nullopt, 50}, {0, 1}, {1, 1}, {499, 499}, {500, 500}, {1000, 500}}) {
    const RecordingPage page = store_.index_list("main", std::nullopt, std::nullopt, std::nullopt, c.limit);
    EXPECT_EQ(page.recordings.size(), c.shown) << c.limit.value_or(-1);
    EXPECT_EQ(page.total, 600u);
    ASSERT_FALSE(page.recordings.empty());
    EXPECT_EQ(page.recordings.front().recording_id, "r599");
    // Listed recordings carry their full path, as with index_get.
    EXPECT_EQ(page.recordings.front().path, (tmp_ / "main" / "r599.mp4").string());
  }
  // since is inclusive: kT + 595 through kT + 599 gives five, newest first, and total counts only
  // those matches.
  const RecordingPage few = store_.index_list("main", std::nullopt, kT + 595, std::nullopt, std::nullopt);
  EXPECT_EQ(ids_of(few.recordings), (std::vector<std::string>{"r599", "r598", "r597", "r596", "r595"}));
  EXPECT_EQ(few.total, 5u);
}

TEST_F(IndexList, FiltersAndOrder) {
  auto rec = [](std::string id, std::uint64_t start, std::optional<std::string> session) {
    Recording r = make_recording(std::move(id), start);
    r.session_id = std::move(session);
    return r;
  };
  add(rec("a", kT, "s1"));
  add(rec("b", kT, "s1"));
  add(rec("ab", kT, "s2"));
  add(rec("old", kT - 10, std::nullopt));
  add(rec("new", kT + 10, "S1"));
  // "new" and "Z" share a start; "new" comes first because 'n' is above 'Z' in byte order.
  add(rec("Z", kT + 10, std::nullopt));  // upper case sorts before lower case in byte order
  load_all();

  struct Case {
    const char* name;
    std::optional<std::string_view> session;
    std::optional<std::uint64_t> since, until;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"all, newest first, equal starts by id descending", {}, {}, {}, {"new", "Z", "b", "ab", "a", "old"}},
      {"session equal byte for byte", "s1", {}, {}, {"b", "a"}},
      {"session never matches a recording without one", "", {}, {}, {}},
      {"both bounds inclusive", {}, kT, kT, {"b", "ab", "a"}},
      {"since only", {}, kT + 1, {}, {"new", "Z"}},
      {"until only", {}, {}, kT - 1, {"old"}},
      {"since after until matches nothing", {}, kT + 1, kT, {}},
      {"every filter at once", "s2", kT - 10, kT + 10, {"ab"}},
  };
  for (const Case& c : cases) {
    const RecordingPage page = store_.index_list("main", c.session, c.since, c.until, std::nullopt);
    EXPECT_EQ(ids_of(page.recordings), c.expected) << c.name;
    EXPECT_EQ(page.total, c.expected.size()) << c.name;
  }
  // An unknown camera gives an empty page with a total of 0.
  const RecordingPage none = store_.index_list("nope", std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_TRUE(none.recordings.empty());
  EXPECT_EQ(none.total, 0u);
}

// ---------------------------------------------------------------- save and delete

TEST(SaveRecording, WritesIndexesAndReplaces) {
  test::TempDir tmp;
  Store store = load(tmp.path(), {"main"});
  Recording first = make_recording("a1");
  auto saved = store.save_recording(first);
  ASSERT_TRUE(saved.has_value()) << saved.error().message();
  // The returned recording carries the full video path.
  EXPECT_EQ(saved->path, (tmp / "main" / "a1.mp4").string());

  // Saving under an existing id replaces the entry and rewrites its sidecar; it does not add a
  // second one.
  Recording second = first;
  second.bytes = 2000;
  second.thumbnail = "a1.jpg";
  ASSERT_TRUE(store.save_recording(second).has_value());

  EXPECT_EQ(indexed_ids(store, "main"), std::vector<std::string>{"a1"});
  EXPECT_EQ(store.index().at("main").at("a1").recording, second);
  EXPECT_EQ(test::read_file(tmp / "main" / "a1.json"), sidecar_text(second));

  // What was saved is what the next start reads back, with the video's size
  // as measured.
  test::write_file(tmp / "main" / "a1.mp4", std::string(second.bytes, 'v'));
  Store again = load(tmp.path(), {"main"});
  EXPECT_EQ(again.index(), store.index());
}

TEST(SaveRecording, AddsTheEntryOfANewCameraWhoseDirectoryExists) {
  test::TempDir tmp;
  Store store = load(tmp.path(), {"main"});
  fs::create_directory(tmp / "late");
  // A camera not given at load still gets an index entry once its directory exists.
  ASSERT_TRUE(store.save_recording(make_recording("x", kT, "late")).has_value());
  EXPECT_TRUE(store.index_contains("late", "x"));
}

TEST(SaveRecording, FailureLeavesTheIndexAlone) {
  test::TempDir tmp;
  Store store = load(tmp.path(), {"main"});
  ASSERT_TRUE(store.save_recording(make_recording("a1")).has_value());
  const Store::Index before = store.index();

  auto missing_dir = store.save_recording(make_recording("b1", kT, "gone"));
  ASSERT_FALSE(missing_dir.has_value());
  // A camera without a directory fails with the OS error for the missing path.
  EXPECT_EQ(missing_dir.error().message(), "No such file or directory (os error 2)");

  // A directory where the sidecar must go: the rename fails.
  fs::create_directory(tmp / "main" / "c1.json");
  fs::create_directory(tmp / "main" / "c1.json" / "inside");
  ASSERT_FALSE(store.save_recording(make_recording("c1")).has_value());

  // Neither failure touched the index.
  EXPECT_EQ(store.index(), before);
}

TEST(DeleteRecording, RemovesEntryThenFiles) {
  test::TempDir tmp;
  Store store = load(tmp.path(), {"main"});
  Recording r = make_recording("a1");
  r.thumbnail = "a1.jpg";
  ASSERT_TRUE(store.save_recording(r).has_value());
  test::write_file(tmp / "main" / "a1.mp4", "video");
  test::write_file(tmp / "main" / "a1.jpg", "jpeg");
  // Same stem but not the recording's video or thumbnail, so the delete must leave it.
  test::write_file(tmp / "main" / "a1.mkv", "kept: not the recording's file");

  logging::testing::Capture capture;
  const auto removed = store.delete_recording("main", "a1");
  // The result nests an optional in an expected: success with a recording means it was found and
  // removed.
  ASSERT_TRUE(removed.has_value() && removed->has_value());
  EXPECT_EQ((*removed)->path, (tmp / "main" / "a1.mp4").string());
  EXPECT_EQ((*removed)->thumbnail, "a1.jpg");
  // The sidecar is moved to a ".deleted" marker in the work area during the delete; after full
  // success the marker is gone too.
  for (const char* name : {"a1.mp4", "a1.jpg", "a1.json", ".partial/a1.deleted"})
    EXPECT_FALSE(fs::exists(tmp / "main" / name)) << name;
  EXPECT_TRUE(fs::exists(tmp / "main" / "a1.mkv"));
  EXPECT_FALSE(store.index_contains("main", "a1"));
  // Nothing is left to finish for a delete that removed everything.
  EXPECT_FALSE(store.delete_unfinished("main", "a1"));
  EXPECT_TRUE(store.index().contains("main"));  // the camera keeps its empty entry
  // A second delete, or one on an unknown camera, succeeds with no recording.
  for (const char* camera : {"main", "nope"}) {
    const auto again = store.delete_recording(camera, "a1");
    EXPECT_TRUE(again.has_value() && !again->has_value()) << camera;
  }
  EXPECT_TRUE(test::storage_warnings(capture).empty());
}

// A sidecar that stays would bring the recording back at the next start: a
// delete that cannot move it away fails and changes nothing.
TEST(DeleteRecording, ASidecarThatCannotGoFailsItAndKeepsEverything) {
  test::TempDir tmp;
  Store store = load(tmp.path(), {"main"});
  ASSERT_TRUE(store.save_recording(make_recording("a1")).has_value());
  test::write_file(tmp / "main" / "a1.mp4", "video");
  // Where the sidecar must go stands a directory that is not empty.
  fs::create_directories(tmp / "main" / ".partial" / "a1.deleted" / "inside");
  const Store::Index before = store.index();

  const auto removed = store.delete_recording("main", "a1");
  ASSERT_FALSE(removed.has_value());
  // The error names the sidecar being moved, with EISDIR.
  EXPECT_EQ(removed.error().message(), (tmp / "main" / "a1.json").string() + ": Is a directory (os error 21)");
  EXPECT_EQ(store.index(), before);
  for (const char* name : {"a1.mp4", "a1.json"}) EXPECT_TRUE(fs::exists(tmp / "main" / name)) << name;
  // A failed move leaves no pending-delete mark.
  EXPECT_FALSE(store.delete_unfinished("main", "a1"));
}

// What a delete could not remove once its sidecar had gone is removed later,
// by the next finish_deletes or the next start, and is never taken for a
// recording meanwhile: not indexed, not adopted, its id not taken again.
TEST(DeleteRecording, WhatCouldNotGoIsRemovedLaterAndNeverComesBack) {
  test::TempDir tmp;
  const fs::path cam = tmp / "main";
  Store store = load(tmp.path(), {"main"});
  // Its video never exists; a missing file is not warned about.
  Recording by_hand = make_recording("h1");  // video removed by hand: silent
  Recording stuck = make_recording("s1");
  stuck.thumbnail = "s1.jpg";
  ASSERT_TRUE(store.save_recording(by_hand).has_value());
  ASSERT_TRUE(store.save_recording(stuck).has_value());
  // A non-empty directory where the video should be cannot be removed as a file.
  fs::create_directories(cam / "s1.mp4" / "sub");  // cannot be removed as a file
  test::write_file(cam / "s1.jpg", "jpeg");

  logging::testing::Capture capture;
  // value_or(nullopt) turns a failed delete into an empty optional, so this checks the delete
  // succeeded and returned a recording.
  EXPECT_TRUE(store.delete_recording("main", "h1").value_or(std::nullopt));
  EXPECT_TRUE(test::storage_warnings(capture).empty());
  EXPECT_TRUE(store.delete_recording("main", "s1").value_or(std::nullopt));
  EXPECT_EQ(test::storage_warnings(capture),
            std::vector<std::string>{"could not delete " + (cam / "s1.mp4").string() + ": Is a directory (os error 21)"});
  // One file failing to go does not stop the rest: the thumbnail and sidecar are gone, and the
  // marker stays in the work area.
  EXPECT_FALSE(fs::exists(cam / "s1.jpg"));  // the next files are still tried
  EXPECT_FALSE(fs::exists(cam / "s1.json"));
  EXPECT_TRUE(fs::exists(cam / ".partial" / "s1.deleted"));
  EXPECT_FALSE(store.index_contains("main", "s1"));
  EXPECT_TRUE(store.delete_unfinished("main", "s1"));

  // Still stuck: it stays marked.
  store.finish_deletes();
  EXPECT_TRUE(store.delete_unfinished("main", "s1"));

  // A restart meanwhile reads no recording from it and adopts no video.
  fs::remove_all(cam / "s1.mp4");
  test::write_file(cam / "s1.mp4", "the video that stayed");
  fs::create_directories(cam / "s1.jpg" / "sub");  // this time the thumbnail is stuck
  // Loading removes the leftover video, keeps the mark because of the thumbnail, and reports no
  // orphan.
  Store again = load(tmp.path(), {"main"});
  EXPECT_FALSE(fs::exists(cam / "s1.mp4"));
  EXPECT_FALSE(again.index_contains("main", "s1"));
  EXPECT_TRUE(again.delete_unfinished("main", "s1"));
  EXPECT_TRUE(orphan_videos(again, "main").empty());

  fs::remove_all(cam / "s1.jpg");
  // With the thumbnail now removable, finish_deletes clears both the mark and its marker file.
  again.finish_deletes();
  EXPECT_FALSE(again.delete_unfinished("main", "s1"));
  EXPECT_FALSE(fs::exists(cam / ".partial" / "s1.deleted"));
}

// ---------------------------------------------------------------- sizes and candidates

TEST(EvictionCandidates, IndexOrderWithFootprintsMeasuredWhenIndexed) {
  test::TempDir tmp;
  Recording thumbed = make_recording("b", kT + 5);
  thumbed.thumbnail = "b.jpg";
  thumbed.bytes = 10'000;
  Recording no_thumb_file = make_recording("a", kT + 9);
  // A thumbnail that is named but missing adds nothing to the footprint.
  no_thumb_file.thumbnail = "a.jpg";  // named but missing: counts 0
  Recording other = make_recording("a", kT, "cam2");
  write_recording_sidecar(tmp / "main" / "b.json", thumbed);
  write_recording_sidecar(tmp / "main" / "a.json", no_thumb_file);
  write_recording_sidecar(tmp / "cam2" / "a.json", other);
  test::write_file(tmp / "main" / "b.jpg", std::string(321, 'j'));
  test::write_file(tmp / "main" / "b.mp4", std::string(10'000, 'v'));
  test::write_file(tmp / "main" / "a.mp4", std::string(1000, 'v'));
  test::write_file(tmp / "cam2" / "a.mp4", std::string(1000, 'v'));
  Store store = load(tmp.path(), {"main", "cam2"});

  const auto sidecar = [&](const char* camera, const char* id) {
    return framlet::file_size(tmp / camera / (std::string(id) + ".json"));
  };
  // Ordered by camera, then id, not by start; each footprint is video + sidecar + thumbnail as
  // measured, and each end is 60'000 after its start.
  std::vector<RetentionCandidate> expected = {
      {"cam2", "a", kT, kT + 60'000, 1000 + sidecar("cam2", "a")},
      {"main", "a", kT + 9, kT + 60'009, 1000 + sidecar("main", "a")},
      {"main", "b", kT + 5, kT + 60'005, 10'000 + sidecar("main", "b") + 321},
  };
  EXPECT_EQ(store.eviction_candidates(), expected);

  // The footprint is the one measured when the recording was indexed: a
  // sweep reads no file under the lock. Saved anew, it is measured anew.
  fs::remove(tmp / "main" / "b.jpg");
  // Removing a file afterwards does not change the figures, since the footprint is measured only
  // at indexing.
  EXPECT_EQ(store.eviction_candidates(), expected);
  Recording bigger = make_recording("c", kT + 20);
  bigger.thumbnail = "c.jpg";
  test::write_file(tmp / "main" / "c.jpg", std::string(55, 'j'));
  ASSERT_TRUE(store.save_recording(bigger).has_value());
  // No c.mp4 is written, so the 1000 is not read from a video; the sidecar and the 55-byte
  // thumbnail are measured at save.
  EXPECT_EQ(store.eviction_candidates().back().bytes, 1000 + sidecar("main", "c") + 55);
}

TEST(StoreSizes, PartialBytesCountsRegularFilesOnly) {
  test::TempDir tmp;
  Store store = load(tmp.path(), {"main", "side", "gone"});
  test::write_file(tmp / "main" / ".partial" / "a.mkv", std::string(1000, 'm'));
  test::write_file(tmp / "main" / ".partial" / "a.json", std::string(24, 'j'));
  test::write_file(tmp / "side" / ".partial" / "b.mkv", std::string(7, 'm'));
  fs::create_symlink(tmp / "main" / ".partial" / "a.mkv", tmp / "main" / ".partial" / "link.mkv");
  fs::create_directory(tmp / "side" / ".partial" / "dir");
  test::write_file(tmp / "side" / ".partial" / "dir" / "nested", std::string(500, 'n'));
  test::write_file(tmp / "side" / "finished.mp4", std::string(9000, 'f'));  // not a work area
  // Listing a camera's work area that is gone counts 0 rather than failing.
  fs::remove_all(tmp / "gone");  // a work area that cannot be listed counts 0

  // 1000 + 24 + 7 = 1031: the link, the subdirectory and its file, files outside work areas, and
  // the removed camera add nothing.
  EXPECT_EQ(partial_bytes(tmp.path(), store.camera_ids()), 1031u);
}

TEST(StoreSizes, StoredBytesSumsTheRecordedSizesAndSaturates) {
  test::TempDir tmp;
  Store store = load(tmp.path(), {"main", "side"});
  EXPECT_EQ(store.stored_bytes(), 0u);
  Recording a = make_recording("a");
  a.bytes = 5;
  Recording b = make_recording("b", kT, "side");
  b.bytes = 7;
  ASSERT_TRUE(store.save_recording(a).has_value());
  ASSERT_TRUE(store.save_recording(b).has_value());
  // Sums the sizes recorded in the index: 5 + 7 = 12.
  EXPECT_EQ(store.stored_bytes(), 12u);  // the files themselves do not exist

  Recording huge = make_recording("c");
  huge.bytes = UINT64_MAX - 1;
  ASSERT_TRUE(store.save_recording(huge).has_value());
  // 12 + (UINT64_MAX - 1) would overflow, so the sum stops at UINT64_MAX.
  EXPECT_EQ(store.stored_bytes(), UINT64_MAX);
}

// ---------------------------------------------------------------- sharing

TEST(SharedStore, EveryHandleReachesTheOneStoreUnderItsLock) {
  test::TempDir tmp;
  SharedStore shared(load(tmp.path(), {"main"}));
  // A copy of the handle reaches the same store as the original.
  const SharedStore copy = shared;

  // Saves from tasks on several threads never interleave: every one lands in
  // the index and on disk.
  boost::asio::io_context ioc;
  for (int t = 0; t < 4; ++t) {
    auto body = [&copy, t]() -> Awaitable<void> {
      for (int i = 0; i < 10; ++i) {
        auto store = co_await copy.lock();
        EXPECT_TRUE(store->save_recording(make_recording(fmt::format("t{}-{}", t, i))).has_value());
      }
    };
    // Each task gets its own strand, so the four can run at once on the threads below; only the
    // store's lock keeps their saves apart.
    boost::asio::co_spawn(boost::asio::make_strand(ioc), body, boost::asio::detached);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&ioc] { ioc.run(); });
  for (auto& th : threads) th.join();

  // try_lock succeeds here because every task has finished and released its guard.
  auto store = shared.try_lock().value();
  EXPECT_EQ(store->recording_count("main"), 40u);
  for (const auto& [id, r] : store->index().at("main"))
    test::write_file(tmp / "main" / r.recording.file, std::string(r.recording.bytes, 'v'));
  EXPECT_EQ(load(tmp.path(), {"main"}).index(), store->index());
}

TEST(SharedStore, SaveWritesTheSidecarOutsideTheLockAndIndexesUnderIt) {
  test::TempDir tmp;
  SharedStore shared(load(tmp.path(), {"main"}));
  // Holding the lock here forces write_and_index to wait at the indexing step.
  std::optional<SharedStore::Guard> held = shared.try_lock();
  ASSERT_TRUE(held);

  boost::asio::io_context ioc;
  std::atomic<bool> done{false};
  std::optional<std::expected<Recording, SidecarWriteError>> saved;
  auto body = [&]() -> Awaitable<void> {
    saved.emplace(co_await shared.write_and_index(make_recording("a1")));
    done = true;
  };
  boost::asio::co_spawn(boost::asio::make_strand(ioc), body, boost::asio::detached);
  // Keeps run() from returning while the task's only pending work is waiting for the lock.
  auto guard = boost::asio::make_work_guard(ioc);
  std::thread worker([&ioc] { ioc.run(); });

  // The sidecar lands while another holder keeps the store; the index waits.
  const fs::path sidecar = tmp / "main" / "a1.json";
  // The deadline bounds both polling loops, so a hang fails the test rather than stalling it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs::exists(sidecar) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(fs::exists(sidecar));
  EXPECT_FALSE((*held)->index_contains("main", "a1"));
  EXPECT_FALSE(done);
  // Releasing the lock lets the waiting task index the recording and finish.
  held.reset();

  while (!done && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Dropping the guard lets run() return once the task is done, so the worker can be joined.
  guard.reset();
  worker.join();
  ASSERT_TRUE(saved && *saved);
  EXPECT_EQ((*saved)->path, path_text(tmp / "main" / "a1.mp4"));
  EXPECT_TRUE(shared.try_lock().value()->index_contains("main", "a1"));
}

TEST(SharedStore, FailedSidecarWriteLeavesTheIndexAlone) {
  test::TempDir tmp;
  SharedStore shared(load(tmp.path(), {"main"}));
  fs::create_directory(tmp / "main" / "a1.json");  // the rename onto it fails
  boost::asio::io_context ioc;
  std::optional<std::expected<Recording, SidecarWriteError>> saved;
  auto body = [&]() -> Awaitable<void> { saved.emplace(co_await shared.write_and_index(make_recording("a1"))); };
  // One task on one thread, with no strand needed.
  boost::asio::co_spawn(ioc, body, boost::asio::detached);
  ioc.run();
  ASSERT_TRUE(saved);
  ASSERT_FALSE(*saved);
  // The failed rename is reported with EISDIR, and nothing is indexed.
  EXPECT_EQ(saved->error().os_error(), EISDIR);
  EXPECT_EQ(shared.try_lock().value()->recording_count("main"), 0u);
}

TEST(DeleteRecording, GivenAStartOnlyThatRecordingGoes) {
  test::TempDir tmp;
  Store store = load(tmp.path(), {"main"});
  // "door-1" deleted and made again under its id: the new one starts later.
  ASSERT_TRUE(store.save_recording(make_recording("door-1", kT + 3'600'000)).has_value());
  test::write_file(tmp / "main" / "door-1.mp4", "the new video");

  // A start that does not match the indexed one succeeds with no recording and removes nothing.
  const auto older = store.delete_recording("main", "door-1", kT);
  EXPECT_TRUE(older.has_value() && !older->has_value());
  EXPECT_TRUE(store.index_contains("main", "door-1"));
  EXPECT_TRUE(fs::exists(tmp / "main" / "door-1.mp4"));
  EXPECT_TRUE(fs::exists(tmp / "main" / "door-1.json"));

  // The matching start deletes it and returns the recording with that start.
  const auto removed = store.delete_recording("main", "door-1", kT + 3'600'000);
  ASSERT_TRUE(removed.has_value() && removed->has_value());
  EXPECT_EQ((*removed)->started_at_ms, kT + 3'600'000);
  EXPECT_FALSE(fs::exists(tmp / "main" / "door-1.mp4"));
}

TEST(StoreChanges, CountEveryChangeAndBringMeasuredFiguresUpToDate) {
  test::TempDir tmp;
  Store store = load(tmp.path(), {"main", "side"});
  EXPECT_EQ(store.changes(), StoreChanges{});
  ASSERT_TRUE(store.save_recording(make_recording("a")).has_value());
  const std::uint64_t a_bytes = store.eviction_candidates().at(0).bytes;
  const StoreChanges after_a = store.changes();
  // After one save the three figures are one change, a_bytes added and nothing freed.
  EXPECT_EQ(after_a, (StoreChanges{1, a_bytes, 0}));

  // A 100-byte capture in the work area, so the measurement has partial bytes to adjust.
  test::write_file(tmp / "main" / ".partial" / "c.mkv", std::string(100, 'm'));
  const DiskFacts measured = measure_disk(tmp.path(), store.camera_ids());
  EXPECT_EQ(measured.partial_bytes, 100u);
  ASSERT_TRUE(measured.free_bytes.has_value());
  // With no change since after_a, disk_since returns the measurement unchanged.
  EXPECT_EQ(disk_since(measured, after_a, store.changes()), measured);

  // Saved again under its id, then deleted: both free what it took; a
  // delete that finds nothing changes nothing.
  ASSERT_TRUE(store.save_recording(make_recording("a")).has_value());
  ASSERT_TRUE(store.delete_recording("main", "a").value_or(std::nullopt));
  const auto none = store.delete_recording("main", "a");
  EXPECT_TRUE(none.has_value() && !none->has_value());
  // The replacing save adds a_bytes and frees the old a_bytes; the delete frees a_bytes more; the
  // delete that found nothing is not counted, giving {3, 2a, 2a}.
  EXPECT_EQ(store.changes(), (StoreChanges{3, 2 * a_bytes, 2 * a_bytes}));

  // A deletion since the measurement freed its footprint; a recording indexed
  // since had been measured in the work area.
  const DiskFacts now = disk_since(measured, after_a, store.changes());
  EXPECT_EQ(now.free_bytes, *measured.free_bytes + 2 * a_bytes);
  // Partial bytes stop at zero rather than wrapping when the added bytes exceed them.
  EXPECT_EQ(now.partial_bytes, 100 > a_bytes ? 100 - a_bytes : 0);
  // Free space that was never measured stays unknown whatever changes since.
  EXPECT_EQ(disk_since(DiskFacts{std::nullopt, 0}, after_a, store.changes()), (DiskFacts{std::nullopt, 0}));
}

}  // namespace
}  // namespace framlet
