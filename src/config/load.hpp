#pragma once
// Finding, reading, parsing and validating the configuration file.
//
// The file is input like any other: a read takes at most kMaxConfigBytes and
// never waits in its open (a FIFO without writer), so neither a file without
// end (/dev/zero) nor a special file holds the start or a reload for long. A
// reload goes further and reads regular files only.
#include <cstddef>
#include <filesystem>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/model.hpp"

namespace framlet {

// Target of the configuration module's log lines (the file loaded, the watcher).
inline constexpr std::string_view kConfigTarget = "framlet::config";

struct LoadedConfig {
  std::filesystem::path path;
  ConfigFile config;
};

struct ConfigNotFound {
  std::vector<std::string> searched;
};
struct ConfigReadError {
  std::filesystem::path path;
  std::string error;  // the system's error text, or why the read refused the file
};
struct ConfigParseError {
  std::filesystem::path path;
  std::string error;  // the reader's message with its path and position
};
struct ConfigInvalid {
  std::filesystem::path path;
  std::vector<std::string> messages;  // one per failed check, in check order
};
using ConfigError = std::variant<ConfigNotFound, ConfigReadError, ConfigParseError, ConfigInvalid>;

// The largest configuration file read (1 MiB); a larger one is a Read error.
inline constexpr std::size_t kMaxConfigBytes = std::size_t{1} << 20;

// Reads exactly `path` when given, else searches ./config.yaml, then
// /etc/zorvi/framlet/config.yaml.
std::expected<LoadedConfig, ConfigError> load_config(const std::optional<std::filesystem::path>& path);

// Reads `path` again, as load_config does with a path, but refuses with a Read
// error, unread, an entry that is not a regular file (symbolic links
// followed): a reload never waits on a FIFO or reads a device.
std::expected<LoadedConfig, ConfigError> reload_config(const std::filesystem::path& path);

// The error as start-up and a reload report it, naming the file (or, when none
// was found, every path searched, one a line).
std::string config_error_message(const ConfigError& error);

}  // namespace framlet
