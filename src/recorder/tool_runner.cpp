#include "recorder/tool_runner.hpp"

#include <array>
#include <chrono>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "runtime/child.hpp"
#include "text/text.hpp"
#include "units/units.hpp"

namespace framlet {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

std::string io_error_text(const error_code& ec) {
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
    return text::os_error_text(ec.value());
  return ec.message();
}

// Which end of a long output is kept.
enum class Keep : std::uint8_t { Head, Tail };

// What was kept of a pipe's output, and whether anything was dropped.
struct Collected {
  std::string data;
  bool cut = false;
};

// Reads the pipe to its end, keeping at most kToolOutputLimit bytes of it;
// a closed pipe gives nothing.
Awaitable<std::expected<Collected, error_code>> read_all(asio::readable_pipe& pipe, Keep keep) {
  Collected kept;
  if (!pipe.is_open()) co_return kept;
  std::array<char, 8192> buf;
  while (true) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (keep == Keep::Head) {
      const std::size_t room = kToolOutputLimit - kept.data.size();
      kept.data.append(buf.data(), std::min(n, room));
      if (n > room) kept.cut = true;
    } else {
      kept.data.append(buf.data(), n);
      // Trimmed in batches, so the copying stays linear in the output.
      if (kept.data.size() > 2 * kToolOutputLimit) {
        kept.data.erase(0, kept.data.size() - kToolOutputLimit);
        kept.cut = true;
      }
    }
    if (ec == asio::error::eof) break;
    if (ec) co_return std::unexpected(ec);
  }
  if (kept.data.size() > kToolOutputLimit) {
    kept.data.erase(0, kept.data.size() - kToolOutputLimit);
    kept.cut = true;
  }
  co_return kept;
}

struct Finished {
  std::expected<Collected, error_code> out;
  std::expected<Collected, error_code> err;
  WaitResult status;
};

// The child's exit and the ends of both its pipes, read concurrently so that a
// talkative child never blocks on a full pipe.
Awaitable<Finished> finish(Child& child, asio::readable_pipe& out, asio::readable_pipe& err) {
  using namespace asio::experimental::awaitable_operators;
  auto [o, e, s] = co_await (read_all(out, Keep::Head) && read_all(err, Keep::Tail) && child.wait());
  Finished finished{std::move(o), std::move(e), std::move(s)};
  co_return finished;
}

// A killed tool that does not end (stuck in the kernel) is given up after
// kKillWaitLimit: dropping it leaves it to a later reaping, where waiting on
// would keep this coroutine and the child's descriptors for ever.
Awaitable<void> reap(Child child) { (void)co_await child.wait_for(kKillWaitLimit); }

// The last line of `err` without its line end; empty when there is none.
std::string last_line(std::string_view err) {
  if (err.ends_with('\n')) {
    err.remove_suffix(1);
    if (err.ends_with('\r')) err.remove_suffix(1);
  }
  const std::size_t nl = err.rfind('\n');
  return text::lossy_utf8(nl == std::string_view::npos ? err : err.substr(nl + 1));
}

template <class... A>
ToolOutcome failure(fmt::format_string<A...> format, A&&... args) {
  return std::unexpected(ToolError{fmt::format(format, std::forward<A>(args)...)});
}

}  // namespace

Awaitable<ToolOutcome> run_tool(std::string program, std::vector<std::string> args, std::uint64_t limit_s) {
  using namespace asio::experimental::awaitable_operators;
  const auto limit = limit_from_seconds(limit_s);
  const auto deadline = deadline_after(std::chrono::steady_clock::now(), limit);
  const auto ex = co_await asio::this_coro::executor;

  auto spawned = Child::spawn(ex, program, args,
                              {.in = Child::Stdio::Null, .out = Child::Stdio::Pipe, .err = Child::Stdio::Pipe});
  if (!spawned) {
    ToolError error{.text = fmt::format("could not run {}: {}", program, spawned.error().message()), .started = false};
    co_return std::unexpected(std::move(error));
  }
  Child child = std::move(*spawned);
  asio::readable_pipe out = child.take_stdout();
  asio::readable_pipe err = child.take_stderr();

  asio::steady_timer timer(ex, deadline);
  auto first = co_await (finish(child, out, err) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (first.index() == 1) {
    if (auto [ec] = std::get<1>(first); ec) co_return failure("{}: {}", program, io_error_text(ec));
    (void)child.kill();
    asio::co_spawn(ex, reap(std::move(child)), asio::detached);
    co_return failure("{} took longer than {}", program, text::whole_seconds_text(limit));
  }

  Finished finished = std::get<0>(std::move(first));
  if (!finished.status) co_return failure("{}: {}", program, finished.status.error().message());
  if (!finished.out) co_return failure("{}: {}", program, io_error_text(finished.out.error()));
  if (!finished.err) co_return failure("{}: {}", program, io_error_text(finished.err.error()));
  if (finished.status->success()) {
    std::string out = text::lossy_utf8(finished.out->data);
    if (finished.out->cut) out += kOutputCutMark;
    co_return out;
  }
  std::string err_text = std::move(finished.err->data);
  if (finished.err->cut) err_text.insert(0, kOutputCutMark);
  co_return failure("{} exited with {}: {}", program, describe_exit(*finished.status), last_line(err_text));
}

}  // namespace framlet
