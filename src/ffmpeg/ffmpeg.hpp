#pragma once
// The command lines given to FFmpeg and FFprobe, and the reading of FFprobe's
// duration. Pure functions: nothing here starts a process.
#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/model.hpp"

namespace framlet {

// The arguments after the program name, each a byte string passed as it is.
using ArgList = std::vector<std::string>;

// A length of time as FFprobe may report it: whole seconds (the full unsigned
// 64-bit range) and nanoseconds below one second.
struct VideoDuration {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;  // 0 to 999,999,999
  auto operator<=>(const VideoDuration&) const = default;
};

// Capture of `camera` into the Matroska file `output`; FFmpeg stops by itself
// 30 seconds after `max_duration_s`.
ArgList capture_args(const CameraConfig& camera, std::uint64_t max_duration_s, const std::filesystem::path& output);

// Stream-copy remux of `input` into the MP4 file `output`.
ArgList remux_args(const std::filesystem::path& input, const std::filesystem::path& output);

// One JPEG frame of `input` at `seek`, 320 pixels wide, into `output`, whose
// name is taken literally (FFmpeg's image muxer would read `%` as a pattern).
ArgList thumbnail_args(const std::filesystem::path& input, VideoDuration seek, const std::filesystem::path& output);

// FFprobe arguments that print the container duration of `video` in seconds.
ArgList probe_args(const std::filesystem::path& video);

// FFprobe's printed duration; nothing for text that is not a usable duration
// (not a number, negative, infinite, not-a-number, 2^64 seconds or more).
std::optional<VideoDuration> parse_duration(std::string_view printed);

}  // namespace framlet
