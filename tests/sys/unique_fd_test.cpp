// sys::UniqueFd: exactly one close per descriptor, whichever way it leaves.
#include "sys/unique_fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <utility>

namespace framlet {
namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// A fresh descriptor; its number may be one a closed UniqueFd held before, so
// each check looks at the descriptor while nothing else can take its number.
int open_null() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(UniqueFd, ClosesOnceWhenItGoesAndNeverWhenEmpty) {
  int raw = -1;
  {
    sys::UniqueFd fd(open_null());
    raw = fd.get();
    ASSERT_GE(raw, 0);
    EXPECT_TRUE(fd);
    EXPECT_TRUE(is_open(raw));
  }
  EXPECT_FALSE(is_open(raw));
  const sys::UniqueFd empty;
  EXPECT_FALSE(empty);
  EXPECT_EQ(empty.get(), -1);
}

TEST(UniqueFd, MovingHandsOverTheDescriptorAndAssigningClosesTheOldOne) {
  sys::UniqueFd a(open_null());
  const int first = a.get();
  sys::UniqueFd b(std::move(a));
  EXPECT_FALSE(a);  // the moved-from state is the point
  EXPECT_EQ(b.get(), first);
  EXPECT_TRUE(is_open(first));

  sys::UniqueFd c(open_null());
  const int second = c.get();
  b = std::move(c);
  EXPECT_FALSE(is_open(first)) << "the descriptor b held before";
  EXPECT_EQ(b.get(), second);
  EXPECT_TRUE(is_open(second));
}

TEST(UniqueFd, ReleaseAndResetGiveUpOwnership) {
  sys::UniqueFd fd(open_null());
  const int raw = fd.release();
  EXPECT_FALSE(fd);
  EXPECT_TRUE(is_open(raw)) << "released, so not closed";

  fd.reset(raw);
  EXPECT_EQ(fd.get(), raw);
  fd.reset();
  EXPECT_FALSE(is_open(raw));
  EXPECT_FALSE(fd);
}

TEST(UniqueFd, CloseReportsTheErrnoOfAFailedCloseAndEmptiesItself) {
  sys::UniqueFd fd(open_null());
  const int raw = fd.get();
  EXPECT_TRUE(fd.close().has_value());
  EXPECT_FALSE(fd);
  EXPECT_FALSE(is_open(raw));
  EXPECT_TRUE(fd.close().has_value()) << "closing an empty one does nothing";

  // A number that names no descriptor: the kernel's EBADF comes back.
  sys::UniqueFd stale(raw);
  const auto closed = stale.close();
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().os_error(), EBADF);
  EXPECT_EQ(closed.error().message(), "Bad file descriptor (os error 9)");
  EXPECT_FALSE(stale);
}

}  // namespace
}  // namespace framlet
