// The process-wide pipeline: the filter slot behind a reader-writer lock, the
// console output (output.hpp), the per-site cache invalidation, and the in-memory capture for
// tests.
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include "logging/filter.hpp"
#include "logging/format.hpp"
#include "logging/log.hpp"
#include "logging/output.hpp"
#include "text/text.hpp"

namespace framlet::logging {
namespace detail {
std::atomic<std::uint8_t> g_max_level{0};
std::atomic<std::uint32_t> g_generation{0};
}  // namespace detail

namespace testing {
// The state one Capture puts in force; they nest, the innermost one decides.
struct CaptureState {
  Filter filter;
  CaptureState* previous = nullptr;
  mutable std::mutex lines_mutex;
  std::vector<std::string> lines;
};
}  // namespace testing

namespace {

struct Pipeline {
  // The filter slot and what decides with it. Events read under the shared lock;
  // set-up, filter changes and captures write under the exclusive one.
  std::shared_mutex slot_mutex;
  bool installed = false;  // init_logging registered the pipeline
  bool styled = false;     // standard output was a terminal at set-up
  Filter filter;
  testing::CaptureState* capture = nullptr;

  // Written once by the first init_logging.
  bool handle_stored = false;
  bool precedence = false;

  // Serialises recomputing the maximum level, so an older result never lands last.
  std::mutex recompute_mutex;
  // Standard output as it stood at set-up; made before `installed` is set and
  // kept to the end of the process, so it is used without the slot's lock.
  std::optional<Output> output;
};

Pipeline& pipeline() {
  static Pipeline p;
  return p;
}

// The filter events are decided by; null when nothing passes.
const Filter* effective_filter(const Pipeline& p) {
  if (p.capture) return &p.capture->filter;
  if (p.installed) return &p.filter;
  return nullptr;
}

// Recomputes the maximum level and invalidates every site's cached decision.
void filter_changed() {
  Pipeline& p = pipeline();
  std::lock_guard serial(p.recompute_mutex);
  LevelFilter max = LevelFilter::Off;
  {
    std::shared_lock lock(p.slot_mutex);
    if (const Filter* f = effective_filter(p)) max = f->max_level();
  }
  detail::g_max_level.store(static_cast<std::uint8_t>(max), std::memory_order_relaxed);
  detail::g_generation.fetch_add(1, std::memory_order_release);
}

// Writes all of `data` to `fd`, retrying partial writes and EINTR; any other
// failure drops the rest silently.
void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::optional<std::string_view> env_filter() {
  const char* value = std::getenv("FRAMLET_LOG");
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

struct ReplaceError {
  std::string reason;
  const std::string& message() const { return reason; }
};

std::expected<void, ReplaceError> replace_filter(Filter next) {
  Pipeline& p = pipeline();
  try {
    std::unique_lock lock(p.slot_mutex);
    p.filter = std::move(next);
  } catch (const std::system_error& e) {
    return std::unexpected(ReplaceError{e.what()});
  }
  return {};
}

}  // namespace

Field text(std::string_view name, std::string_view value) { return {name, text::quoted(value)}; }

bool enabled(Level level, std::string_view target) {
  Pipeline& p = pipeline();
  std::shared_lock lock(p.slot_mutex);
  const Filter* f = effective_filter(p);
  return f != nullptr && f->enabled(level, target);
}

LevelFilter max_level_for(std::string_view target) {
  Pipeline& p = pipeline();
  std::shared_lock lock(p.slot_mutex);
  const Filter* f = effective_filter(p);
  return f ? f->level_for(target) : LevelFilter::Off;
}

void write_event(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) {
  const auto now = std::chrono::system_clock::now();
  Pipeline& p = pipeline();
  bool styled = false;
  Output* output = nullptr;
  {
    std::shared_lock lock(p.slot_mutex);
    if (testing::CaptureState* c = p.capture) {
      std::string line = format_line(now, level, target, message, fields, false);
      std::lock_guard lines_lock(c->lines_mutex);
      c->lines.push_back(std::move(line));
      return;
    }
    if (!p.installed) return;
    styled = p.styled;
    output = &*p.output;
  }
  std::string line = format_line(now, level, target, message, fields, styled);
  line += '\n';
  output->write(line);
}

Output* console_output() {
  Pipeline& p = pipeline();
  std::shared_lock lock(p.slot_mutex);
  return p.installed ? &*p.output : nullptr;
}

void init_logging(std::string_view level) {
  StartupFilter chosen = startup_filter(level, env_filter());
  for (const auto& bad : chosen.ignored) write_all(STDERR_FILENO, fmt::format("ignoring `{}`: {}\n", bad.piece, bad.reason));
  Pipeline& p = pipeline();
  {
    std::unique_lock lock(p.slot_mutex);
    if (!p.installed) {
      p.filter = std::move(chosen.filter);
      p.styled = ::isatty(STDOUT_FILENO) == 1;
      p.output.emplace(STDOUT_FILENO, p.styled, Output::Limits{});
      p.installed = true;
    }
    if (!p.handle_stored) {
      p.handle_stored = true;
      p.precedence = chosen.from_env;
    }
  }
  filter_changed();
}

void apply_log_level(std::string_view level) {
  Pipeline& p = pipeline();
  bool precedence = false;
  bool handle = false;
  {
    std::shared_lock lock(p.slot_mutex);
    precedence = p.precedence;
    handle = p.handle_stored;
  }
  const std::string shown = text::quoted(level);
  if (precedence) {
    LOG_INFO(kLoggingTarget,
             fmt::format("logging.level is now {}, but FRAMLET_LOG is set and keeps precedence", shown));
    return;
  }
  if (!handle) return;
  auto next = parse_filter(level);
  if (!next) {
    LOG_WARN(kLoggingTarget, fmt::format("logging.level {} is not a valid filter ({}); keeping the current level",
                                         shown, next.error().message()));
    return;
  }
  if (auto replaced = replace_filter(std::move(*next)); !replaced) {
    LOG_WARN(kLoggingTarget,
             fmt::format("could not apply log level {}: {}", shown, replaced.error().message()));
    return;
  }
  filter_changed();
  LOG_INFO(kLoggingTarget, fmt::format("log level is now {}", shown));
}

namespace testing {

Capture::Capture(std::string_view filter) : state_(std::make_unique<CaptureState>()) {
  state_->filter = parse_filter_lenient(filter).filter;
  Pipeline& p = pipeline();
  {
    std::unique_lock lock(p.slot_mutex);
    state_->previous = p.capture;
    p.capture = state_.get();
  }
  filter_changed();
}

Capture::~Capture() {
  Pipeline& p = pipeline();
  {
    std::unique_lock lock(p.slot_mutex);
    // Normally the innermost one ends first; otherwise unlink it where it stands.
    for (CaptureState** link = &p.capture; *link != nullptr; link = &(*link)->previous) {
      if (*link == state_.get()) {
        *link = state_->previous;
        break;
      }
    }
  }
  filter_changed();
}

std::vector<std::string> Capture::lines() const {
  std::lock_guard lock(state_->lines_mutex);
  return state_->lines;
}

std::vector<std::string> Capture::matching(std::string_view needle) const {
  std::vector<std::string> out;
  for (auto& l : lines())
    if (l.find(needle) != std::string::npos) out.push_back(std::move(l));
  return out;
}

}  // namespace testing
}  // namespace framlet::logging
