#pragma once
// Runs one short FFmpeg or FFprobe job (remux, probe, thumbnail) to its end under
// a time limit, for the finalisation and the recovery. Both outputs are read
// while the tool runs and kept only in part, so a talkative tool neither
// blocks on a full pipe nor grows the service; one that outlives its limit is
// killed and left to a reaping in the background, so the caller never waits
// past the limit.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "runtime/runtime.hpp"

namespace framlet {

// Why a tool run failed, as one line.
struct ToolError {
  std::string text;
  bool started = true;  // false when the program could not be started at all
  const std::string& message() const { return text; }
};

// Most of a tool's output kept: the first this many bytes of standard output,
// the last of standard error (whose last line tells why a run failed). The rest
// is read and dropped, so a talkative child never grows the service.
inline constexpr std::size_t kToolOutputLimit = 32 * 1024;
// Where output was dropped: after the kept head of standard output, before
// the kept tail of standard error.
inline constexpr std::string_view kOutputCutMark = "[output cut]";

// The child's standard output (invalid UTF-8 replaced by U+FFFD; cut after
// kToolOutputLimit bytes, marked), or why the run failed.
using ToolOutcome = std::expected<std::string, ToolError>;

// Runs `program` with `args`, standard input on the null device, and collects its
// output while waiting. After `limit_s` seconds the child is killed and the run
// fails at once; the child is reaped in the background, or given up when it has
// not ended kKillWaitLimit after the kill. Call it from a coroutine on a strand.
Awaitable<ToolOutcome> run_tool(std::string program, std::vector<std::string> args,
                                std::uint64_t limit_s);

}  // namespace framlet
