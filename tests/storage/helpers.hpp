#pragma once
// Helpers shared by the storage tests.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "../support/records.hpp"
#include "../support/support.hpp"
#include "logging/log.hpp"
#include "storage/sidecar.hpp"

namespace framlet::test {

// The messages of the WARN lines logged on framlet::storage, in order.
inline std::vector<std::string> storage_warnings(const logging::testing::Capture& capture) {
  constexpr std::string_view kPrefix = " WARN framlet::storage: ";
  std::vector<std::string> out;
  for (const std::string& line : capture.lines()) {
    const auto at = line.find(kPrefix);
    if (at != std::string::npos) out.push_back(line.substr(at + kPrefix.size()));
  }
  return out;
}

// The same, sorted: for lines whose order follows a directory listing.
inline std::vector<std::string> sorted_storage_warnings(const logging::testing::Capture& capture) {
  std::vector<std::string> out = storage_warnings(capture);
  std::sort(out.begin(), out.end());
  return out;
}

// A Pending sidecar record without session or metadata.
inline Pending make_pending(std::string id, std::string camera, std::uint64_t started_at_ms) {
  Pending p;
  p.recording_id = std::move(id);
  p.camera = std::move(camera);
  p.started_at_ms = started_at_ms;
  return p;
}

// Writes the recording's sidecar "{dir}/{name}" as the store would.
inline void write_recording_sidecar(const std::filesystem::path& path, const Recording& r) {
  write_file(path, sidecar_text(r));
}

}  // namespace framlet::test
