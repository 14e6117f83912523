/*
 * Turns a comma-separated filter text into Directive lists and answers per-target level questions
 * from them. Each non-blank piece goes through parse_directive; parse_filter gives up on the first
 * bad piece and reports only that one, while parse_filter_lenient keeps the good pieces and lists
 * the bad ones. startup_filter tries the environment text strictly first, then the configured text
 * leniently, and puts in a single "error" directive for every target when nothing survives.
 * Lookups scan every directive on each call.
 */
#include "logging/filter.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "text/text.hpp"

namespace framlet::logging {

namespace {

// Returns empty for an all-blank piece; otherwise it cuts from the first to the last non-blank
// byte, so " a b\t" gives "a b".
std::string_view trim_blanks(std::string_view s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

bool is_target_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == ':' || c == '-' || c == '.';
}

// The empty text counts as not all digits.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool equals_ignoring_case(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

DirectiveError error(std::string_view piece, std::string reason) { return {std::string(piece), std::move(reason)}; }

std::string bad_level(std::string_view word) {
  return fmt::format("invalid level `{}` (expected trace, debug, info, warn, error, off or 0 to 5)", word);
}

std::string bad_target(std::string_view target) {
  return fmt::format("invalid target `{}` (only letters, digits, `_`, `:`, `-` and `.` are allowed)", target);
}

// Calls `piece_fn` for every piece between commas that is not blank.
template <class F>
void for_each_piece(std::string_view text, F&& piece_fn) {
  std::size_t start = 0;
  // Looping while start <= size also visits the piece after a final comma, and npos is clamped to
  // size. For "a,," the pieces are "a", "" and "", and the blank ones are skipped.
  while (start <= text.size()) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    const std::string_view piece = text.substr(start, comma - start);
    if (!trim_blanks(piece).empty()) piece_fn(piece);
    start = comma + 1;
  }
}

}  // namespace

// Picks the longest directive target that is a byte prefix of `target`; the empty target matches
// everything with length 0. With "framlet=info,framlet::app=debug", the target "framlet::app::x"
// gets Debug and "other" gets Off.
LevelFilter Filter::level_for(std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    // On equal length the later directive wins, as if it replaced the earlier one.
    if (target.starts_with(d.target) && (best == nullptr || d.target.size() >= best->target.size())) best = &d;
  }
  return best ? best->level : LevelFilter::Off;
}

// LevelFilter runs from Off = 0 to Trace = 5, so std::max picks the most verbose level; a filter
// with no directives gives Off.
LevelFilter Filter::max_level() const {
  LevelFilter max = LevelFilter::Off;
  for (const auto& d : directives_) max = std::max(max, d.level);
  return max;
}

namespace {

// "trace", "debug", "info", "warn", "error", "off" in any letter case, or 0 (off) to 5 (trace).
std::optional<LevelFilter> parse_level(std::string_view word) {
  static constexpr std::pair<std::string_view, LevelFilter> kWords[] = {
      {"off", LevelFilter::Off},     {"error", LevelFilter::Error}, {"warn", LevelFilter::Warn},
      {"info", LevelFilter::Info},   {"debug", LevelFilter::Debug}, {"trace", LevelFilter::Trace},
  };
  // A single digit maps straight onto the enum value, so "3" is Info; "05" is not a level.
  if (word.size() == 1 && word[0] >= '0' && word[0] <= '5') return static_cast<LevelFilter>(word[0] - '0');
  for (const auto& [name, level] : kWords)
    if (equals_ignoring_case(word, name)) return level;
  return std::nullopt;
}

// One piece, without the commas; white space around it is ignored.
std::expected<Directive, DirectiveError> parse_directive(std::string_view piece) {
  const std::string_view body = trim_blanks(piece);
  if (body.empty()) return std::unexpected(error(piece, "empty directive"));
  const auto eq = body.find('=');
  if (eq == std::string_view::npos) {
    // A level word alone applies to every target (empty target), so "DEBUG" gives {"", Debug}; a
    // bare target gets Trace.
    if (auto level = parse_level(body)) return Directive{"", *level};
    // A bare number is meant as a level; anything else names a target.
    if (all_digits(body)) return std::unexpected(error(piece, bad_level(body)));
    if (!std::all_of(body.begin(), body.end(), is_target_char)) return std::unexpected(error(piece, bad_target(body)));
    return Directive{std::string(body), LevelFilter::Trace};
  }
  // The text splits at the first `=`. The order of the checks decides the reason reported: "=x=y"
  // reports more than one `=` before the missing target.
  const std::string_view target = body.substr(0, eq);
  const std::string_view word = body.substr(eq + 1);
  if (word.find('=') != std::string_view::npos) return std::unexpected(error(piece, "more than one `=`"));
  if (target.empty()) return std::unexpected(error(piece, "missing target before `=`"));
  if (word.empty()) return std::unexpected(error(piece, "missing level after `=`"));
  if (!std::all_of(target.begin(), target.end(), is_target_char))
    return std::unexpected(error(piece, bad_target(target)));
  const auto level = parse_level(word);
  if (!level) return std::unexpected(error(piece, bad_level(word)));
  return Directive{std::string(target), *level};
}

}  // namespace

std::expected<Filter, DirectiveError> parse_filter(std::string_view text) {
  std::vector<Directive> directives;
  std::optional<DirectiveError> first_error;
  for_each_piece(text, [&](std::string_view piece) {
    // Pieces after the first failure are not parsed at all.
    if (first_error) return;
    auto d = parse_directive(piece);
    if (d) directives.push_back(std::move(*d));
    else first_error = std::move(d.error());
  });
  if (first_error) return std::unexpected(std::move(*first_error));
  return Filter(std::move(directives));
}

LenientFilter parse_filter_lenient(std::string_view text) {
  std::vector<Directive> directives;
  LenientFilter out;
  for_each_piece(text, [&](std::string_view piece) {
    auto d = parse_directive(piece);
    if (d) directives.push_back(std::move(*d));
    else out.ignored.push_back(std::move(d.error()));
  });
  out.filter = Filter(std::move(directives));
  return out;
}

StartupFilter startup_filter(std::string_view configured, std::optional<std::string_view> env) {
  // An environment text that is set but empty parses to a filter without directives and is taken
  // as it is, so nothing passes; only the configured text gets the "error" fallback.
  if (env && text::is_valid_utf8(*env)) {
    if (auto f = parse_filter(*env)) return {std::move(*f), true, {}};
  }
  LenientFilter lenient = parse_filter_lenient(configured);
  StartupFilter out{std::move(lenient.filter), false, std::move(lenient.ignored)};
  // This runs when every configured piece failed or the text was blank.
  if (out.filter.directives().empty()) out.filter = Filter({Directive{"", LevelFilter::Error}});
  return out;
}

}  // namespace framlet::logging
