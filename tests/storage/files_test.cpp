/*
 * Tests the storage file helpers, each against its own temporary directory. They cover splitting
 * names at the last dot, sizes and modification times that follow symlinks, measuring free space,
 * and removal that warns only when something present cannot go. Each helper reports a failure as a
 * zero size, an empty optional or a logged warning, not as an exception.
 */
#include "storage/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "helpers.hpp"
#include "../support/support.hpp"

namespace framlet {
namespace {

namespace fs = std::filesystem;

// Sets the access and modification times to the same value; with flags 0, utimensat follows a
// symlink, so a link's target is the file that changes.
void set_mtime(const fs::path& path, time_t seconds, long nanoseconds) {
  const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(FileExtension, LastDotRule) {
  struct Case {
    std::string_view name;
    std::optional<std::string_view> extension;
    std::string_view stem;
  };
  // A dot at the start of a name does not split it, so ".json" has no extension, while "..json"
  // splits at index 1 into "." and "json"; a trailing dot gives an empty extension, and case is
  // kept.
  const std::vector<Case> cases = {
      {"a1.json", "json", "a1"},       {"a.b.json", "json", "a.b"}, {"x.json.tmp", "tmp", "x.json"},
      {".json", std::nullopt, ".json"}, {"json", std::nullopt, "json"}, {"a.", "", "a"},
      {"..x.mkv", "mkv", "..x"},       {"..json", "json", "."},      {"rec4.MP4", "MP4", "rec4"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(file_extension(c.name), c.extension) << c.name;
    EXPECT_EQ(file_stem(c.name), c.stem) << c.name;
  }
}

TEST(FileSize, FollowsLinksAndGivesZeroOnFailure) {
  test::TempDir dir;
  test::write_file(dir / "f", "12345");
  fs::create_symlink(dir / "f", dir / "link");
  fs::create_symlink(dir / "gone", dir / "dangling");
  EXPECT_EQ(framlet::file_size(dir / "f"), 5u);
  EXPECT_EQ(framlet::file_size(dir / "link"), 5u);
  EXPECT_EQ(framlet::file_size(dir / "dangling"), 0u);
  EXPECT_EQ(framlet::file_size(dir / "missing"), 0u);
  EXPECT_EQ(framlet::file_size(dir / "f" / "below-a-file"), 0u);
  // A path with an embedded NUL cannot be passed to the OS, and its size still comes out as zero.
  EXPECT_EQ(framlet::file_size(fs::path(std::string((dir / "f").native()) + std::string("\0x", 2))), 0u);
}

TEST(MtimeMs, WholeMillisecondsSinceTheEpoch) {
  test::TempDir dir;
  const fs::path f = dir / "f";
  test::write_file(f, "x");

  // Nanoseconds are truncated: 999,999,999 ns adds 999 ms, not a whole second.
  set_mtime(f, 1'700'000'000, 999'999'999);
  EXPECT_EQ(mtime_ms(f), 1'700'000'000'999u);
  set_mtime(f, 0, 0);
  EXPECT_EQ(mtime_ms(f), 0u);
  set_mtime(f, -1, 500'000'000);  // half a second before the epoch
  EXPECT_EQ(mtime_ms(f), std::nullopt);
  // Any time before the epoch gives no value.
  set_mtime(f, -86'400, 0);
  EXPECT_EQ(mtime_ms(f), std::nullopt);

  // The link reports its target's time: 12 s and 345,000,000 ns give 12,345 ms.
  fs::create_symlink(f, dir / "link");
  set_mtime(f, 12, 345'000'000);
  EXPECT_EQ(mtime_ms(dir / "link"), 12'345u);
  EXPECT_EQ(mtime_ms(dir / "missing"), std::nullopt);
}

TEST(FreeBytes, MeasuresOrGivesNothing) {
  test::TempDir dir;
  const auto bytes = free_bytes(dir.path());
  ASSERT_TRUE(bytes.has_value());
  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(dir.path().c_str(), &vfs), 0);
  // Other processes write meanwhile, so only the order of magnitude is stable.
  EXPECT_LE(*bytes / vfs.f_frsize, vfs.f_blocks);

  EXPECT_EQ(free_bytes(dir / "missing"), std::nullopt);
  EXPECT_EQ(free_bytes(fs::path(std::string(dir.path().native()) + std::string("\0", 1))), std::nullopt);
}

TEST(RemoveLogged, RemovesAndLogsOnlyRealFailures) {
  test::TempDir dir;
  test::write_file(dir / "f", "x");
  fs::create_directory(dir / "d.tmp");
  fs::create_symlink(dir / "gone", dir / "dangling");

  logging::testing::Capture capture;
  remove_logged(dir / "f");
  remove_logged(dir / "f");  // already gone: silent
  remove_logged(dir / "dangling");  // the link itself goes
  remove_logged(dir / "d.tmp");

  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "f")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "dangling")));
  EXPECT_TRUE(fs::is_directory(dir / "d.tmp"));
  // Only the directory stays, and it is the only warning, carrying the OS message and number; the
  // repeated removal and the dangling link add no line.
  EXPECT_EQ(test::storage_warnings(capture),
            std::vector<std::string>{"could not delete " + (dir / "d.tmp").string() + ": Is a directory (os error 21)"});
}

}  // namespace
}  // namespace framlet
