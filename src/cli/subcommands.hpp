#pragma once
// The two subcommands behind the command line, and the log target of every
// line the cli module writes (the serve command's and the signal wait's).
// Private to the module.
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string_view>

#include "runtime/runtime.hpp"

namespace framlet {

// Log target of every line the cli module writes.
inline constexpr std::string_view kCliTarget = "zorvi_framlet";

// `devices`: lists the machine's Video4Linux2 devices and prints them as JSON;
// gives the exit status (1 when the listing cannot be written).
int devices_command(std::ostream& out, std::ostream& err);

// `serve`: loads the configuration (the file given, or the search), starts
// logging and runs the service; gives the exit status.
Awaitable<int> serve_command(std::optional<std::filesystem::path> config);

}  // namespace framlet
