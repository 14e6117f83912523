// Feeds arbitrary bytes to the configuration parser: every input must end in a
// configuration or one error, without crash, leak, hang or sanitizer report.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/load_detail.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto result = framlet::parse_config("/fuzz/config.yaml", text);
  if (!result) {
    const std::string message = framlet::config_error_message(result.error());
    if (message.empty()) __builtin_trap();
  }
  return 0;
}
