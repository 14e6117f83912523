/*
 * Tests the sidecar format. It covers the EndReason names, the exact pretty text sidecar_text
 * writes for a Pending or a Recording, the strict parsers parse_recording and parse_pending with
 * their exact error messages, and write_sidecar. write_sidecar puts the text in place through a
 * "{name}.tmp" file and a rename. The parse tables pair each input with the error it must give,
 * where an empty error means it must parse. The WriteSidecar fixture makes a fresh "main"
 * directory per test. Its tests check the file mode under a fixed umask, failures at open and at
 * rename, replacement of whatever sits at the temporary name, and that a concurrent reader only
 * ever sees a whole text.
 */
#include "storage/sidecar.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>

#include "../support/support.hpp"
#include "helpers.hpp"

namespace framlet {
namespace {

namespace fs = std::filesystem;
using test::make_pending;
using nlohmann::json;


// The recording of kSampleRecordingText.
Recording sample_recording() {
  // The id, camera, start and end times and file name come from make_recording, as the expected
  // text below shows.
  Recording r = test::make_recording("a1");
  r.duration_ms = 59980;
  r.thumbnail = "a1.jpg";
  r.bytes = 2949120;
  r.end_reason = EndReason::MaxDuration;
  return r;
}

// The exact bytes of sidecar_text(sample_recording()): two-space indent, a fixed key order, nulls
// for an absent session and metadata, and "path" written as an empty string, with no newline after
// the closing brace.
const char* const kSampleRecordingText =
    "{\n"
    "  \"recording_id\": \"a1\",\n"
    "  \"camera\": \"main\",\n"
    "  \"session_id\": null,\n"
    "  \"metadata\": null,\n"
    "  \"started_at_ms\": 1700000000000,\n"
    "  \"ended_at_ms\": 1700000060000,\n"
    "  \"duration_ms\": 59980,\n"
    "  \"file\": \"a1.mp4\",\n"
    "  \"thumbnail\": \"a1.jpg\",\n"
    "  \"bytes\": 2949120,\n"
    "  \"end_reason\": \"max-duration\",\n"
    "  \"path\": \"\"\n"
    "}";

TEST(EndReasonNames, WireAndVariantNames) {
  const struct {
    EndReason reason;
    std::string_view wire, variant;
  } cases[] = {
      {EndReason::Stopped, "stopped", "Stopped"},
      {EndReason::MaxDuration, "max-duration", "MaxDuration"},
      {EndReason::StorageLow, "storage-low", "StorageLow"},
      {EndReason::CaptureFailed, "capture-failed", "CaptureFailed"},
      {EndReason::Shutdown, "shutdown", "Shutdown"},
      {EndReason::Recovered, "recovered", "Recovered"},
  };
  // The wire name is the kebab form used in JSON. identify_end_reason accepts only that exact
  // spelling, with no case folding and no trimming.
  for (const auto& c : cases) {
    EXPECT_EQ(wire_name(c.reason), c.wire);
    EXPECT_EQ(variant_name(c.reason), c.variant);
    EXPECT_EQ(identify_end_reason(c.wire).value(), c.reason);
  }
  for (std::string_view bad : {"Stopped", "stopped ", "max_duration", ""}) {
    EXPECT_FALSE(identify_end_reason(bad).has_value()) << bad;
  }
  // The error names the rejected text and lists all six wire names in declaration order.
  EXPECT_EQ(identify_end_reason("Stopped").error().message(),
            "unknown variant `Stopped`, expected one of `stopped`, `max-duration`, `storage-low`, "
            "`capture-failed`, `shutdown`, `recovered`");
}

TEST(SidecarText, PendingWithoutSessionOrMetadataIsSevenLines) {
  // A Pending has five keys, so the text is seven lines. Absent session and metadata still appear
  // as null.
  const Pending p = make_pending("a1", "main", 1700000000000);
  EXPECT_EQ(sidecar_text(p),
            "{\n"
            "  \"recording_id\": \"a1\",\n"
            "  \"camera\": \"main\",\n"
            "  \"session_id\": null,\n"
            "  \"metadata\": null,\n"
            "  \"started_at_ms\": 1700000000000\n"
            "}");
}

TEST(SidecarText, RecordingIsFourteenLinesWithEmptyPath) {
  Recording r = sample_recording();
  EXPECT_EQ(sidecar_text(r), kSampleRecordingText);
  // A path filled on the way out is never stored.
  r.path = "/var/lib/zorvi/framlet/main/a1.mp4";
  EXPECT_EQ(sidecar_text(r), kSampleRecordingText);
  // But the record object sent in events carries it.
  EXPECT_EQ(recording_object(r)["path"], r.path);
}

TEST(SidecarText, SessionMetadataAndMissingThumbnail) {
  Recording r = sample_recording();
  r.session_id = "night \"shift\"/\x01";
  // Object keys come out sorted at every level ("a" before "z", "b" before "y"), an empty array
  // prints as [], and a missing thumbnail prints null.
  r.metadata = json({{"z", 1}, {"a", {{"y", json::array()}, {"b", json::array({true, nullptr})}}}});
  r.thumbnail.reset();
  EXPECT_EQ(sidecar_text(r),
            "{\n"
            "  \"recording_id\": \"a1\",\n"
            "  \"camera\": \"main\",\n"
            "  \"session_id\": \"night \\\"shift\\\"/\\u0001\",\n"
            "  \"metadata\": {\n"
            "    \"a\": {\n"
            "      \"b\": [\n"
            "        true,\n"
            "        null\n"
            "      ],\n"
            "      \"y\": []\n"
            "    },\n"
            "    \"z\": 1\n"
            "  },\n"
            "  \"started_at_ms\": 1700000000000,\n"
            "  \"ended_at_ms\": 1700000060000,\n"
            "  \"duration_ms\": 59980,\n"
            "  \"file\": \"a1.mp4\",\n"
            "  \"thumbnail\": null,\n"
            "  \"bytes\": 2949120,\n"
            "  \"end_reason\": \"max-duration\",\n"
            "  \"path\": \"\"\n"
            "}");
  // The pretty text, with nested metadata and escapes, parses back to an equal record.
  EXPECT_EQ(parse_recording(sidecar_text(r)).value(), r);
}

struct ParseCase {
  std::string name;
  std::string text;
  // The exact message expected. An empty string means the text must parse.
  std::string error;  // empty: parses
};

TEST(ParseRecording, Table) {
  // Compact pieces that the table splices: cutting `tail` before a key and appending a new ending
  // swaps one field's value.
  const std::string tail =
      R"("ended_at_ms":2,"duration_ms":3,"file":"a1.mp4","thumbnail":"a1.jpg","bytes":12,"end_reason":"stopped")";
  auto with = [&](std::string body) { return "{" + body + "}"; };
  // Leaves the head's trailing comma in place, so `head + tail` joins the pieces directly.
  const std::string head = R"("recording_id":"a1","camera":"main","started_at_ms":1,)";
  const ParseCase cases[] = {
      {"written form", kSampleRecordingText, ""},
      {"compact", with(head + tail), ""},
      {"keys reordered", with(tail + "," + head.substr(0, head.size() - 1)), ""},
      {"unknown keys twice and any path",
       with(R"("note":[1,{"x":2}],"path":7,)" + head + R"("note":null,"path":"/x",)" + tail), ""},
      {"nulls for optionals", with(head + R"("session_id":null,"metadata":null,)" + tail), ""},
      {"bytes as float", with(head + tail.substr(0, tail.find("\"bytes\"")) + R"("bytes":12.0,"end_reason":"stopped")"),
       "invalid type: floating point `12.0`, expected u64"},
      {"bytes negative", with(head + tail.substr(0, tail.find("\"bytes\"")) + R"("bytes":-1,"end_reason":"stopped")"),
       "invalid value: integer `-1`, expected u64"},
      {"bytes as text", with(head + tail.substr(0, tail.find("\"bytes\"")) + R"("bytes":"12","end_reason":"stopped")"),
       "invalid type: string \"12\", expected u64"},
      {"bytes too large", with(head + tail.substr(0, tail.find("\"bytes\"")) +
                                R"("bytes":18446744073709551616,"end_reason":"stopped")"),
       "invalid type: floating point `18446744073709552000.0`, expected u64"},
      {"camera twice", with(head + R"("camera":"x",)" + tail), "duplicate field `camera` at line 1 column 64"},
      {"metadata twice", with(head + R"("metadata":1,"metadata":2,)" + tail),
       "duplicate field `metadata` at line 1 column 79"},
      {"session as number", with(head + R"("session_id":5,)" + tail), "invalid type: integer `5`, expected a string"},
      {"required camera null", with(R"("recording_id":"a1","camera":null,"started_at_ms":1,)" + tail),
       "invalid type: unit value, expected a string"},
      {"missing file", with(head + R"("ended_at_ms":2,"duration_ms":3,"bytes":12,"end_reason":"stopped")"),
       "missing field `file`"},
      {"wrong type wins over missing", with(R"("recording_id":1)"), "invalid type: integer `1`, expected a string"},
      {"end reason variant name", with(head + tail.substr(0, tail.find("\"end_reason\"")) + R"("end_reason":"Stopped")"),
       "unknown variant `Stopped`, expected one of `stopped`, `max-duration`, `storage-low`, `capture-failed`, "
       "`shutdown`, `recovered`"},
      {"end reason with blank",
       with(head + tail.substr(0, tail.find("\"end_reason\"")) + R"("end_reason":"stopped ")"),
       "unknown variant `stopped `, expected one of `stopped`, `max-duration`, `storage-low`, `capture-failed`, "
       "`shutdown`, `recovered`"},
      {"end reason number", with(head + tail.substr(0, tail.find("\"end_reason\"")) + R"("end_reason":0)"),
       "invalid type: integer `0`, expected enum EndReason"},
      {"array of 11", R"(["a1","main",null,null,1,2,3,"a1.mp4",null,12,"capture-failed"])", ""},
      {"array of 10", R"(["a1","main",null,null,1,2,3,"a1.mp4",null,12])",
       "invalid length 10, expected struct Recording with 11 elements"},
      {"array of 12", R"(["a1","main",null,null,1,2,3,"a1.mp4",null,12,"stopped",""])",
       "invalid length 12, expected struct Recording with 11 elements"},
      {"array with wrong type", R"(["a1",null,null,null,1,2,3,"a1.mp4",null,12,"stopped"])",
       "invalid type: unit value, expected a string"},
      {"not an object", "\"a1\"", "invalid type: string \"a1\", expected struct Recording"},
      {"truncated", std::string(kSampleRecordingText).substr(0, 40), "EOF while parsing a string at line 3 column 14"},
      {"not JSON", "nonsense", "expected ident at line 1 column 2"},
      {"trailing bytes", with(head + tail) + "\n}", "trailing characters at line 2 column 1"},
  };
  for (const auto& c : cases) {
    // When an error is expected, a successful parse is shown as "(parsed)" so the mismatch prints.
    // error() is only called on a failed result.
    const auto r = parse_recording(c.text);
    if (c.error.empty()) {
      // The streamed message is only built when the expectation fails, so error() is never reached
      // on a value.
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
    } else {
      EXPECT_EQ(r ? "(parsed)" : r.error().message(), c.error) << c.name;
    }
  }
}

TEST(ParseRecording, ReadsWhatWasWritten) {
  const Recording written = sample_recording();
  EXPECT_EQ(parse_recording(sidecar_text(written)).value(), written);

  const auto r = parse_recording(
      R"({"recording_id":"a1","camera":"main","started_at_ms":1,"ended_at_ms":2,"duration_ms":3,)"
      R"("file":"a1.mkv","bytes":18446744073709551615,"end_reason":"recovered","path":"/elsewhere","metadata":null})");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // Absent keys and an explicit null both give an empty optional.
  EXPECT_FALSE(r->thumbnail.has_value());
  EXPECT_FALSE(r->metadata.has_value());
  EXPECT_FALSE(r->session_id.has_value());
  EXPECT_EQ(r->bytes, 18446744073709551615u);
  EXPECT_EQ(r->end_reason, EndReason::Recovered);
  EXPECT_EQ(r->path, "");

  // In the array, session and metadata sit at positions 2 and 3 and the thumbnail at position 8.
  const auto array = parse_recording(R"(["a1","main","s",[1],1,2,3,"a1.mp4","a1.jpg",12,"shutdown"])");
  ASSERT_TRUE(array.has_value()) << array.error().message();
  EXPECT_EQ(array->session_id, "s");
  EXPECT_EQ(array->metadata, json::array({1}));
  EXPECT_EQ(array->thumbnail, "a1.jpg");
  EXPECT_EQ(array->end_reason, EndReason::Shutdown);
}

TEST(ParsePending, Table) {
  const ParseCase cases[] = {
      {"required only", R"({"recording_id":"a1","camera":"main","started_at_ms":5})", ""},
      {"unknown keys", R"({"x":1,"recording_id":"a.","x":2,"camera":"main","started_at_ms":5,"file":"?"})", ""},
      {"missing start", R"({"recording_id":"a1","camera":"main"})", "missing field `started_at_ms`"},
      {"id twice", R"({"recording_id":"a1","recording_id":"a2","camera":"main","started_at_ms":5})",
       "duplicate field `recording_id` at line 1 column 36"},
      {"start as float", R"({"recording_id":"a1","camera":"main","started_at_ms":5e0})",
       "invalid type: floating point `5.0`, expected u64"},
      {"array of 5", R"(["a1","main","s",{"k":"v"},5])", ""},
      {"array of 4", R"(["a1","main",null,null])", "invalid length 4, expected struct Pending with 5 elements"},
      {"a number", "5", "invalid type: integer `5`, expected struct Pending"},
      {"empty", "", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    const auto r = parse_pending(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
    } else {
      EXPECT_EQ(r ? "(parsed)" : r.error().message(), c.error) << c.name;
    }
  }
  const Pending p = parse_pending(R"({"recording_id":"a1","camera":"main","started_at_ms":5})").value();
  EXPECT_EQ(p, make_pending("a1", "main", 5));
  // A round trip with every optional set must give back an equal Pending.
  const Pending q{.recording_id = "b", .camera = "c", .session_id = "s", .metadata = json({{"k", 1}}), .started_at_ms = 9};
  EXPECT_EQ(parse_pending(sidecar_text(q)).value(), q);
}

// Restores the process's umask when it goes away.
class UmaskGuard {
 public:
  // umask returns the previous mask, which is kept so the destructor can restore it. The mask
  // applies to the whole process while the guard lives.
  explicit UmaskGuard(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

class WriteSidecar : public ::testing::Test {
 protected:
  test::TempDir dir;
  // Initialized from `dir`, which is declared first and so is constructed first.
  fs::path final_path = dir / "main" / "a1.json";
  // Only "main" is made here. Tests that need ".partial" create it themselves.
  void SetUp() override { fs::create_directories(final_path.parent_path()); }

  std::vector<std::string> entries(const fs::path& d) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(d)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(WriteSidecar, WritesTheTextAndLeavesNoTemporary) {
  // Fixes the umask so the mode check below does not depend on the environment the tests run in.
  UmaskGuard mask(022);
  ASSERT_TRUE(write_sidecar(final_path, sample_recording()).has_value());
  EXPECT_EQ(test::read_file(final_path), kSampleRecordingText);
  EXPECT_EQ(entries(final_path.parent_path()), std::vector<std::string>{"a1.json"});
  struct stat st {};
  ASSERT_EQ(::stat(final_path.c_str(), &st), 0);
  // Under umask 022 the sidecar must end with mode 0644.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // A pending sidecar in the work area, with an id holding a dot, is written the same way and
  // leaves no "a.b.json.tmp".
  const fs::path pending = dir / "main" / ".partial" / "a.b.json";
  fs::create_directories(pending.parent_path());
  const Pending p = make_pending("a.b", "main", 1);
  ASSERT_TRUE(write_sidecar(pending, p).has_value());
  EXPECT_EQ(test::read_file(pending), sidecar_text(p));
  EXPECT_EQ(entries(pending.parent_path()), std::vector<std::string>{"a.b.json"});
}

TEST_F(WriteSidecar, ReplacesALongerFileWhole) {
  // The old file is far longer than the new text. The result must be exactly the new text with no
  // old bytes left after it.
  test::write_file(final_path, std::string(5000, 'x'));
  ASSERT_TRUE(write_sidecar(final_path, sample_recording()).has_value());
  EXPECT_EQ(test::read_file(final_path), kSampleRecordingText);
}

TEST_F(WriteSidecar, MissingDirectoryFailsAtOpenAndLeavesNothing) {
  const fs::path missing = dir / "gone" / "a1.json";
  const auto r = write_sidecar(missing, sample_recording());
  ASSERT_FALSE(r.has_value());
  // Errors read as the system message followed by "(os error N)". The number is also available
  // through os_error().
  EXPECT_EQ(r.error().message(), "No such file or directory (os error 2)");
  EXPECT_EQ(r.error().os_error(), ENOENT);
  // write_sidecar creates no missing directories.
  EXPECT_FALSE(fs::exists(dir / "gone"));
}

TEST_F(WriteSidecar, DirectoryThatIsAFileFailsAtOpen) {
  test::write_file(dir / "plain", "x");
  const auto r = write_sidecar(dir / "plain" / "a1.json", sample_recording());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Not a directory (os error 20)");
}

// Failures after the old sidecar exists leave it as it was; later steps leave
// the temporary file behind for the start-up cleaning.
TEST_F(WriteSidecar, FailuresLeaveThePreviousSidecarUntouched) {
  const std::string old_text = "{\"old\": true}";
  const fs::path temp = dir / "main" / "a1.json.tmp";

  // Step 3: the temporary name cannot be opened.
  test::write_file(final_path, old_text);
  // A directory at the temporary name makes the open fail with EISDIR, and the old sidecar keeps
  // its text.
  fs::create_directory(temp);
  auto r = write_sidecar(final_path, sample_recording());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Is a directory (os error 21)");
  EXPECT_EQ(test::read_file(final_path), old_text);
  fs::remove(temp);


  // Step 6: the rename fails because the final name is a directory.
  const fs::path blocked = dir / "main" / "b1.json";
  // A non-empty directory at the final name makes the rename fail. The fully written temporary
  // stays behind.
  fs::create_directories(blocked / "inside");
  r = write_sidecar(blocked, sample_recording());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(blocked / "inside"));
  EXPECT_EQ(test::read_file(dir / "main" / "b1.json.tmp"), kSampleRecordingText);
}

// What another program plants at the temporary name is removed, never written
// through nor waited on; the outside stays as it was.
TEST_F(WriteSidecar, WhatIsPlantedAtTheTemporaryIsReplaced) {
  const fs::path outside = dir / "outside";
  test::write_file(outside, "outside");
  const fs::path pending_path = dir / "main" / ".partial" / "p1.json";
  fs::create_directories(pending_path.parent_path());
  struct Case {
    const char* kind;
    // Plants something at a given temporary path, using `outside` as a link target where needed.
    void (*plant)(const fs::path& at, const fs::path& outside);
  };
  const Case cases[] = {
      {"link to a file outside", [](const fs::path& at, const fs::path& out) { fs::create_symlink(out, at); }},
      {"dangling link", [](const fs::path& at, const fs::path& out) { fs::create_symlink(out.string() + ".new", at); }},
      {"link to a full device", [](const fs::path& at, const fs::path&) { fs::create_symlink("/dev/full", at); }},
      {"FIFO", [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    // Plants again before each write: the previous iteration's successful write freed the
    // temporary name.
    c.plant(dir / "main" / "a1.json.tmp", outside);
    c.plant(dir / "main" / ".partial" / "p1.json.tmp", outside);
    ASSERT_TRUE(write_sidecar(final_path, sample_recording()).has_value());
    const Pending p = make_pending("p1", "main", 1);
    ASSERT_TRUE(write_sidecar(pending_path, p).has_value());
    EXPECT_EQ(test::read_file(final_path), kSampleRecordingText);
    EXPECT_EQ(test::read_file(pending_path), sidecar_text(p));
    // After the write only the final sidecar and ".partial" remain, so what was planted is gone.
    EXPECT_EQ(entries(dir / "main"), (std::vector<std::string>{".partial", "a1.json"}));
    EXPECT_EQ(entries(pending_path.parent_path()), std::vector<std::string>{"p1.json"});
    EXPECT_EQ(test::read_file(outside), "outside");
    // The dangling link's target must not be created through it.
    EXPECT_FALSE(fs::exists(outside.string() + ".new"));
  }
}

TEST_F(WriteSidecar, ReadOnlyDirectory) {
  if (::geteuid() == 0) GTEST_SKIP() << "permission bits do not stop root";
  // Leaving "main" with only read and search bits stops the temporary from being created.
  fs::permissions(final_path.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
  const auto r = write_sidecar(final_path, sample_recording());
  // Restores the bits before any assertion can return, so the temporary directory can still be
  // deleted.
  fs::permissions(final_path.parent_path(), fs::perms::owner_all);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Permission denied (os error 13)");
}

TEST_F(WriteSidecar, PathWithNulByteIsRefused) {
  // The 9-byte literal keeps the NUL inside the name.
  const fs::path bad = (dir / "main").string() + std::string("/a\0b.json", 9);
  const auto r = write_sidecar(bad, sample_recording());
  ASSERT_FALSE(r.has_value());
  // Refused before any system call, so no OS error is recorded and nothing is created.
  EXPECT_FALSE(r.error().os_error().has_value());
  EXPECT_EQ(entries(dir / "main"), std::vector<std::string>{});
}

// A reader never sees a mix of two versions, nor a missing file.
TEST_F(WriteSidecar, ReadersSeeTheOldOrTheNewText) {
  Recording a = sample_recording();
  Recording b = sample_recording();
  // The 4000-byte note makes the two texts clearly different in size, so a mixed or half-written
  // read cannot equal either one.
  b.metadata = json({{"note", std::string(4000, 'n')}});
  const std::string text_a = sidecar_text(a), text_b = sidecar_text(b);
  ASSERT_TRUE(write_sidecar(final_path, a).has_value());

  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!done.load()) {
      const std::string seen = test::read_file(final_path);
      // Any read that is neither whole text counts as bad.
      if (seen != text_a && seen != text_b) bad.fetch_add(1);
    }
  });
  // Alternates the two texts, starting with b at i = 0, while the reader loops.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(write_sidecar(final_path, i % 2 ? a : b).has_value());
  done = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace framlet
