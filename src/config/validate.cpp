/*
 * Checks a configuration that has already been read for values its types allow but the program
 * cannot use. It collects every failure as a message rather than stopping at the first.
 * validate_config checks the mqtt, storage, retention and recording sections in a fixed order,
 * then passes the camera list to check_cameras. check_cameras prefixes each message with the
 * camera's index and quoted id. Small predicates hold the rules for camera ids, the storage
 * directory and preset names.
 */
#include "config/validate.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <set>
#include <string_view>

#include "text/text.hpp"

namespace framlet {

namespace {

// Only lowercase ASCII letters, digits, '_' and '-' are allowed, so "Main" and "cam 1" fail. The
// name "service" is refused outright.
bool is_valid_camera_id(std::string_view id) {
  if (id.empty() || id.size() > 64 || id == "service") return false;
  for (const char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
  return true;
}

// "/" however it is spelt: "//", "/.", "/tmp/..". The camera directories
// would be top-level directories of the system, and the start-up's clean-up
// would run in them.
bool is_root(const std::string& dir) { return std::filesystem::path(dir).lexically_normal() == "/"; }

// Checks only the form, one or more lowercase ASCII letters: "veryfast" passes and "very-fast"
// fails. The name is not looked up in any list.
bool is_preset_name(std::string_view preset) {
  if (preset.empty()) return false;
  for (const char c : preset)
    if (c < 'a' || c > 'z') return false;
  return true;
}

void check_cameras(const std::vector<CameraConfig>& cameras, std::vector<std::string>& out) {
  // The views point into the cameras' own ids, which outlive this call.
  std::set<std::string_view> seen;
  for (std::size_t i = 0; i < cameras.size(); ++i) {
    const CameraConfig& c = cameras[i];
    const std::string prefix = fmt::format("cameras[{}] ({})", i, text::quoted(c.id));
    auto fail = [&](std::string_view suffix) { out.push_back(prefix + std::string(suffix)); };
    if (!is_valid_camera_id(c.id)) fail(": id must be 1-64 of [a-z0-9_-] and not \"service\"");
    // A repeated id is reported on its second and later occurrences, even if the id was already
    // reported as invalid.
    if (!seen.insert(c.id).second) fail(": duplicate camera id");
    // A device that is blank after trimming counts as unset.
    if (uses_device(c.source) && text::trim_unicode(c.device).empty()) fail(": device must be set for a v4l2 camera");
    // Odd sizes fail, so 641x480 is rejected while 640x480 passes.
    if (c.width == 0 || c.height == 0 || c.width % 2 != 0 || c.height % 2 != 0)
      fail(": width and height must be even and non-zero (yuv420p)");
    if (c.fps < 1 || c.fps > 120) fail(": fps must be 1..=120");
    if (c.crf > 51) fail(": crf must be 0..=51");
    if (c.threads == 0) fail(": threads must be at least 1");
    if (!is_preset_name(c.preset)) fail(": preset must be a libx264 preset name");
  }
}

}  // namespace

std::vector<std::string> validate_config(const ConfigFile& config) {
  std::vector<std::string> out;
  const RetentionConfig& r = config.retention;
  const RecordingConfig& rec = config.recording;
  if (text::trim_unicode(config.mqtt.client_id).empty()) out.emplace_back("mqtt.client_id must not be empty");
  // An empty or relative directory fails here, and only an absolute one goes on to the root check.
  if (config.storage.dir.empty() || config.storage.dir.front() != '/')
    out.push_back(fmt::format("storage.dir must be an absolute path, got {}", config.storage.dir));
  else if (is_root(config.storage.dir))
    out.push_back(fmt::format("storage.dir must not be the root directory, got {}", config.storage.dir));
  if (r.max_age_days == 0) out.emplace_back("retention.max_age_days must be at least 1");
  if (r.max_total_mb == 0) out.emplace_back("retention.max_total_mb must be at least 1");
  // With the defaults, 1024 against 4096, this passes.
  if (r.stop_below_free_mb > r.min_free_mb)
    out.push_back(fmt::format(
        "retention.stop_below_free_mb ({}) must not exceed retention.min_free_mb ({}): the sweeper has to free "
        "space before the hard floor stops recordings",
        r.stop_below_free_mb, r.min_free_mb));
  if (r.sweep_interval_s < 10) out.emplace_back("retention.sweep_interval_s must be at least 10");
  // max_age_days is widened to 64 bits before multiplying, so even its largest value cannot
  // overflow.
  if (r.min_keep_minutes > std::uint64_t{r.max_age_days} * 1440)
    out.push_back(fmt::format("retention.min_keep_minutes ({}) must not exceed retention.max_age_days ({} days)",
                              r.min_keep_minutes, r.max_age_days));
  if (rec.max_duration_s == 0) out.emplace_back("recording.max_duration_s must be at least 1");
  if (rec.stop_timeout_s == 0 || rec.finalize_timeout_s == 0)
    out.emplace_back("recording.stop_timeout_s and recording.finalize_timeout_s must be at least 1");
  if (rec.stall_timeout_s < 10)
    out.emplace_back("recording.stall_timeout_s must be at least 10 (Matroska flushes every few seconds)");
  // Camera checks run only when the list is non-empty, so an empty list yields just this one
  // message.
  if (config.cameras.empty()) out.emplace_back("at least one camera must be configured");
  else check_cameras(config.cameras, out);
  return out;
}

}  // namespace framlet
