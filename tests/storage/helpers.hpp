#pragma once
// Helpers shared by the storage tests.
#include <string>
#include <string_view>
#include <vector>

#include "logging/log.hpp"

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

}  // namespace framlet::test
