#pragma once
// Structured logging: events with a level, a target, a message and ordered fields,
// one line each on standard output, written without waiting for its reader
// (output.hpp: a bounded backlog, lines dropped and counted when it is full).
// The cost of a disabled event: one relaxed load and a compare when its level
// is above every directive of the filter; otherwise two loads more (the
// filter's generation and the site's cache) and a compare, as long as the site
// has decided since the filter last changed. The first time a site is reached,
// and the first time after each change of the filter, it decides again under
// the filter's shared lock and caches the answer.
#include <array>
#include <atomic>
#include <concepts>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace framlet::logging {

enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };
// The most verbose level a filter lets through; Off lets nothing through.
enum class LevelFilter : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Target of the logging module's own lines (filter changes, dropped lines).
inline constexpr std::string_view kLoggingTarget = "framlet::logging";
// Target of the MQTT client library's own log records.
inline constexpr std::string_view kMosquittoTarget = "mosquitto";
// The built-in `logging.level`.
inline constexpr std::string_view kDefaultLevel = "zorvi_framlet=info,framlet=info,mosquitto=warn";

// One field of an event; `value` holds the rendered form.
struct Field {
  std::string_view name;
  std::string value;
};

// A value shown bare (paths, topics, error details).
inline Field display(std::string_view name, std::string_view value) { return {name, std::string(value)}; }
// A value shown between double quotes with backslash escapes (ids, names).
Field text(std::string_view name, std::string_view value);
// A number in decimal.
template <std::integral T>
Field number(std::string_view name, T value) { return {name, std::to_string(value)}; }
// A value in its debug form, rendered by the caller: 30s, MaxDuration, Some("a"), None.
inline Field debug(std::string_view name, std::string value) { return {name, std::move(value)}; }

namespace detail {
// Highest level any directive of the current filter enables (0: none).
extern std::atomic<std::uint8_t> g_max_level;
// Bumped on every filter change; call sites compare it with their cache.
extern std::atomic<std::uint32_t> g_generation;
}  // namespace detail

// True when the current filter lets an event of this level and target through.
bool enabled(Level level, std::string_view target);

// The most verbose level the current filter lets through for `target`, so that a
// library with a logger of its own (libmosquitto) can be told what to emit.
LevelFilter max_level_for(std::string_view target);

// Formats the event completely and writes it in one piece (no filtering here).
void write_event(Level level, std::string_view target, std::string_view message, std::span<const Field> fields);

// One event site: its level, target and cached filter decision.
class Site {
 public:
  constexpr Site(Level level, std::string_view target) noexcept : level_(level), target_(target) {}
  bool enabled() const noexcept {
    if (static_cast<std::uint8_t>(level_) > detail::g_max_level.load(std::memory_order_relaxed)) return false;
    const std::uint32_t gen = detail::g_generation.load(std::memory_order_acquire);
    const std::uint32_t cached = cache_.load(std::memory_order_relaxed);
    if ((cached >> 1) == (gen & 0x7FFFFFFFu)) return (cached & 1u) != 0;
    const bool on = logging::enabled(level_, target_);
    cache_.store(((gen & 0x7FFFFFFFu) << 1) | (on ? 1u : 0u), std::memory_order_relaxed);
    return on;
  }
  Level level() const noexcept { return level_; }
  std::string_view target() const noexcept { return target_; }

 private:
  Level level_;
  std::string_view target_;
  mutable std::atomic<std::uint32_t> cache_{0xFFFFFFFFu};  // matches no generation
};

template <class... F>
void emit(const Site& site, std::string_view message, F&&... fields) {
  const std::array<Field, sizeof...(F)> all{Field(std::forward<F>(fields))...};
  write_event(site.level(), site.target(), message, all);
}

// Sets up the pipeline once per process with the configured `logging.level`
// (FRAMLET_LOG takes its place when it is valid); later calls keep the first set-up.
// Events before it reach no output.
void init_logging(std::string_view level);

// Replaces the filter while running; reports its outcome as one event. Before
// init_logging it does nothing.
void apply_log_level(std::string_view level);

class Output;
// The console output, standard output as it stood at init_logging; null
// before. It lasts to the end of the process, where it writes what still
// waits within its stall bound.
Output* console_output();

namespace testing {
struct CaptureState;
// While alive, events are filtered by `filter` and their lines (without colour,
// without the final line break) are kept in memory instead of being written;
// on destruction the previous filter and output come back. Captures nest;
// pieces of `filter` that do not parse are left out.
class Capture {
 public:
  explicit Capture(std::string_view filter = "trace");
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  std::vector<std::string> lines() const;
  // Lines that contain `needle`.
  std::vector<std::string> matching(std::string_view needle) const;

 private:
  std::unique_ptr<CaptureState> state_;
};
}  // namespace testing

}  // namespace framlet::logging

// The message expression and the fields are evaluated only when the event passes.
#define FRAMLET_LOG_AT(level, target, ...)                                          \
  do {                                                                              \
    static constinit const ::framlet::logging::Site framlet_log_site_{level, target}; \
    if (framlet_log_site_.enabled()) ::framlet::logging::emit(framlet_log_site_, __VA_ARGS__); \
  } while (0)

#define LOG_ERROR(target, ...) FRAMLET_LOG_AT(::framlet::logging::Level::Error, target, __VA_ARGS__)
#define LOG_WARN(target, ...) FRAMLET_LOG_AT(::framlet::logging::Level::Warn, target, __VA_ARGS__)
#define LOG_INFO(target, ...) FRAMLET_LOG_AT(::framlet::logging::Level::Info, target, __VA_ARGS__)
#define LOG_DEBUG(target, ...) FRAMLET_LOG_AT(::framlet::logging::Level::Debug, target, __VA_ARGS__)
#define LOG_TRACE(target, ...) FRAMLET_LOG_AT(::framlet::logging::Level::Trace, target, __VA_ARGS__)
