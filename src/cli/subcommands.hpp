#pragma once
// The two subcommands behind the command line.
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <span>

#include "devices/devices.hpp"
#include "runtime/runtime.hpp"

namespace framlet {

// `devices`: lists the machine's Video4Linux2 devices and prints them.
int devices_command(std::ostream& out, std::ostream& err);

// Writes the indented JSON array and a newline to `out` (status 0), or
// "error: " and the reason to `err` when the text cannot be produced (1).
int print_devices(std::span<const Device> devices, std::ostream& out, std::ostream& err);

// `serve`: loads the configuration (the file given, or the search), starts
// logging and runs the service; gives the exit status.
Awaitable<int> serve_command(std::optional<std::filesystem::path> config);

}  // namespace framlet
