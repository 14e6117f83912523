#pragma once
// The task that moves the console output's backlog (logging/output.hpp) on,
// so that no task ever waits for the reader of standard output: while a
// LogDrain lives, a line the descriptor does not take at once waits in the
// backlog, and this task writes it as the descriptor becomes writable (woken
// by the output when a backlog starts, then waiting on the descriptor, or
// retrying every 50 ms where the output has no descriptor of its own to wait
// on). It runs on the request thread, not on the blocking pool: it only ever
// writes what the descriptor takes without waiting, which the request thread
// may do, and a reader that stalls for hours holds no pool thread.
#include <optional>

#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

namespace framlet {

namespace logging {
class Output;
}

class LogDrain {
 public:
  // Attaches a drain task on the runtime's request thread to the console
  // output; an empty LogDrain when logging is not set up.
  static LogDrain start(Runtime& runtime);
  // The same for any output, which must outlive the runtime (tests).
  static LogDrain start(Runtime& runtime, logging::Output& output);

  // Detaches it (lines wait for the reader again, within the output's stall
  // bound) and cancels the task.
  ~LogDrain();
  LogDrain(LogDrain&& other) noexcept;
  LogDrain& operator=(LogDrain&&) = delete;
  LogDrain(const LogDrain&) = delete;

 private:
  LogDrain(logging::Output* output, std::optional<Task> task) : output_(output), task_(std::move(task)) {}

  logging::Output* output_ = nullptr;
  std::optional<Task> task_;
};

}  // namespace framlet
