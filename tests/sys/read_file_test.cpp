// sys::read_file against real files, directories, FIFOs and /proc entries,
// whose sizes say nothing of their content.
#include "sys/read_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../support/support.hpp"
#include "sys/unique_fd.hpp"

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

// A FIFO with its writer already there, as the read's open does not wait for
// one: a reader of the test's own (which reads nothing) lets the writer's open
// through.
struct FifoWithWriter {
  explicit FifoWithWriter(const fs::path& at) : path(at) {
    if (::mkfifo(path.c_str(), 0600) != 0) return;
    holder.reset(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (holder) writer.reset(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  }
  fs::path path;
  sys::UniqueFd holder{-1};
  sys::UniqueFd writer{-1};
};

TEST(ReadFile, ReadsAFifoToItsWritersEnd) {
  test::TempDir dir;
  FifoWithWriter fifo(dir / "fifo");
  ASSERT_TRUE(fifo.writer);
  // More than a pipe holds, so the reader must keep reading while the writer writes.
  const std::string content = binary_bytes(200'000);
  std::thread writer([&content, fd = std::move(fifo.writer)] {
    std::size_t done = 0;
    while (done < content.size()) {
      const ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
  });
  const auto got = sys::read_file(fifo.path, SpecialFiles::Read);
  writer.join();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, content);
}

TEST(ReadFile, NeverWaitsForAFifosWriter) {
  test::TempDir dir;
  const fs::path fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // No writer ever comes: a blocking open would hang the test, and reading
  // it as empty would pass off nothing for a file's content.
  const auto got = sys::read_file(fifo, SpecialFiles::Read);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "No such device or address (os error 6)");
}

TEST(ReadFile, StopsAtItsLimit) {
  test::TempDir dir;
  constexpr std::size_t kLimit = 1 << 20;
  test::write_file(dir / "at", binary_bytes(kLimit));
  test::write_file(dir / "over", binary_bytes(kLimit + 1));
  test::write_file(dir / "small", "abc");
  // A file that never ends, and a FIFO whose writer writes without end: the
  // read stops one byte past the limit.
  FifoWithWriter fifo(dir / "fifo");
  ASSERT_TRUE(fifo.writer);
  std::thread writer([fd = fifo.writer.get()] {
    // The end of the readers fails the write with EPIPE instead of killing the process.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    const std::string chunk(65'536, 'y');
    while (::write(fd, chunk.data(), chunk.size()) > 0) {
    }
  });
  struct Case {
    fs::path path;
    std::optional<std::size_t> size;  // none: too large
  };
  const std::vector<Case> cases = {
      {dir / "at", kLimit}, {dir / "over", std::nullopt}, {dir / "small", 3},
      {"/dev/zero", std::nullopt}, {fifo.path, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = sys::read_file(c.path, SpecialFiles::Read, kLimit);
    if (c.size) {
      ASSERT_TRUE(got.has_value()) << c.path << ": " << got.error().message();
      EXPECT_EQ(got->size(), *c.size) << c.path;
    } else {
      ASSERT_FALSE(got.has_value()) << c.path;
      EXPECT_TRUE(got.error().is_too_large()) << c.path << ": " << got.error().message();
      EXPECT_EQ(got.error().message(), "larger than the read's limit");
    }
  }
  // The writing ends with the holder's close: the writer's next write fails.
  fifo.holder.reset();
  writer.join();
  // The limit changes nothing for a file within it, nor for what is refused.
  EXPECT_EQ(sys::read_file(dir / "small", SpecialFiles::Refuse, 3).value_or("?"), "abc");
  EXPECT_TRUE(sys::read_file("/dev/zero", SpecialFiles::Refuse, 3).error().is_not_a_file());
}

}  // namespace
}  // namespace framlet
