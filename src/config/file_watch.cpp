#include "config/file_watch.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "config/file_watch_detail.hpp"
#include "config/load.hpp"
#include "logging/log.hpp"
#include "sys/stat_path.hpp"
#include "text/text.hpp"
#include "units/units.hpp"

namespace framlet {

namespace {

namespace asio = boost::asio;

}  // namespace

FileStamp file_stamp(const std::filesystem::path& path) {
  const auto st = sys::stat_path(path);
  if (!st) return std::nullopt;
  return FileFacts{
      .modified = {.seconds = static_cast<std::int64_t>(st->st_mtim.tv_sec),
                   .nanoseconds = static_cast<std::uint32_t>(st->st_mtim.tv_nsec)},
      .length = static_cast<std::uint64_t>(st->st_size),
  };
}

std::chrono::steady_clock::duration watch_period(std::uint64_t interval_ms) {
  return std::max(limit_from_ms(interval_ms), std::chrono::steady_clock::duration(kMinWatchPeriod));
}

Task spawn_config_watcher(const asio::any_io_executor& ex, std::filesystem::path path,
                          std::chrono::steady_clock::duration period, Sender<std::monostate> changes) {
  LOG_INFO(kConfigTarget, "watching " + text::lossy_utf8(path.native()) + " every " +
                              text::duration_text(period) + " for changes");
  // Taken before the task starts, so a change made from here on is reported
  // once it has held still past the first poll.
  FileStamp first = file_stamp(path);
  return Task::spawn(ex, "config watcher",
                     watch_config(std::move(path), period, std::move(changes), std::move(first)));
}

Awaitable<void> watch_config(std::filesystem::path path, std::chrono::steady_clock::duration period,
                             Sender<std::monostate> changes, FileStamp last_seen) {
  using Clock = asio::steady_timer::clock_type;
  // A zero period would make every tick due at once and spin.
  if (period <= Clock::duration::zero()) period = std::chrono::milliseconds(1);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // What the previous poll saw; the stamp the task starts from counts as seen.
  FileStamp previous = last_seen;
  // Ticks are due at fixed multiples of the period after the first one; a tick
  // whose time has passed completes at once, so a schedule that fell behind
  // while the send waited catches up one poll after the other.
  auto due = Clock::now();
  for (;;) {
    timer.expires_at(due);
    co_await timer.async_wait(asio::use_awaitable);
    FileStamp now = file_stamp(path);
    if (now != previous) {
      // The file is moving, or has just moved: it may be half written. Look
      // again a whole period from now (also after a catch-up poll, which
      // comes right after the one before it) and send only what held still.
      previous = std::move(now);
      due = deadline_after(Clock::now(), period);
      continue;
    }
    due = deadline_after(due, period);
    if (now == last_seen) continue;
    last_seen = std::move(now);
    // No polls while this waits: the one entry of the channel bounds the backlog.
    const std::monostate signal;
    auto sent = co_await changes.send(signal);
    if (!sent) co_return;  // the reload task has gone
  }
}

}  // namespace framlet
