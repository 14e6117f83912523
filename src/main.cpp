#include <malloc.h>

#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cli/cli.hpp"
#include "runtime/runtime.hpp"

int main(int argc, char** argv) {
  // Writing to a capture that has already exited must give EPIPE, not end us.
  std::signal(SIGPIPE, SIG_IGN);
  // Replies of tens of kilobytes are allocated and freed on every request,
  // ours and the MQTT library's copies of them. glibc would hand the pages
  // back to the kernel each time, and with threads on every processor each
  // madvise is a TLB shoot-down on all of them: it cost a list reply more
  // than writing it. Up to a few megabytes stay with each arena instead.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 4 << 20);
  // glibc gives threads arenas of their own, up to eight per processor, and
  // each keeps its free megabytes: the service's memory would creep up over
  // hours as more threads touched more arenas. Two are plenty for a service
  // whose threads mostly wait.
  ::mallopt(M_ARENA_MAX, 2);
  auto runtime = framlet::Runtime::build();
  if (!runtime) {
    std::cerr << "Failed building the Runtime: " << runtime.error().message() << "\n";
    return 1;
  }
  std::vector<std::string> args(argv, argv + argc);
  const int status = (*runtime)->block_on(framlet::dispatch_command(std::move(args)));
  // Stops the workers and drops every task still alive with what it owns.
  runtime->reset();
  return status;
}
