// sys::read_file against real files, directories, FIFOs and /proc entries,
// whose sizes say nothing of their content.
#include "sys/read_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "../support/support.hpp"

namespace framlet {
namespace {

namespace fs = std::filesystem;
using sys::SpecialFiles;

// Bytes that a text read would change: NULs, CR LF, bytes above 0x7f.
std::string binary_bytes(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return out;
}

TEST(ReadFile, GivesEveryByteOfRegularFilesWhateverTheirSize) {
  test::TempDir dir;
  // Empty, one byte, exactly the first buffer of a sizeless read, and larger
  // than any single read the kernel gives.
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{4096}, std::size_t{3} << 20}) {
    const fs::path path = dir / ("f" + std::to_string(size));
    const std::string content = binary_bytes(size);
    test::write_file(path, content);
    for (const SpecialFiles special : {SpecialFiles::Read, SpecialFiles::Refuse}) {
      const auto got = sys::read_file(path, special);
      ASSERT_TRUE(got.has_value()) << size << ": " << got.error().message();
      EXPECT_EQ(*got, content) << size;
    }
  }
}

TEST(ReadFile, ReadsToTheEndWhereTheSizeIsZero) {
  // /proc files report size 0 and hold more than the first buffer.
  const auto maps = sys::read_file("/proc/self/maps");
  ASSERT_TRUE(maps.has_value()) << maps.error().message();
  EXPECT_GT(maps->size(), 0u);
  EXPECT_EQ(maps->back(), '\n');
  const auto status = sys::read_file("/proc/self/status", SpecialFiles::Refuse);
  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_NE(status->find("Pid:"), std::string::npos);
}

TEST(ReadFile, FailuresKeepTheSystemsErrno) {
  test::TempDir dir;
  fs::create_directory(dir / "sub");
  struct Case {
    std::string path;
    int errno_value;
    std::string message;
  };
  const std::vector<Case> cases = {
      {(dir / "missing").string(), ENOENT, "No such file or directory (os error 2)"},
      {(dir / "missing" / "below").string(), ENOENT, "No such file or directory (os error 2)"},
      {(dir / "sub").string(), EISDIR, "Is a directory (os error 21)"},
      {std::string("a\0b", 3), EINVAL, "Invalid argument (os error 22)"},
  };
  for (const Case& c : cases) {
    for (const SpecialFiles special : {SpecialFiles::Read, SpecialFiles::Refuse}) {
      const auto got = sys::read_file(c.path, special);
      ASSERT_FALSE(got.has_value()) << c.path;
      EXPECT_FALSE(got.error().is_not_a_file()) << c.path;
      EXPECT_EQ(got.error().os_error(), c.errno_value) << c.path;
      EXPECT_EQ(got.error().message(), c.message) << c.path;
    }
  }
}

TEST(ReadFile, RefusesFifosAndDevicesWithoutWaitingOnThem) {
  test::TempDir dir;
  const fs::path fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // No writer ever comes: a blocking open or read would hang the test.
  for (const fs::path& path : {fifo, fs::path("/dev/zero"), fs::path("/dev/null")}) {
    const auto got = sys::read_file(path, SpecialFiles::Refuse);
    ASSERT_FALSE(got.has_value()) << path;
    EXPECT_TRUE(got.error().is_not_a_file()) << path;
    EXPECT_EQ(got.error().message(), "not a regular file or directory");
  }
}

// The same read by name in an open directory: its bytes, the system's errno,
// and a FIFO refused without waiting.
TEST(ReadFileAt, ReadsAnEntryOfTheOpenDirectoryAsReadFileDoes) {
  test::TempDir dir;
  const std::string content = binary_bytes(10'000);
  test::write_file(dir / "a.json", content);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  const sys::UniqueFd open_dir(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(open_dir);

  EXPECT_EQ(sys::read_file_at(open_dir, "a.json", SpecialFiles::Refuse).value(), content);
  EXPECT_EQ(sys::read_file_at(open_dir, "missing").error().os_error(), ENOENT);
  EXPECT_EQ(sys::read_file_at(open_dir, std::string("a\0b", 3)).error().os_error(), EINVAL);
  EXPECT_TRUE(sys::read_file_at(open_dir, "fifo", SpecialFiles::Refuse).error().is_not_a_file());
  EXPECT_EQ(sys::read_file_at(sys::UniqueFd(), "a.json").error().os_error(), EBADF);
}

TEST(ReadFile, ReadsAFifoToItsWritersEnd) {
  test::TempDir dir;
  const fs::path fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // More than a pipe holds, so the reader must keep reading while the writer writes.
  const std::string content = binary_bytes(200'000);
  std::thread writer([&] {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    std::size_t done = 0;
    while (done < content.size()) {
      const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  const auto got = sys::read_file(fifo, SpecialFiles::Read);
  writer.join();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, content);
}

}  // namespace
}  // namespace framlet
