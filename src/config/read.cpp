/*
 * Turns a YAML node tree into a ConfigFile, starting from the defaults and stopping at the first
 * problem. read_record walks a mapping's entries in document order and rejects unknown, repeated
 * or non-scalar keys. For each key it calls a per-section lambda that picks a value reader: text,
 * unsigned integer, boolean or source. Each reader returns an expected value, which assign either
 * writes into the record or passes on as the error. Errors carry the dotted path built by key_path
 * and the node's mark. found describes the offending node and masks text under mqtt.
 */
#include "config/read.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <limits>
#include <span>
#include <string_view>
#include <utility>

#include "text/text.hpp"
#include "yaml/scalar.hpp"

namespace framlet {

namespace {

using yaml::Node;

using Status = std::expected<void, ConfigFieldError>;
template <class T>
using Result = std::expected<T, ConfigFieldError>;

// At the root the key stands alone; below it, key_path joins with a dot. So "cameras[0]" and
// "width" give "cameras[0].width".
std::string key_path(const std::string& parent, std::string_view key) {
  return parent.empty() ? std::string(key) : fmt::format("{}.{}", parent, key);
}

// The mqtt section may hold the broker's password, also where a slip puts it
// (with the colon of "password: S3cret" forgotten, the whole section is the
// one string "password S3cret"): an error about any scalar in it says what
// kind of value it found and never the value's text.
bool hides_values(const std::string& path) { return path == "mqtt" || path.starts_with("mqtt."); }

// Printed instead of any scalar's text or unknown key name under mqtt.
constexpr std::string_view kHidden = "<hidden>";

// What the offending node is, in the words of the type errors.
std::string found(const Node& n, const std::string& path) {
  // Maps and sequences are described by kind only, so they never expose text.
  if (n.kind == yaml::Kind::Mapping) return "map";
  if (n.kind == yaml::Kind::Sequence) return "sequence";
  const bool hidden = hides_values(path);
  const yaml::Resolved r = yaml::resolve_scalar(n);
  switch (r.type) {
    case yaml::ScalarType::Null: return "unit value";
    case yaml::ScalarType::Bool:
      return fmt::format("boolean `{}`", hidden ? kHidden : r.boolean ? "true" : "false");
    case yaml::ScalarType::Int: return fmt::format("integer `{}`", hidden ? kHidden : r.integer.decimal);
    case yaml::ScalarType::Float:
      // Both arms must be std::string here, because float_text yields one.
      return fmt::format("floating point `{}`", hidden ? std::string(kHidden) : text::float_text(r.number));
    case yaml::ScalarType::String: break;
  }
  // Strings leave the switch and are described by their quoted text, or by the quoted marker under
  // mqtt.
  return "string " + text::quoted(hidden ? kHidden : n.text);
}

// The error sits at the node's own mark. For example, a map under cameras[0].width gives "invalid
// type: map, expected u32".
ConfigFieldError invalid_type(const Node& n, const std::string& path, std::string_view expected) {
  return {path, fmt::format("invalid type: {}, expected {}", found(n, path), expected), n.mark};
}

// A key or list dash followed by nothing.
bool without_value(const Node& n) {
  // Only an empty plain scalar counts. An explicit null written out is not "no value", so where a
  // record is expected it fails as "invalid type: unit value".
  return n.is_empty_plain() && yaml::resolve_scalar(n).type == yaml::ScalarType::Null;
}

// Any scalar that resolves to null, whether written out or empty.
bool is_null(const Node& n) { return n.is_scalar() && yaml::resolve_scalar(n).type == yaml::ScalarType::Null; }

template <class T>
Status assign(T& target, Result<T> value) {
  if (!value) return std::unexpected(std::move(value.error()));
  target = std::move(*value);
  return {};
}

// ---- values ----

Result<std::string> read_text(const Node& n, const std::string& path, std::string_view expected = "a string") {
  // Any scalar is accepted as its text, so a number or boolean also reads as a string: 8080
  // becomes "8080".
  if (!n.is_scalar()) return std::unexpected(invalid_type(n, path, expected));
  return n.text;
}

Result<std::string> read_path(const Node& n, const std::string& path) { return read_text(n, path, "path string"); }

Result<std::optional<std::string>> read_optional_text(const Node& n, const std::string& path) {
  if (!n.is_scalar()) return std::unexpected(invalid_type(n, path, "a string"));
  // A null scalar gives none rather than an empty string.
  if (is_null(n)) return std::optional<std::string>();
  return std::optional<std::string>(n.text);
}

template <class T>
constexpr std::string_view uint_name() {
  // These names appear in the expected part of error messages. Any other type is named u64.
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else return "u64";
}

template <class T>
Result<T> read_uint(const Node& n, const std::string& path) {
  constexpr std::string_view name = uint_name<T>();
  if (!n.is_scalar()) return std::unexpected(invalid_type(n, path, name));
  const yaml::Resolved r = yaml::resolve_scalar(n);
  // Negative numbers, floats, strings, booleans and integers beyond u64 are all type errors,
  // described by found.
  if (r.type != yaml::ScalarType::Int || r.integer.negative || !r.integer.fits_u64)
    return std::unexpected(invalid_type(n, path, name));
  // An integer that fits u64 but not T is an invalid value instead. For example, crf: 300 gives
  // "invalid value: integer `300`, expected u8".
  if (r.integer.magnitude > std::numeric_limits<T>::max())
    return std::unexpected(ConfigFieldError{
        path, fmt::format("invalid value: integer `{}`, expected {}", r.integer.decimal, name), n.mark});
  return static_cast<T>(r.integer.magnitude);
}

Result<bool> read_bool(const Node& n, const std::string& path) {
  if (n.is_scalar()) {
    const yaml::Resolved r = yaml::resolve_scalar(n);
    // Only a scalar that resolves to a boolean counts. A string such as "true" in quotes falls
    // through if the resolver keeps it a string.
    if (r.type == yaml::ScalarType::Bool) return r.boolean;
  }
  return std::unexpected(invalid_type(n, path, "a boolean"));
}

// Accepts two forms. One is a tag naming the source with nothing under it, as in "source: !test".
// The other is a plain scalar holding the name, as in "source: test".
Result<Source> read_source(const Node& n, const std::string& path) {
  auto unknown = [&](std::string_view name) {
    return std::unexpected(
        ConfigFieldError{path, fmt::format("unknown variant `{}`, expected `v4l2` or `test`", name), n.mark});
  };
  auto by_name = [](std::string_view name) -> std::optional<Source> {
    for (const Source source : {Source::V4l2, Source::Test})
      if (wire_name(source) == name) return source;
    return std::nullopt;
  };
  if (n.tag) {
    // A tag names the value; the node under it carries nothing.
    std::string_view name = *n.tag;
    // One leading '!' is dropped. A bare "!" keeps it and is then reported as an unknown variant.
    if (name.size() > 1 && name.front() == '!') name.remove_prefix(1);
    const auto source = by_name(name);
    if (!source) return unknown(name);
    // A tagged node with a value, such as "!v4l2 x", is rejected as expecting unit.
    if (!is_null(n)) return std::unexpected(invalid_type(n, path, "unit"));
    return *source;
  }
  if (!n.is_scalar()) return std::unexpected(invalid_type(n, path, "a YAML tag starting with '!'"));
  // The scalar's text is compared with each source's wire name; it must match exactly.
  const auto source = by_name(n.text);
  if (!source) return unknown(n.text);
  return *source;
}

// ---- records ----

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string keys_text(std::span<const std::string_view> keys) {
  if (keys.size() == 1) return fmt::format("`{}`", keys[0]);
  if (keys.size() == 2) return fmt::format("`{}` or `{}`", keys[0], keys[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < keys.size(); ++i) out += fmt::format("{}`{}`", i == 0 ? "" : ", ", keys[i]);
  return out;
}

// Reads a record's mapping key by key in document order; `field(key, value,
// path)` reads the value of each key the record defines. Keys that do not occur
// keep whatever the record already holds, its defaults.
template <class Field>
Status read_record(const Node& n, const std::string& path, std::string_view expected,
                   std::span<const std::string_view> keys, Field&& field) {
  // A key with nothing after it leaves the whole record at its current values.
  if (without_value(n)) return {};
  if (n.kind != yaml::Kind::Mapping) return std::unexpected(invalid_type(n, path, expected));
  // One bit per index in keys, which caps a record at 32 keys. The longest table here has 10.
  std::uint32_t seen = 0;
  for (const yaml::Entry& entry : n.entries) {
    const Node& key = *entry.key;
    // Non-scalar keys are rejected as "field identifier" before any lookup.
    if (!key.is_scalar()) return std::unexpected(invalid_type(key, path, "field identifier"));
    std::size_t index = 0;
    while (index < keys.size() && keys[index] != key.text) ++index;
    // Under mqtt the unknown key itself is hidden, since it may be a mistyped password line. The
    // list of allowed keys is still shown.
    if (index == keys.size())
      return std::unexpected(ConfigFieldError{
          path,
          fmt::format("unknown field `{}`, expected {}", hides_values(path) ? kHidden : key.text, keys_text(keys)),
          key.mark});
    // Reported at the mapping's mark, not the repeated key's. For example, two width keys under
    // cameras[0] give "cameras[0]: duplicate field `width`".
    if (seen & (1u << index))
      return std::unexpected(ConfigFieldError{path, fmt::format("duplicate field `{}`", key.text), n.mark});
    seen |= 1u << index;
    // The lambda receives the table's key and the child path. Returning its failure ends the walk
    // at the first error.
    if (auto s = field(keys[index], *entry.value, key_path(path, keys[index])); !s) return s;
  }
  return {};
}

// Each table fixes the bit order for duplicate checks and the order keys are listed in errors.
// Each lambda below tests every key but the last and lets its final return take the rest. A key
// added here therefore needs its own branch, or its value goes to that last field.
constexpr std::array<std::string_view, 4> kMqttKeys{"broker", "client_id", "username", "password"};
constexpr std::array<std::string_view, 2> kStorageKeys{"dir", "thumbnails"};
constexpr std::array<std::string_view, 6> kRetentionKeys{"max_age_days",       "max_total_mb",     "min_free_mb",
                                                         "stop_below_free_mb", "sweep_interval_s", "min_keep_minutes"};
constexpr std::array<std::string_view, 5> kRecordingKeys{"max_duration_s", "stop_timeout_s", "startup_grace_ms",
                                                         "finalize_timeout_s", "stall_timeout_s"};
constexpr std::array<std::string_view, 2> kFfmpegKeys{"ffmpeg", "ffprobe"};
constexpr std::array<std::string_view, 10> kCameraKeys{"id",     "source", "device", "input_format", "width",
                                                       "height", "fps",    "preset", "crf",          "threads"};
constexpr std::array<std::string_view, 1> kLoggingKeys{"level"};
constexpr std::array<std::string_view, 2> kReloadKeys{"enabled", "watch_interval_ms"};
constexpr std::array<std::string_view, 8> kConfigKeys{"mqtt",   "storage", "retention", "recording",
                                                      "ffmpeg", "cameras", "logging",   "reload"};

Status read_mqtt(const Node& n, const std::string& path, MqttConfig& c) {
  return read_record(n, path, "struct MqttConfig", kMqttKeys, [&](std::string_view k, const Node& v, const std::string& p) {
    if (k == "broker") return assign(c.broker, read_text(v, p));
    if (k == "client_id") return assign(c.client_id, read_text(v, p));
    if (k == "username") return assign(c.username, read_optional_text(v, p));
    return assign(c.password, read_optional_text(v, p));
  });
}

Status read_storage(const Node& n, const std::string& path, StorageConfig& c) {
  return read_record(n, path, "struct StorageConfig", kStorageKeys,
                     [&](std::string_view k, const Node& v, const std::string& p) {
                       if (k == "dir") return assign(c.dir, read_path(v, p));
                       return assign(c.thumbnails, read_bool(v, p));
                     });
}

Status read_retention(const Node& n, const std::string& path, RetentionConfig& c) {
  return read_record(n, path, "struct RetentionConfig", kRetentionKeys,
                     [&](std::string_view k, const Node& v, const std::string& p) {
                       if (k == "max_age_days") return assign(c.max_age_days, read_uint<std::uint32_t>(v, p));
                       if (k == "max_total_mb") return assign(c.max_total_mb, read_uint<std::uint64_t>(v, p));
                       if (k == "min_free_mb") return assign(c.min_free_mb, read_uint<std::uint64_t>(v, p));
                       if (k == "stop_below_free_mb")
                         return assign(c.stop_below_free_mb, read_uint<std::uint64_t>(v, p));
                       if (k == "sweep_interval_s") return assign(c.sweep_interval_s, read_uint<std::uint64_t>(v, p));
                       return assign(c.min_keep_minutes, read_uint<std::uint64_t>(v, p));
                     });
}

Status read_recording(const Node& n, const std::string& path, RecordingConfig& c) {
  return read_record(n, path, "struct RecordingConfig", kRecordingKeys,
                     [&](std::string_view k, const Node& v, const std::string& p) {
                       if (k == "max_duration_s") return assign(c.max_duration_s, read_uint<std::uint64_t>(v, p));
                       if (k == "stop_timeout_s") return assign(c.stop_timeout_s, read_uint<std::uint64_t>(v, p));
                       if (k == "startup_grace_ms") return assign(c.startup_grace_ms, read_uint<std::uint64_t>(v, p));
                       if (k == "finalize_timeout_s")
                         return assign(c.finalize_timeout_s, read_uint<std::uint64_t>(v, p));
                       return assign(c.stall_timeout_s, read_uint<std::uint64_t>(v, p));
                     });
}

Status read_ffmpeg(const Node& n, const std::string& path, FfmpegConfig& c) {
  return read_record(n, path, "struct FfmpegConfig", kFfmpegKeys,
                     [&](std::string_view k, const Node& v, const std::string& p) {
                       if (k == "ffmpeg") return assign(c.ffmpeg, read_text(v, p));
                       return assign(c.ffprobe, read_text(v, p));
                     });
}

Status read_camera(const Node& n, const std::string& path, CameraConfig& c) {
  return read_record(n, path, "struct CameraConfig", kCameraKeys,
                     [&](std::string_view k, const Node& v, const std::string& p) {
                       if (k == "id") return assign(c.id, read_text(v, p));
                       if (k == "source") return assign(c.source, read_source(v, p));
                       if (k == "device") return assign(c.device, read_text(v, p));
                       if (k == "input_format") return assign(c.input_format, read_optional_text(v, p));
                       if (k == "width") return assign(c.width, read_uint<std::uint32_t>(v, p));
                       if (k == "height") return assign(c.height, read_uint<std::uint32_t>(v, p));
                       if (k == "fps") return assign(c.fps, read_uint<std::uint32_t>(v, p));
                       if (k == "preset") return assign(c.preset, read_text(v, p));
                       if (k == "crf") return assign(c.crf, read_uint<std::uint8_t>(v, p));
                       return assign(c.threads, read_uint<std::uint8_t>(v, p));
                     });
}

Status read_cameras(const Node& n, const std::string& path, std::vector<CameraConfig>& cameras) {
  // Clearing first makes a present cameras key replace the default camera rather than append to
  // it.
  cameras.clear();
  // "cameras:" with nothing gives an empty list here and is left for validation to reject.
  if (without_value(n)) return {};
  if (n.kind != yaml::Kind::Sequence) return std::unexpected(invalid_type(n, path, "a sequence"));
  cameras.reserve(n.items.size());
  for (std::size_t i = 0; i < n.items.size(); ++i) {
    // Each item gets a fresh default camera and a path such as "cameras[1]". Its errors then read
    // "cameras[1].fps: ...".
    CameraConfig camera = default_camera();
    if (auto s = read_camera(*n.items[i], fmt::format("{}[{}]", path, i), camera); !s) return s;
    cameras.push_back(std::move(camera));
  }
  return {};
}

Status read_logging(const Node& n, const std::string& path, LoggingConfig& c) {
  return read_record(n, path, "struct LoggingConfig", kLoggingKeys,
                     [&](std::string_view, const Node& v, const std::string& p) { return assign(c.level, read_text(v, p)); });
}

Status read_reload(const Node& n, const std::string& path, ReloadConfig& c) {
  return read_record(n, path, "struct ReloadConfig", kReloadKeys,
                     [&](std::string_view k, const Node& v, const std::string& p) {
                       if (k == "enabled") return assign(c.enabled, read_bool(v, p));
                       return assign(c.watch_interval_ms, read_uint<std::uint64_t>(v, p));
                     });
}

}  // namespace

std::string ConfigFieldError::message() const {
  std::string out = path.empty() ? text : fmt::format("{}: {}", path, text);
  if (mark != yaml::Mark{1, 1}) out += fmt::format(" at line {} column {}", mark.line, mark.column);
  return out;
}

std::expected<ConfigFile, ConfigFieldError> read_config_file(const yaml::Node& root) {
  // The root path is empty, so top-level errors have no prefix and section paths are the bare key
  // names. A document with no value keeps every default.
  ConfigFile c = default_config();
  const Status s = read_record(root, "", "struct ConfigFile", kConfigKeys,
                               [&](std::string_view k, const Node& v, const std::string& p) {
                                 if (k == "mqtt") return read_mqtt(v, p, c.mqtt);
                                 if (k == "storage") return read_storage(v, p, c.storage);
                                 if (k == "retention") return read_retention(v, p, c.retention);
                                 if (k == "recording") return read_recording(v, p, c.recording);
                                 if (k == "ffmpeg") return read_ffmpeg(v, p, c.ffmpeg);
                                 if (k == "cameras") return read_cameras(v, p, c.cameras);
                                 if (k == "logging") return read_logging(v, p, c.logging);
                                 return read_reload(v, p, c.reload);
                               });
  // Status and the result share the error type, so the error passes on as it is.
  if (!s) return std::unexpected(s.error());
  return c;
}

}  // namespace framlet
