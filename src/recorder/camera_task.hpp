#pragma once
// The camera task: one per configured camera. It finishes what an earlier run
// left unfinished, then serves the camera's commands one at a time, owns the
// FFmpeg capture while one runs and checks it once a second (maximum duration,
// output that stopped growing, the hard floor of free disk space).
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "config/model.hpp"
#include "config/retention_policy.hpp"
#include "ffmpeg/ffmpeg.hpp"
#include "recorder/recorder.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "storage/store.hpp"
#include "units/units.hpp"

namespace framlet {

// Supervision timing of a camera task.
inline constexpr std::chrono::seconds kSupervisionTick{1};
inline constexpr std::chrono::milliseconds kStartupSlice{100};
// How long a capture that exited (at start-up or later) gets for its last
// error lines to be read: a process it left behind may hold the pipe open.
inline constexpr std::chrono::seconds kStderrDrainLimit{1};

// What spawn_camera gives back.
struct SpawnedCamera {
  RecorderHandle handle;
  Task task;
};

// Starts the recorder task of `camera` on a strand of its own on `ex`, which
// must be the runtime's worker executor itself (Runtime::context(), not a
// strand). Not the executor of a coroutine running under block_on: that one
// belongs to the main thread, and every camera task and every child process
// it forks would run there. Neither waits nor fails.
SpawnedCamera spawn_camera(const boost::asio::any_io_executor& ex, CameraConfig camera, RecorderSettings settings,
                           SharedStore store, RetentionPolicy retention, Sender<CameraEvent> events);

// The body of a recorder task: the recovery, then the loop over commands, the
// capture's end, the supervision tick and the requests of `control` (its
// handles' control, whose wake-up the loop shares with its commands), until a
// Shutdown has been served or the command channel is closed and empty.
Awaitable<void> run_camera(Recorder recorder, Receiver<RecorderCommand> commands,
                           std::shared_ptr<RecorderControl> control);

// Reports a refused start (WARN line, last_error, Failed event, status) and
// gives the error back as the start's reply.
Awaitable<RecorderError> refuse_start(Recorder& recorder, const StartRequest& request, RecorderError error);

// ---- Pieces of the start and the supervision, kept apart to be checked alone ----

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

}  // namespace framlet
