// Placeholder until the real pipeline lands: Capture lets everything through and
// keeps the lines; without a Capture nothing passes.
#include <mutex>

#include "logging/log.hpp"
#include "text/text.hpp"

namespace framlet::logging {
namespace detail {
// Zero outside a Capture and 5 inside one; enabled passes every event whenever it is nonzero,
// whatever the level or target.
std::atomic<std::uint8_t> g_max_level{0};
// Advanced under the lock at each Capture start and end, so its value changes with every change of
// g_max_level.
std::atomic<std::uint32_t> g_generation{0};
}  // namespace detail

namespace {
std::mutex g_mutex;
// Allocated by Capture's constructor and freed by its destructor; while it is null, write_event
// still builds each line and then discards it.
std::vector<std::string>* g_capture = nullptr;
}  // namespace

Field text(std::string_view name, std::string_view value) { return {name, text::quoted(value)}; }

bool enabled(Level, std::string_view) { return detail::g_max_level.load() != 0; }

void write_event(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) {
  // Indexed by the level's integer value, so a level must convert to 0..5; WARN and INFO are
  // padded to five characters so that targets line up.
  static constexpr std::string_view names[] = {"", "ERROR", " WARN", " INFO", "DEBUG", "TRACE"};
  std::string line(names[static_cast<int>(level)]);
  line += ' ';
  line += target;
  line += ": ";
  line += message;
  for (const auto& f : fields) {
    line += ' ';
    line += f.name;
    line += '=';
    line += f.value;
  }
  std::lock_guard lock(g_mutex);
  if (g_capture) g_capture->push_back(std::move(line));
}

void init_logging(std::string_view) {}
void apply_log_level(std::string_view) {}

namespace testing {
Capture::Capture(std::string_view) {
  std::lock_guard lock(g_mutex);
  g_capture = new std::vector<std::string>();
  detail::g_max_level = 5;
  ++detail::g_generation;
}
Capture::~Capture() {
  std::lock_guard lock(g_mutex);
  delete g_capture;
  g_capture = nullptr;
  detail::g_max_level = 0;
  ++detail::g_generation;
}
std::vector<std::string> Capture::lines() const {
  std::lock_guard lock(g_mutex);
  // The copy is taken under the lock, so matching scans it without holding the mutex.
  return g_capture ? *g_capture : std::vector<std::string>{};
}
std::vector<std::string> Capture::matching(std::string_view needle) const {
  std::vector<std::string> out;
  // A plain substring test: "WARN" also matches a message that merely contains it.
  for (auto& l : lines())
    if (l.find(needle) != std::string::npos) out.push_back(l);
  return out;
}
}  // namespace testing
}  // namespace framlet::logging
