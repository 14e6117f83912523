#pragma once
// Reading one YAML document's node tree into the configuration records.
// Errors quote the offending value, except in the `mqtt` section, which may
// hold the broker's password: there a value, or an unknown key, is shown as
// "<hidden>", and the error still names the field and what it expects.
#include <expected>
#include <string>

#include "config/model.hpp"
#include "yaml/node.hpp"

namespace framlet {

// The first problem read_config_file met: where it is (the dotted key path,
// "cameras[1].width", empty for the root; the node's position) and what it is
// ("invalid type: unit value, expected struct MqttConfig").
struct ConfigFieldError {
  std::string path;
  std::string text;
  yaml::Mark mark;

  // "{path}: {text} at line {line} column {column}": no path for the root
  // itself, no position at line 1 column 1.
  std::string message() const;

  bool operator==(const ConfigFieldError&) const = default;
};

// The configuration that `root` describes, every missing key at its default;
// or the first problem.
std::expected<ConfigFile, ConfigFieldError> read_config_file(const yaml::Node& root);

}  // namespace framlet
