/*
 * Exercises list_devices on a fake sysfs class directory and a fake links tree, both built under a
 * temporary directory. The tests check which entries count as video devices, how they are ordered,
 * and how the index, name, capture and links fields are filled. The FakeDevices fixture writes
 * entries, attribute files and symlinks, then lists with both roots passed explicitly. Separate
 * tests pin compare_video_names, path_exists and the two JSON forms built from devices_json.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "devices/devices.hpp"
#include "devices/devices_json.hpp"
#include "devices/order_for_tests.hpp"
#include "../support/support.hpp"

namespace framlet {
namespace {

namespace fs = std::filesystem;

// A fake sysfs class directory and a fake links directory side by side.
class FakeDevices : public ::testing::Test {
 protected:
  // Both roots sit under the one temporary directory, so removing it clears every fake entry and
  // link.
  fs::path sysfs() const { return tmp_ / "sysfs"; }
  fs::path links() const { return tmp_ / "v4l"; }

  // An entry is just a directory; its name and index files are optional and added with entry_file.
  void entry(const std::string& name) { fs::create_directories(sysfs() / name); }
  // The two-node USB test calls this without entry first and still gets devices, so writing a file
  // is enough to create its entry.
  void entry_file(const std::string& name, const std::string& file, const std::string& content) {
    test::write_file(sysfs() / name / file, content);
  }
  // Only the link's target text matters, not whether it resolves: the absolute /dev/video0 target
  // in the links test points outside the fake tree.
  void link(const std::string& sub, const std::string& name, const std::string& target) {
    fs::create_directories(links() / sub);
    fs::create_symlink(target, links() / sub / name);
  }
  // Passes both fake roots to list_devices instead of the system defaults.
  std::vector<Device> list() const { return list_devices(sysfs(), links()); }
  // Keeps only device paths, for the ordering tests.
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& d : list()) out.push_back(d.path);
    return out;
  }

  test::TempDir tmp_;
};

// A links tree exists here, so the empty result comes from the sysfs argument alone: a missing
// path and a plain file both give no devices.
TEST_F(FakeDevices, MissingOrUnusableSysfsDirectoryGivesNoDevices) {
  link("by-id", "cam", "../../video0");
  EXPECT_TRUE(list_devices(tmp_ / "absent", links()).empty());
  test::write_file(tmp_ / "plain-file", "video0");
  EXPECT_TRUE(list_devices(tmp_ / "plain-file", links()).empty());
}

TEST_F(FakeDevices, OnlyVideoEntriesInDeviceNumberOrder) {
  // Only names starting with video count; vbi, radio, v4l-subdev and swradio entries are skipped.
  // Numbers sort by value, so video2 comes before video10.
  for (const char* name : {"video10", "video2", "vbi0", "video0", "radio0", "video1", "v4l-subdev0", "swradio0"})
    entry(name);
  EXPECT_EQ(paths(), (std::vector<std::string>{"/dev/video0", "/dev/video1", "/dev/video2", "/dev/video10"}));
}

TEST_F(FakeDevices, UnnumberedNamesComeLastInListingOrder) {
  // video4294967296 does not fit in 32 bits, so it joins the unnumbered names.
  for (const char* name : {"videoX", "video10", "video", "videoY", "video4294967296", "video3"}) entry(name);
  // The unnumbered names keep the order in which the directory lists them.
  std::vector<std::string> unnumbered;
  // Directory listing order is unspecified, so the expected unnumbered tail is rebuilt from the
  // same iteration the code under test sees.
  for (const auto& e : fs::directory_iterator(sysfs())) {
    const std::string n = e.path().filename();
    if (n != "video10" && n != "video3") unnumbered.push_back("/dev/" + n);
  }
  std::vector<std::string> expected = {"/dev/video3", "/dev/video10"};
  expected.insert(expected.end(), unnumbered.begin(), unnumbered.end());
  EXPECT_EQ(paths(), expected);
}

TEST_F(FakeDevices, EntryNamesThatAreNotUtf8AreShownWithReplacement) {
  // An entry name with a byte that is not valid UTF-8.
  entry("video\xFF" "2");
  entry_file("video\xFF" "2", "name", "Cam\n");
  entry("video1");
  link("by-id", "cam\xFE", "../../video1");
  const auto devices = list();
  ASSERT_EQ(devices.size(), 2u);
  // The link with an invalid byte targets video1, which sorts first. Only the bad byte in the
  // link's file name is replaced.
  EXPECT_EQ(devices[0].links, (std::vector<std::string>{(links() / "by-id").string() + "/cam\xEF\xBF\xBD"}));
  EXPECT_EQ(devices[1].path, "/dev/video\xEF\xBF\xBD" "2");  // no number: sorts last
  EXPECT_EQ(devices[1].name, "");  // the replaced name names no sysfs directory
}

// compare_video_names is a strict less-than: equal names and pairs of unnumbered names give false
// in both directions. The cases show 4294967295 tying with unnumbered names, so that value marks
// the unnumbered group. Anything above it is also unnumbered.
TEST(CompareVideoNames, OrdersByDeviceNumber) {
  struct Case {
    const char* first;
    const char* second;
    bool less;
  };
  const Case cases[] = {
      {"video0", "video1", true},
      {"video1", "video0", false},
      {"video2", "video10", true},   // numbers, not text order
      {"video10", "video2", false},
      {"video7", "video7", false},
      {"video007", "video8", true},  // leading zeros are digits
      {"videovideo3", "video4", true},  // every leading "video" goes
      {"video+5", "video6", true},
      {"video-1", "video9", false},  // not a number: sorts last
      {"video10", "videoX", true},
      {"videoX", "videoY", false},
      {"videoY", "videoX", false},
      {"video", "video1", false},
      {"video1", "video", true},
      {"video4294967294", "videoX", true},
      {"video4294967295", "videoX", false},  // ties with the unnumbered
      {"videoX", "video4294967295", false},
      {"video4294967296", "video4294967295", false},
      {"video1 ", "video2", false},  // no trimming of entry names
  };
  // Prints the pair on failure, since the table cases have no names.
  for (const auto& c : cases)
    EXPECT_EQ(compare_video_names(c.first, c.second), c.less) << c.first << " < " << c.second;
}

// The index file must hold one unsigned 32-bit decimal after trimming blanks, with an optional
// plus sign. Capture is true for index 0 and whenever no index is read.
TEST_F(FakeDevices, IndexFileDecidesIndexAndCapture) {
  struct Case {
    const char* content;  // nullptr: no index file
    std::optional<std::uint32_t> index;
    bool capture;
  };
  const Case cases[] = {
      {"0\n", 0u, true},
      {"1\n", 1u, false},
      {"+1", 1u, false},
      {" \t 7 \n", 7u, false},
      {"4294967295\n", 4294967295u, false},
      {"4294967296\n", std::nullopt, true},
      {"-1\n", std::nullopt, true},
      {"-0\n", std::nullopt, true},
      {"+\n", std::nullopt, true},
      {"\n", std::nullopt, true},
      {"abc\n", std::nullopt, true},
      {"1 2\n", std::nullopt, true},
      {"0x1\n", std::nullopt, true},
      {"\xFF" "1\n", std::nullopt, true},
      {nullptr, std::nullopt, true},
  };
  for (const auto& c : cases) {
    // Rebuilds the entry each round so a previous case's index file never remains.
    fs::remove_all(sysfs());
    entry("video0");
    if (c.content) entry_file("video0", "index", c.content);
    const auto devices = list();
    const std::string label = c.content ? c.content : "(missing)";
    ASSERT_EQ(devices.size(), 1u) << label;
    EXPECT_EQ(devices[0].index, c.index) << label;
    EXPECT_EQ(devices[0].capture, c.capture) << label;
  }
}

// Names are trimmed of white space at both ends and keep inner runs. They become empty when the
// file is missing, empty or not valid UTF-8.
TEST_F(FakeDevices, NameFileIsTrimmedText) {
  struct Case {
    const char* content;  // nullptr: no name file
    const char* name;
  };
  const Case cases[] = {
      {"USB Camera: HD Webcam\n", "USB Camera: HD Webcam"},
      {"\xC2\xA0 Cam\xE2\x80\x83\r\n", "Cam"},  // Unicode white space on both ends
      {"  inner  space \n", "inner  space"},
      {"Cam\xFF\n", ""},  // not UTF-8
      {"", ""},
      {nullptr, ""},
  };
  for (const auto& c : cases) {
    fs::remove_all(sysfs());
    entry("video0");
    if (c.content) entry_file("video0", "name", c.content);
    const auto devices = list();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].name, c.name) << (c.content ? c.content : "(missing)");
  }
  // A "name" that is a directory cannot be read as text.
  fs::remove_all(sysfs());
  // A directory called name cannot be read, and gives an empty name rather than an error or a
  // dropped device.
  fs::create_directories(sysfs() / "video0" / "name");
  EXPECT_EQ(list().at(0).name, "");
}

// Links are matched by the last component of their target after dropping trailing slashes and dot
// components. A target ending in .., naming no device, or naming a non-video node matches nothing.
// Regular files and subdirectories are ignored. Each device's links are sorted by full path, so
// by-id precedes by-path.
TEST_F(FakeDevices, LinksBelongToTheEntryTheirTargetNames) {
  for (const char* name : {"video0", "video1", "video10", "video11"}) entry(name);
  link("by-path", "pci-0000:00:14.0-usb-0:1:1.0-video-index0", "../../video0");
  link("by-id", "usb-Cam-video-index0", "../../video0");
  link("by-id", "usb-Another-video-index0", "/dev/video0");  // absolute target
  link("by-id", "usb-Cam-video-index1", "../../video1");
  link("by-id", "trailing-slash", "../../video11/");
  link("by-id", "dot-component", "../../video11/.");
  link("by-id", "dotdot", "..");
  link("by-id", "ends-in-dotdot", "../../video10/..");
  link("by-id", "root", "/");
  link("by-id", "dot", ".");
  // A regular file holding a target path is not a link, so video10 gets nothing from it.
  test::write_file(links() / "by-id" / "plain-file", "../../video10");
  fs::create_directories(links() / "by-id" / "subdir");
  link("by-id", "other-node", "../../vbi0");

  const auto devices = list();
  ASSERT_EQ(devices.size(), 4u);
  const std::string by_id = (links() / "by-id").string() + "/";
  const std::string by_path = (links() / "by-path").string() + "/";
  EXPECT_EQ(devices[0].links, (std::vector<std::string>{by_id + "usb-Another-video-index0", by_id + "usb-Cam-video-index0",
                                                        by_path + "pci-0000:00:14.0-usb-0:1:1.0-video-index0"}));
  EXPECT_EQ(devices[1].links, (std::vector<std::string>{by_id + "usb-Cam-video-index1"}));
  EXPECT_TRUE(devices[2].links.empty());
  EXPECT_EQ(devices[3].links, (std::vector<std::string>{by_id + "dot-component", by_id + "trailing-slash"}));
}

// A missing by-id or by-path directory is skipped rather than failing the listing.
TEST_F(FakeDevices, MissingLinkDirectoriesGiveFewerLinks) {
  entry("video0");
  EXPECT_TRUE(list().at(0).links.empty());  // no links directory at all
  link("by-path", "pci-video-index0", "../../video0");
  EXPECT_EQ(list().at(0).links, (std::vector<std::string>{(links() / "by-path" / "pci-video-index0").string()}));
}

TEST_F(FakeDevices, DeviceFieldsForAUsbCameraWithTwoNodes) {
  entry_file("video0", "name", "HD Webcam\n");
  entry_file("video0", "index", "0\n");
  entry_file("video1", "name", "HD Webcam\n");
  entry_file("video1", "index", "1\n");
  link("by-id", "usb-HD-video-index0", "../../video0");
  link("by-id", "usb-HD-video-index1", "../../video1");
  // Aggregate order is path, name, index, capture, links; only the index-0 node is a capture node.
  const std::vector<Device> expected = {
      {"/dev/video0", "HD Webcam", 0u, true, {(links() / "by-id" / "usb-HD-video-index0").string()}},
      {"/dev/video1", "HD Webcam", 1u, false, {(links() / "by-id" / "usb-HD-video-index1").string()}},
  };
  EXPECT_EQ(list(), expected);
}

// path_exists follows symlinks, so a dangling link counts as absent. Any error, such as a path
// below a regular file or an empty path, reads as false.
TEST(PathExists, FollowsLinksAndTreatsEveryFailureAsAbsent) {
  test::TempDir tmp;
  test::write_file(tmp / "file", "x");
  fs::create_symlink(tmp / "file", tmp / "good-link");
  fs::create_symlink(tmp / "missing", tmp / "dangling-link");
  struct Case {
    fs::path path;
    bool exists;
  };
  const Case cases[] = {
      {tmp.path(), true},           {tmp / "file", true},        {tmp / "good-link", true},
      {tmp / "dangling-link", false}, {tmp / "missing", false}, {tmp / "file" / "below", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(path_exists(c.path), c.exists) << c.path;
}

// The indented dump keeps keys in insertion order: path, name, index, capture, links. Wrapping the
// value in nlohmann::json, whose objects sort keys, gives the alphabetical form. A missing index
// is written as null.
TEST(DevicesJson, IndentedFormKeepsFieldOrderAndSortedFormIsDerived) {
  const std::vector<Device> devices = {
      {"/dev/video0", "Cam \"A\"", 0u, true, {"/dev/v4l/by-id/a", "/dev/v4l/by-path/b"}},
      {"/dev/video1", "", std::nullopt, true, {}},
  };
  const auto json = devices_json(devices);
  EXPECT_EQ(json.dump(2),
            "[\n"
            "  {\n"
            "    \"path\": \"/dev/video0\",\n"
            "    \"name\": \"Cam \\\"A\\\"\",\n"
            "    \"index\": 0,\n"
            "    \"capture\": true,\n"
            "    \"links\": [\n"
            "      \"/dev/v4l/by-id/a\",\n"
            "      \"/dev/v4l/by-path/b\"\n"
            "    ]\n"
            "  },\n"
            "  {\n"
            "    \"path\": \"/dev/video1\",\n"
            "    \"name\": \"\",\n"
            "    \"index\": null,\n"
            "    \"capture\": true,\n"
            "    \"links\": []\n"
            "  }\n"
            "]");
  EXPECT_EQ(nlohmann::json(json).dump(),
            "[{\"capture\":true,\"index\":0,\"links\":[\"/dev/v4l/by-id/a\",\"/dev/v4l/by-path/b\"],"
            "\"name\":\"Cam \\\"A\\\"\",\"path\":\"/dev/video0\"},"
            "{\"capture\":true,\"index\":null,\"links\":[],\"name\":\"\",\"path\":\"/dev/video1\"}]");
  // An empty list dumps as [] with no line breaks, even at indent 2.
  EXPECT_EQ(devices_json({}).dump(2), "[]");
}

}  // namespace
}  // namespace framlet
