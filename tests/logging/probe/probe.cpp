// Runs its arguments as steps, in order:
//   init:TEXT     init_logging(TEXT)
//   apply:TEXT    apply_log_level(TEXT)
//   emit          one event per level from fixed sites for each of a few targets
//   max:TARGET    writes "TARGET=N" (max_level_for) on standard error
//   storm:T:N:B   T threads each emit N events with a B-byte field
//   devfull       standard output becomes /dev/full (every write fails)
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "logging/log.hpp"

namespace {

namespace lg = framlet::logging;

#define PROBE_EMIT_TARGET(target)          \
  do {                                     \
    LOG_ERROR(target, "probe");            \
    LOG_WARN(target, "probe");             \
    LOG_INFO(target, "probe");             \
    LOG_DEBUG(target, "probe");            \
    LOG_TRACE(target, "probe");            \
  } while (0)

void emit() {
  PROBE_EMIT_TARGET("zorvi_framlet");
  PROBE_EMIT_TARGET("framlet::app");
  PROBE_EMIT_TARGET("framlet::logging");
  PROBE_EMIT_TARGET("framlet_x");
  PROBE_EMIT_TARGET("mosquitto");
  PROBE_EMIT_TARGET("other");
}

void storm(int threads, int count, std::size_t bytes) {
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([t, count, bytes] {
      // Each thread's payload is one repeated letter, so a mixed line shows.
      const std::string payload(bytes, static_cast<char>('a' + t % 26));
      for (int i = 0; i < count; ++i)
        LOG_INFO("framlet::app", "storm", lg::number("thread", t), lg::number("i", i), lg::display("payload", payload));
    });
  }
  for (auto& w : workers) w.join();
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view step = argv[i];
    const auto colon = step.find(':');
    const std::string_view verb = step.substr(0, colon);
    const std::string_view arg = colon == std::string_view::npos ? std::string_view() : step.substr(colon + 1);
    if (verb == "init") {
      lg::init_logging(arg);
    } else if (verb == "apply") {
      lg::apply_log_level(arg);
    } else if (verb == "emit") {
      emit();
    } else if (verb == "max") {
      std::fprintf(stderr, "%.*s=%d\n", static_cast<int>(arg.size()), arg.data(),
                   static_cast<int>(lg::max_level_for(arg)));
    } else if (verb == "storm") {
      int threads = 0, count = 0;
      std::size_t bytes = 0;
      if (std::sscanf(std::string(arg).c_str(), "%d:%d:%zu", &threads, &count, &bytes) != 3) return 2;
      storm(threads, count, bytes);
    } else if (verb == "devfull") {
      const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
      if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) return 3;
      ::close(fd);
    } else {
      std::fprintf(stderr, "unknown step %s\n", argv[i]);
      return 2;
    }
  }
  return 0;
}
