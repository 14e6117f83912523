// Waits for the shutdown signal the way the service does, then shows that the
// signals stay caught. One argument:
//   TERM, INT  once the process catches both signals, a worker raises this one;
//              after the wait, SIGTERM and SIGINT are raised again, then
//              "still running" goes to standard error and the exit status is 0
//   early      raises SIGTERM after calling shutdown_signal() without awaiting it
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cli/shutdown_signal.hpp"
#include "logging/log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// True once this process has a handler for both SIGINT and SIGTERM.
bool both_caught() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("SigCgt:")) continue;
    const std::uint64_t mask = std::stoull(line.substr(7), nullptr, 16);
    const std::uint64_t wanted = (std::uint64_t{1} << (SIGINT - 1)) | (std::uint64_t{1} << (SIGTERM - 1));
    return (mask & wanted) == wanted;
  }
  return false;
}

framlet::Awaitable<void> raise_when_caught(int sig) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int i = 0; i < 2000 && !both_caught(); ++i) {
    timer.expires_after(5ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
  std::raise(sig);
}

framlet::Awaitable<void> wait_for_signal(framlet::Runtime* rt, int sig) {
  framlet::Task::spawn(rt->context().get_executor(), "raiser", [sig] { return raise_when_caught(sig); });
  co_await framlet::shutdown_signal();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string_view mode = argv[1];
  framlet::logging::init_logging("zorvi_framlet=info");
  auto runtime = framlet::Runtime::build();
  if (!runtime) return 3;
  if (mode == "early") {
    auto pending = framlet::shutdown_signal();
    std::raise(SIGTERM);
    std::fputs("survived an early SIGTERM\n", stderr);
    return 0;
  }
  const int sig = mode == "TERM" ? SIGTERM : mode == "INT" ? SIGINT : 0;
  if (sig == 0) return 2;
  (*runtime)->block_on(wait_for_signal(runtime->get(), sig));
  std::raise(SIGTERM);
  std::raise(SIGINT);
  std::fputs("still running\n", stderr);
  runtime->reset();
  return 0;
}
