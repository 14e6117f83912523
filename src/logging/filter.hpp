#pragma once
// Filter directives: "level", "target" or "target=level", separated by commas.
// A directive's target matches every event target that begins with it (a plain
// byte prefix: "framlet" matches "framlet::app" and also "framlet_x"); the
// directive with the longest matching target decides, and an event that no
// directive matches does not pass.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logging/log.hpp"

namespace framlet::logging {

struct Directive {
  std::string target;  // empty: every target
  LevelFilter level = LevelFilter::Trace;
  bool operator==(const Directive&) const = default;
};

// Why one piece of a filter text does not parse.
struct DirectiveError {
  std::string piece;   // the piece as it stands in the text
  std::string reason;  // e.g. "more than one `=`"
  const std::string& message() const { return reason; }
};

class Filter {
 public:
  Filter() = default;  // no directives: nothing passes
  explicit Filter(std::vector<Directive> directives) : directives_(std::move(directives)) {}

  bool enabled(Level level, std::string_view target) const {
    return static_cast<std::uint8_t>(level) <= static_cast<std::uint8_t>(level_for(target));
  }
  // The deciding directive's level for `target`; Off when none matches.
  LevelFilter level_for(std::string_view target) const;
  // The most verbose level of any directive: nothing above it can pass.
  LevelFilter max_level() const;
  const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;
};

// Every non-empty piece must parse (white space around a piece is ignored); the
// empty text gives a filter without directives.
std::expected<Filter, DirectiveError> parse_filter(std::string_view text);

// Keeps the pieces that parse and lists the others in text order.
struct LenientFilter {
  Filter filter;
  std::vector<DirectiveError> ignored;
};
LenientFilter parse_filter_lenient(std::string_view text);

// The filter chosen at start-up: FRAMLET_LOG (`env`, when set) if it is UTF-8 and
// parses as a whole, else the configured text parsed leniently, falling back to
// "error" when no directive remains.
struct StartupFilter {
  Filter filter;
  bool from_env = false;
  std::vector<DirectiveError> ignored;  // pieces of the configured text dropped
};
StartupFilter startup_filter(std::string_view configured, std::optional<std::string_view> env);

}  // namespace framlet::logging
