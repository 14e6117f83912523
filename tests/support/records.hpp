#pragma once
// The records the tests of several modules build: one finished recording, the
// sample every test starts from and changes what it is about.
#include <cstdint>
#include <string>
#include <utility>

#include "storage/sidecar.hpp"

namespace framlet::test {

// A finished recording "{id}.mp4" of `camera` as finalisation builds it (empty path).
inline Recording make_recording(std::string id, std::uint64_t started_at_ms = 1'700'000'000'000,
                                std::string camera = "main") {
  Recording r;
  r.recording_id = id;
  r.camera = std::move(camera);
  r.started_at_ms = started_at_ms;
  r.ended_at_ms = started_at_ms + 60'000;
  r.duration_ms = 59'960;
  r.file = id + ".mp4";
  r.bytes = 1000;
  r.end_reason = EndReason::Stopped;
  return r;
}

}  // namespace framlet::test
