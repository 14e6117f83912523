#pragma once
// The recorder's small pure rules, apart from the files that apply them so
// that tests check each one alone: the free-space floor and the effective
// maximum duration (start and supervision), the input-format hint and the log
// forms of the start and the capture's end, the supervision tick's deadline,
// and the millisecond and thumbnail arithmetic of the finalisation. Nothing
// outside the recorder and its tests includes this. None fails or waits.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "config/model.hpp"
#include "ffmpeg/ffmpeg.hpp"
#include "runtime/child.hpp"
#include "units/units.hpp"

namespace framlet {

// True when the free space is known and under `floor_mb`; exactly at the floor
// passes, and unknown free space never counts as under it.
bool under_free_floor(std::optional<std::uint64_t> free_bytes, std::uint64_t floor_mb);

// The configured limit, or the request's when it is shorter; at most the far
// limit, so that the deadline, the status and FFmpeg's own "-t" agree (FFmpeg
// refuses a "-t" beyond about 2^63 microseconds and the capture would not start).
std::uint64_t effective_max_duration_s(std::uint64_t configured_s, std::optional<WholeSeconds> requested);

// `detail` with the input-format hint appended when FFmpeg's text says
// "Invalid argument" and the camera asks for an input format.
std::string with_input_format_hint(std::string detail, const CameraConfig& camera);

// ["a", "b c"]: every argument quoted, separated by ", ", within brackets.
std::string argument_list_text(const ArgList& args);

// The debug form of a wait outcome in log lines: Ok(ExitStatus(256)) with the
// raw wait status, or Err(...) with the error's text.
std::string wait_outcome_debug(const WaitResult& result);

// The deadline after a tick due at `due` and taken at `now`: one period after
// `due` when taken on time, one period after `now` when taken late, so late
// ticks are never made up.
std::chrono::steady_clock::time_point next_tick_deadline(std::chrono::steady_clock::time_point due,
                                                         std::chrono::steady_clock::time_point now,
                                                         std::chrono::steady_clock::duration period);

// Whole milliseconds of a duration, saturating.
std::uint64_t duration_ms(VideoDuration d);

// Where the thumbnail is cut: 1 s for an unknown duration or one over 2 s,
// otherwise half of it.
VideoDuration thumbnail_seek(std::optional<VideoDuration> duration);

}  // namespace framlet
