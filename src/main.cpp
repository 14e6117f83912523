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
