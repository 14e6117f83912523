#pragma once
// The command line: the entry that parses the process arguments and runs the
// chosen subcommand. What the parse gives stays inside cli.cpp.
#include <string>
#include <vector>

#include "runtime/runtime.hpp"

namespace framlet {

// Parses the process arguments and runs the chosen subcommand; gives the exit
// status.
Awaitable<int> dispatch_command(std::vector<std::string> args);

}  // namespace framlet
