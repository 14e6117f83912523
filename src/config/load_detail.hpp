#pragma once
// The pieces of load_config, exposed for their unit tests and the fuzz
// target: the service calls load_config. The search runs over a list of
// candidates a test can place in a temporary directory, and the parse over
// text in memory, so neither depends on the working directory or /etc.
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "config/load.hpp"

namespace framlet {

// The files searched when no path is given, in order: `working_dir`/config.yaml,
// then /etc/zorvi/framlet/config.yaml.
std::vector<std::filesystem::path> config_search_paths(const std::filesystem::path& working_dir);

// Loads the first of `candidates` that is a regular file (symbolic links
// followed); NotFound listing every candidate when none is.
std::expected<LoadedConfig, ConfigError> load_first_config(std::span<const std::filesystem::path> candidates);

// Parses and validates `text`; `path` only fills the result and the error.
std::expected<LoadedConfig, ConfigError> parse_config(const std::filesystem::path& path, std::string_view text);

}  // namespace framlet
