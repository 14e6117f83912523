/*
 * Each section of the configuration is a struct whose member initializers are its defaults, so a
 * value-initialized ConfigFile is the whole default configuration. The reader in read.cpp starts
 * from that and overwrites only the keys a document names. Every record has defaulted equality, so
 * two whole configurations compare member by member.
 */
#pragma once
// The configuration model: plain records with their built-in defaults. A
// camera's source kind (Source, with its wire name) is records/records.hpp's,
// since the status every layer speaks carries it too.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "logging/log.hpp"
#include "records/records.hpp"

namespace framlet {

struct MqttConfig {
  std::string broker = "127.0.0.1:1883";
  std::string client_id = "framlet";
  // The reader turns a null value into none, and any other scalar into its text.
  std::optional<std::string> username;
  std::optional<std::string> password;
  bool operator==(const MqttConfig&) const = default;
};

struct StorageConfig {
  std::string dir = "/var/lib/zorvi/framlet";
  bool thumbnails = true;
  bool operator==(const StorageConfig&) const = default;
};

struct RetentionConfig {
  std::uint32_t max_age_days = 14;
  std::uint64_t max_total_mb = 10240;
  // validate_config requires stop_below_free_mb to be at most this value. The defaults, 1024 and
  // 4096, pass.
  std::uint64_t min_free_mb = 4096;
  std::uint64_t stop_below_free_mb = 1024;
  std::uint64_t sweep_interval_s = 300;
  // Must not exceed max_age_days in minutes: 14 days allows up to 20160.
  std::uint64_t min_keep_minutes = 60;
  bool operator==(const RetentionConfig&) const = default;
};

struct RecordingConfig {
  std::uint64_t max_duration_s = 900;
  std::uint64_t stop_timeout_s = 10;
  std::uint64_t startup_grace_ms = 1500;
  std::uint64_t finalize_timeout_s = 60;
  std::uint64_t stall_timeout_s = 30;
  bool operator==(const RecordingConfig&) const = default;
};

struct FfmpegConfig {
  std::string ffmpeg = "ffmpeg";
  std::string ffprobe = "ffprobe";
  bool operator==(const FfmpegConfig&) const = default;
};

struct CameraConfig {
  std::string id = "main";
  Source source = Source::V4l2;
  std::string device = "/dev/video0";
  std::optional<std::string> input_format;
  std::uint32_t width = 640;
  std::uint32_t height = 480;
  std::uint32_t fps = 15;
  std::string preset = "veryfast";
  // Read as u8, so 300 fails at reading. Validation then allows only 0..=51.
  std::uint8_t crf = 28;
  std::uint8_t threads = 2;
  bool operator==(const CameraConfig&) const = default;
};

struct LoggingConfig {
  std::string level{logging::kDefaultLevel};
  bool operator==(const LoggingConfig&) const = default;
};

struct ReloadConfig {
  bool enabled = true;
  std::uint64_t watch_interval_ms = 2000;
  bool operator==(const ReloadConfig&) const = default;
};

struct ConfigFile {
  MqttConfig mqtt;
  StorageConfig storage;
  RetentionConfig retention;
  RecordingConfig recording;
  FfmpegConfig ffmpeg;
  // Holds one default camera, but a cameras key in the document clears the list before reading it.
  // An empty cameras entry therefore leaves no camera, which validate_config rejects.
  std::vector<CameraConfig> cameras{CameraConfig{}};
  LoggingConfig logging;
  ReloadConfig reload;
  bool operator==(const ConfigFile&) const = default;
};

// read_cameras starts each list item from this, so keys left out of one camera get these defaults.
inline CameraConfig default_camera() { return CameraConfig{}; }
inline ConfigFile default_config() { return ConfigFile{}; }

}  // namespace framlet
