#pragma once
// Runs one short FFmpeg or FFprobe job (remux, probe, thumbnail) to its end under
// a time limit.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace framlet {

// Why a tool run failed, as one line.
struct ToolError {
  std::string text;
  const std::string& message() const { return text; }
};

// The child's whole standard output (invalid UTF-8 replaced by U+FFFD), or why
// the run failed.
using ToolOutcome = std::expected<std::string, ToolError>;

// Runs `program` with `args`, standard input on the null device, and collects its
// output while waiting. After `limit_s` seconds the child is killed (and reaped
// in the background) and the run fails. Call it from a coroutine on a strand.
boost::asio::awaitable<ToolOutcome> run_tool(std::string program, std::vector<std::string> args,
                                             std::uint64_t limit_s);

}  // namespace framlet
