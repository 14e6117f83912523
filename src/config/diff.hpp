#pragma once
// Change detection between the running configuration and a reloaded one: which
// sections differ, split into those the service applies while it runs
// ("logging", "retention") and those that only take effect after a restart.
// The comparison is exact (texts byte for byte, an absent optional value equal
// only to an absent one), except that storage.dir is compared as a path.
#include <string>
#include <vector>

#include "config/load.hpp"

namespace framlet {

// Changed section names, each at most once, in a fixed order: `applied` from
// "logging", "retention"; `restart_needed` from "mqtt", "storage", "recording",
// "ffmpeg", "cameras", "reload".
struct ConfigDiff {
  std::vector<std::string> applied;
  std::vector<std::string> restart_needed;
  bool operator==(const ConfigDiff&) const = default;
};

// The sections in which `next` differs from `running`; the files' paths are not
// compared, and swapping the arguments gives the same result. Never fails.
ConfigDiff diff_config(const LoadedConfig& running, const LoadedConfig& next);

}  // namespace framlet
