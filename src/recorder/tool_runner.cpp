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

namespace framlet {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

std::string io_error_text(const error_code& ec) {
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
    return text::os_error_text(ec.value());
  return ec.message();
}

// Everything the pipe gives until its end; a closed pipe gives nothing.
asio::awaitable<std::expected<std::string, error_code>> read_all(asio::readable_pipe& pipe) {
  std::string data;
  if (!pipe.is_open()) co_return data;
  std::array<char, 8192> buf;
  while (true) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    data.append(buf.data(), n);
    if (ec == asio::error::eof) co_return data;
    if (ec) co_return std::unexpected(ec);
  }
}

struct Finished {
  std::expected<std::string, error_code> out;
  std::expected<std::string, error_code> err;
  WaitResult status;
};

// The child's exit and the ends of both its pipes, read concurrently so that a
// talkative child never blocks on a full pipe.
asio::awaitable<Finished> finish(Child& child, asio::readable_pipe& out, asio::readable_pipe& err) {
  using namespace asio::experimental::awaitable_operators;
  auto [o, e, s] = co_await (read_all(out) && read_all(err) && child.wait());
  Finished finished{std::move(o), std::move(e), std::move(s)};
  co_return finished;
}

asio::awaitable<void> reap(Child child) { co_await child.wait(); }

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

asio::awaitable<ToolOutcome> run_tool(std::string program, std::vector<std::string> args, std::uint64_t limit_s) {
  using namespace asio::experimental::awaitable_operators;
  const auto deadline = std::chrono::steady_clock::now() + limit_from_seconds(limit_s);
  const auto ex = co_await asio::this_coro::executor;

  auto spawned = Child::spawn(ex, program, args,
                              {.in = Child::Stdio::Null, .out = Child::Stdio::Pipe, .err = Child::Stdio::Pipe});
  if (!spawned) co_return failure("could not run {}: {}", program, spawned.error().message());
  Child child = std::move(*spawned);
  asio::readable_pipe out = child.take_stdout();
  asio::readable_pipe err = child.take_stderr();

  asio::steady_timer timer(ex, deadline);
  auto first = co_await (finish(child, out, err) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (first.index() == 1) {
    if (auto [ec] = std::get<1>(first); ec) co_return failure("{}: {}", program, io_error_text(ec));
    (void)child.kill();
    asio::co_spawn(ex, reap(std::move(child)), asio::detached);
    co_return failure("{} took longer than {}s", program, limit_s);
  }

  Finished finished = std::get<0>(std::move(first));
  if (!finished.status) co_return failure("{}: {}", program, finished.status.error().message());
  if (!finished.out) co_return failure("{}: {}", program, io_error_text(finished.out.error()));
  if (!finished.err) co_return failure("{}: {}", program, io_error_text(finished.err.error()));
  if (finished.status->success()) co_return text::lossy_utf8(*finished.out);
  co_return failure("{} exited with {}: {}", program, describe_exit(*finished.status), last_line(*finished.err));
}

}  // namespace framlet
