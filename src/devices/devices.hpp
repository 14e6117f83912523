#pragma once
// The Video4Linux2 devices of the machine as sysfs shows them, with the stable
// links under the links directory that point at them. Reads the file system
// only: no device is opened and no ioctl is made.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace framlet {

inline constexpr std::string_view kSysfsVideoDir = "/sys/class/video4linux";
inline constexpr std::string_view kV4lLinksDir = "/dev/v4l";

struct Device {
  std::string path;                   // "/dev/" + the sysfs entry name
  std::string name;                   // sysfs "name", trimmed; empty when unreadable or not UTF-8
  std::optional<std::uint32_t> index; // sysfs "index"; absent when unreadable or not a number
  bool capture = true;                // index absent or 0
  std::vector<std::string> links;     // by-id and by-path links to this entry, ascending
  bool operator==(const Device&) const = default;
};

// Lists the devices of `sysfs_dir` in device-number order (what follows every
// leading "video" of the entry name, read as an unsigned 32-bit decimal; names
// without one count as 4294967295 and keep their listing order). Never fails: what
// cannot be read gives fewer devices, fewer links or empty fields.
std::vector<Device> list_devices(const std::filesystem::path& sysfs_dir, const std::filesystem::path& links_dir);

// True when the metadata of `path` can be read, symbolic links followed (a
// path holding a NUL byte is asked about up to that byte).
bool path_exists(const std::filesystem::path& path);

}  // namespace framlet
