#pragma once
// The clock stamp of a payload: the tests of the builders that read the wall
// clock (the service status in mqtt/wire, the camera status and the events in
// mqtt/payloads) check that it is the payload's last value and was read
// while the builder ran.
#include <gtest/gtest.h>

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "units/units.hpp"

namespace framlet::test {

// The number after the last "timestamp": of a payload, which must end there.
inline std::uint64_t timestamp_of(const std::string& payload) {
  const std::string key = "\"timestamp\":";
  const auto at = payload.rfind(key);
  EXPECT_NE(at, std::string::npos) << payload;
  if (at == std::string::npos) return 0;
  std::uint64_t value = 0;
  const char* first = payload.data() + at + key.size();
  const auto [end, ec] = std::from_chars(first, payload.data() + payload.size(), value);
  EXPECT_EQ(ec, std::errc()) << payload;
  EXPECT_EQ(std::string_view(end, payload.data() + payload.size()), "}") << payload;
  return value;
}

// A payload stamped by a builder that ran between `before` and now.
inline std::uint64_t stamped_since(std::uint64_t before, const std::string& payload) {
  const std::uint64_t ts = timestamp_of(payload);
  EXPECT_GE(ts, before) << payload;
  EXPECT_LE(ts, wall_clock_ms()) << payload;
  return ts;
}

}  // namespace framlet::test
