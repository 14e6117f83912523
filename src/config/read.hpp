#pragma once
// Reading one YAML document's node tree into the configuration records.
#include <expected>
#include <string>

#include "config/model.hpp"
#include "yaml/node.hpp"

namespace framlet {

// The configuration that `root` describes, every missing key at its default;
// or the first problem as "{path}: {message} at line {line} column {column}"
// (no path for the root itself; no position at line 1 column 1).
std::expected<ConfigFile, std::string> read_config_file(const yaml::Node& root);

}  // namespace framlet
