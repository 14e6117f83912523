#pragma once
// The command-line definition, built on CLI11: the subcommands, their
// arguments and the texts of the help and the version line. It only defines;
// cli.cpp parses with it and writes the usage errors in its own words.
#include <memory>
#include <string>
#include <string_view>

#include <CLI/CLI.hpp>

#include "version.hpp"

namespace framlet {

// The command's own name: in the version line, and in the help when the
// program path gives no usable name.
inline constexpr const char* kCommandName = "zorvi-framlet";

// The parser and the places its values land; it does not move once built.
struct CliDefinition {
  CLI::App app;
  std::shared_ptr<CLI::Formatter> formatter;  // shared by the subcommands
  CLI::App* serve = nullptr;
  CLI::App* devices = nullptr;
  CLI::App* help = nullptr;
  CLI::Option* config = nullptr;
  std::string config_value;
  std::string help_topic;
};

// A new definition, its values empty. Never fails.
std::unique_ptr<CliDefinition> build_cli_command();

}  // namespace framlet
