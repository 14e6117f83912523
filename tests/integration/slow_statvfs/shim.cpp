// statvfs() as a stalling disk answers it: the first call after the file
// FRAMLET_HOLD_ARM appears removes it, creates FRAMLET_HOLD_MARK to say it is
// held, and waits FRAMLET_HOLD_MS milliseconds before answering. Every other
// call goes straight through. The file is taken by unlink, so one call in all
// the processes that preload this library is held, and only once per arming.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

void hold_when_armed() {
  const char* arm = std::getenv("FRAMLET_HOLD_ARM");
  if (arm == nullptr || ::unlink(arm) != 0) return;
  if (const char* mark = std::getenv("FRAMLET_HOLD_MARK")) {
    const int fd = ::open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
  }
  const char* ms = std::getenv("FRAMLET_HOLD_MS");
  std::this_thread::sleep_for(std::chrono::milliseconds(ms != nullptr ? std::atol(ms) : 5000));
}

}  // namespace

extern "C" int statvfs(const char* path, struct statvfs* buf) {
  using Real = int (*)(const char*, struct statvfs*);
  static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "statvfs"));
  hold_when_armed();
  return real(path, buf);
}
