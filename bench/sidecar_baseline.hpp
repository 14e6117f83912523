#pragma once
// The bare baseline of every loader of sidecars: list a directory, read each
// "*.json" whole and parse it with the JSON reader, nothing more.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "bench.hpp"
#include "json/reader.hpp"

namespace framlet::bench {

// The number of sidecars that parsed; 0 when the directory cannot be listed.
inline std::size_t bare_read_and_parse(const std::filesystem::path& dir) {
  std::size_t parsed = 0;
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return 0;
  std::string buffer;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (!name.ends_with(".json")) continue;
    const int fd = ::open((dir / name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    buffer.resize(4096);
    std::size_t used = 0;
    for (;;) {
      if (used == buffer.size()) buffer.resize(buffer.size() * 2);
      const ssize_t n = ::read(fd, buffer.data() + used, buffer.size() - used);
      if (n <= 0) break;
      used += static_cast<std::size_t>(n);
    }
    ::close(fd);
    auto value = parse_json(std::string_view(buffer.data(), used));
    if (value) ++parsed;
    keep(value);
  }
  ::closedir(listing);
  return parsed;
}

}  // namespace framlet::bench
