#include "config/diff.hpp"

#include <string_view>

namespace framlet {

namespace {

// A directory as the list of its components: a leading root, then the
// non-empty pieces between separators other than ".". Repeated and trailing
// separators vanish; ".." stays, since resolving it would need the file system.
struct PathComponents {
  bool rooted = false;
  std::vector<std::string_view> names;
  bool operator==(const PathComponents&) const = default;
};

PathComponents components(std::string_view path) {
  PathComponents out;
  out.rooted = !path.empty() && path.front() == '/';
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view piece = path.substr(0, slash);
    if (!piece.empty() && piece != ".") out.names.push_back(piece);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

bool same_storage(const StorageConfig& a, const StorageConfig& b) {
  return a.thumbnails == b.thumbnails && components(a.dir) == components(b.dir);
}

}  // namespace

ConfigDiff diff_config(const LoadedConfig& running, const LoadedConfig& next) {
  const ConfigFile& a = running.config;
  const ConfigFile& b = next.config;
  ConfigDiff diff;
  // Each section's own equality covers exactly its fields; cameras compare
  // position by position, so a reordered list counts as a change.
  if (a.logging.level != b.logging.level) diff.applied.emplace_back("logging");
  if (a.retention != b.retention) diff.applied.emplace_back("retention");
  if (a.mqtt != b.mqtt) diff.restart_needed.emplace_back("mqtt");
  if (!same_storage(a.storage, b.storage)) diff.restart_needed.emplace_back("storage");
  if (a.recording != b.recording) diff.restart_needed.emplace_back("recording");
  if (a.ffmpeg != b.ffmpeg) diff.restart_needed.emplace_back("ffmpeg");
  if (a.cameras != b.cameras) diff.restart_needed.emplace_back("cameras");
  if (a.reload != b.reload) diff.restart_needed.emplace_back("reload");
  return diff;
}

}  // namespace framlet
