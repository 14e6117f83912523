#pragma once
// The two subcommands behind the command line.
#include <filesystem>
#include <iosfwd>
#include <optional>

#include "runtime/runtime.hpp"

namespace framlet {

// `devices`: lists the machine's Video4Linux2 devices and prints them.
int devices_command(std::ostream& out, std::ostream& err);

// `serve`: loads the configuration (the file given, or the search), starts
// logging and runs the service; gives the exit status.
Awaitable<int> serve_command(std::optional<std::filesystem::path> config);

}  // namespace framlet
