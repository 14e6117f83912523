#pragma once
// Finding, reading, parsing and validating the configuration file.
#include <filesystem>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "config/model.hpp"

namespace framlet {

struct LoadedConfig {
  std::filesystem::path path;
  ConfigFile config;
};

struct ConfigNotFound {
  std::vector<std::string> searched;
};
struct ConfigReadError {
  std::filesystem::path path;
  std::string error;  // the system's I/O error text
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

// Reads exactly `path` when given, else searches ./config.yaml, then
// /etc/zorvi/framlet/config.yaml.
std::expected<LoadedConfig, ConfigError> load_config(const std::optional<std::filesystem::path>& path);

std::string config_error_message(const ConfigError& error);

}  // namespace framlet
