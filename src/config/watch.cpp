#include "config/watch.hpp"

#include <sys/stat.h>

#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "logging/log.hpp"
#include "text/text.hpp"

namespace framlet {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kTarget = "framlet::config";

}  // namespace

FileStamp file_stamp(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileFacts{
      .modified = {.seconds = static_cast<std::int64_t>(st.st_mtim.tv_sec),
                   .nanoseconds = static_cast<std::uint32_t>(st.st_mtim.tv_nsec)},
      .length = static_cast<std::uint64_t>(st.st_size),
  };
}

Task spawn_config_watcher(const asio::any_io_executor& ex, std::filesystem::path path,
                          std::chrono::milliseconds period, Sender<std::monostate> changes) {
  LOG_INFO(kTarget, "watching " + text::lossy_utf8(path.native()) + " every " + text::duration_text(period) +
                        " for changes");
  // Taken before the task starts, so a change made from here on is reported at
  // the first poll.
  FileStamp first = file_stamp(path);
  return Task::spawn(ex, "config watcher",
                     watch_config(std::move(path), period, std::move(changes), std::move(first)));
}

Awaitable<void> watch_config(std::filesystem::path path, std::chrono::milliseconds period,
                             Sender<std::monostate> changes, FileStamp last_seen) {
  // A zero period would make every tick due at once and spin.
  if (period <= std::chrono::milliseconds::zero()) period = std::chrono::milliseconds(1);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Ticks are due at fixed multiples of the period after the first one; a tick
  // whose time has passed completes at once, so a schedule that fell behind
  // while the send waited catches up one poll after the other.
  auto due = asio::steady_timer::clock_type::now();
  for (;;) {
    timer.expires_at(due);
    co_await timer.async_wait(asio::use_awaitable);
    due += period;
    FileStamp now = file_stamp(path);
    if (now == last_seen) continue;
    last_seen = std::move(now);
    // No polls while this waits: the one entry of the channel bounds the backlog.
    const std::monostate signal;
    auto sent = co_await changes.send(signal);
    if (!sent) co_return;  // the reload task has gone
  }
}

}  // namespace framlet
