#include "storage/layout.hpp"

#include <gtest/gtest.h>

#include <string>

namespace framlet {
namespace {

TEST(RecordingIdRule, Table) {
  const struct {
    std::string id;
    bool valid;
  } cases[] = {
      {"a", true},
      {std::string(128, 'x'), true},
      {"a.b", true},
      {"A_1-x", true},
      {"a.", true},
      {"9", true},
      {"", false},
      {std::string(129, 'x'), false},
      {"-a", false},
      {"_a", false},
      {".a", false},
      {"a..b", false},
      {"a/b", false},
      {"a b", false},
      {"\xc3\xa9", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_recording_id(c.id), c.valid) << c.id;
}

TEST(FileNameRule, Table) {
  const struct {
    std::string name;
    bool safe;
  } cases[] = {
      {"a1.mp4", true},
      {"-a.mkv", true},
      {"_a.jpg", true},
      {std::string(300, 'x') + ".mp4", true},
      {"", false},
      {".hidden.mp4", false},
      {"a..mp4", false},
      {"../x.mp4", false},
      {"a/b.mp4", false},
      {"a b.mp4", false},
      {"\xc3\xa9.mp4", false},
  };
  // With an invalid id the file-name rule alone decides.
  for (const auto& c : cases) EXPECT_EQ(is_stored_file_name(c.name, ""), c.safe) << c.name;
}

// An id ending in "." forms names with ".."; these are accepted back exactly
// for their own id and nothing else.
TEST(StoredFileName, AcceptsTheNamesFormedFromItsOwnId) {
  const struct {
    std::string name;
    std::string id;
    bool accepted;
  } cases[] = {
      {"a1.mp4", "a1", true},
      {"a1.mp4", "other", true},  // safe names pass whatever the id
      {"a..mp4", "a.", true},
      {"a..mkv", "a.", true},
      {"a..jpg", "a.", true},
      {"a..json", "a.", false},
      {"a..mp4", "a", false},
      {"a..mp4", "b.", false},
      {"..mp4", ".", false},
      {"../x.mp4", "../x", false},
      {".hidden.mp4", ".hidden", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_stored_file_name(c.name, c.id), c.accepted) << c.name << " / " << c.id;
}

TEST(Layout, PathsAndNames) {
  // A file's name is the id, a dot and the extension, whatever dots the id holds.
  EXPECT_EQ(recording_files("/s", "main", "a.b").mp4.filename(), "a.b.mp4");
  EXPECT_EQ(recording_files("/s", "main", "a.").thumbnail.filename(), "a..jpg");
  EXPECT_EQ(recording_files("/s", "main", "a1").mp4_temp.filename(), "a1.mp4.tmp");
  EXPECT_EQ(camera_dir("/s", "main"), std::filesystem::path("/s/main"));
  EXPECT_EQ(camera_dir("/s/", "main"), std::filesystem::path("/s/main"));
  EXPECT_EQ(partial_dir("/s/main"), std::filesystem::path("/s/main/.partial"));
  EXPECT_EQ(sidecar_temp_path("/s/main/a.b.json"), std::filesystem::path("/s/main/a.b.json.tmp"));
  EXPECT_EQ(sidecar_temp_path("/s/main/a..json"), std::filesystem::path("/s/main/a..json.tmp"));
  EXPECT_EQ(sidecar_temp_path("/s/main/.partial/a1.json"), std::filesystem::path("/s/main/.partial/a1.json.tmp"));
}

}  // namespace
}  // namespace framlet
