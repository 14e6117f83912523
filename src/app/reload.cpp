#include "app/reload.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/log_target.hpp"
#include "config/diff.hpp"
#include "logging/log.hpp"
#include "runtime/blocking.hpp"
#include "text/text.hpp"

namespace framlet {

namespace {

bool names(const std::vector<std::string>& sections, std::string_view name) {
  return std::find(sections.begin(), sections.end(), name) != sections.end();
}

// ["mqtt", "cameras"]
std::string section_list(const std::vector<std::string>& sections) {
  std::vector<std::string> quoted;
  quoted.reserve(sections.size());
  for (const auto& s : sections) quoted.push_back(text::quoted(s));
  return fmt::format("[{}]", fmt::join(quoted, ", "));
}

// A sent stop and a dropped sender both count; only "nothing yet" does not.
bool stop_sent(const OneshotReceiver<>& stop) {
  const auto signal = stop.try_receive();
  return signal || signal.error().kind() != ChannelError::Kind::Empty;
}

}  // namespace

Awaitable<void> reload_config_on_change(LoadedConfig baseline, Receiver<std::monostate> changes,
                                        OneshotReceiver<> stop, RetentionPolicy retention, Notify sweep_wake) {
  // Both sources signal this one notification, so whatever comes after a poll
  // leaves a wake-up pending and the wait ends at once.
  const Notify ready;
  changes.set_notify(ready);
  stop.set_notify(ready);
  for (;;) {
    if (stop_sent(stop)) co_return;
    auto change = changes.try_receive();
    if (!change) {
      if (change.error().kind() != ChannelError::Kind::Empty) co_return;  // the watcher has ended
      co_await ready.wait();
      continue;
    }

    // Reading the file blocks: it runs on the blocking pool. Always the file
    // the service started with, so a path is given and the error is never
    // NotFound.
    // The call is named first: g++ 12 mishandles a lambda temporary with
    // captures inside a co_await operand (its captures are destroyed twice).
    auto read = [file = baseline.path] { return reload_config(file); };
    auto loaded = co_await run_blocking(std::move(read));
    // A read has no effect: stopping here leaves nothing half done.
    if (stop_sent(stop)) co_return;
    if (!loaded) {
      LOG_WARN(kAppTarget, "config not reloaded, keeping the running one: " + config_error_message(loaded.error()));
      continue;
    }

    const ConfigDiff diff = diff_config(baseline, *loaded);
    if (names(diff.applied, "logging")) logging::apply_log_level(loaded->config.logging.level);
    if (names(diff.applied, "retention")) {
      retention->replace(loaded->config.retention);
      LOG_INFO(kAppTarget, "retention policy reloaded");
      sweep_wake.notify();
    }
    if (!diff.restart_needed.empty()) {
      LOG_WARN(kAppTarget,
               "config changed in " + section_list(diff.restart_needed) + "; restart the service to apply it");
    }
    // Also after a change that needs a restart: the next edit is compared with
    // what the file said last, not with what the service runs.
    baseline = std::move(*loaded);
  }
}

}  // namespace framlet
