#pragma once
// The command line: what it parses into, and the entry that runs the chosen
// subcommand.
#include <expected>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "runtime/runtime.hpp"

namespace framlet {

struct ServeCommand {
  // The value of --config as given: neither resolved nor checked.
  std::optional<std::filesystem::path> config;
  bool operator==(const ServeCommand&) const = default;
};
struct DevicesCommand {
  bool operator==(const DevicesCommand&) const = default;
};
using CliCommand = std::variant<ServeCommand, DevicesCommand>;

struct Cli {
  CliCommand command;
};

// Parsing ended the run: help or version (0) or a usage error (2). Its text
// has been written already.
struct CliExit {
  int status;
};

// Parses the process arguments (the first is the program path); help,
// version and usage texts go to `out` or `err`.
std::expected<Cli, CliExit> parse_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// Parses the process arguments and runs the chosen subcommand; gives the exit
// status.
Awaitable<int> dispatch_command(std::vector<std::string> args);

}  // namespace framlet
