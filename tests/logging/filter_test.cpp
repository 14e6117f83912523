/*
 * Tests the log filter: parse_filter and parse_filter_lenient split comma-separated pieces into
 * target and level directives, Filter gives the level a target gets and whether an event passes,
 * and startup_filter chooses between an environment value and configured text. A piece is a level,
 * a target, or target=level, with levels as names in any case or digits 0 to 5. Errors keep the
 * failing piece and say why it failed.
 */
#include <gtest/gtest.h>

#include <vector>

#include "logging/filter.hpp"

namespace framlet::logging {
namespace {

using LF = LevelFilter;

// A filter of one piece gives that piece's directive, or its error.
TEST(ParseDirective, ValidPieces) {
  struct Case {
    std::string_view piece;
    Directive want;
  };
  // A level alone has an empty target; digits map 0 to off and 1 to 5 from error up to trace.
  const Case cases[] = {
      {"info", {"", LF::Info}},
      {"WARN", {"", LF::Warn}},
      {"Trace", {"", LF::Trace}},
      {"off", {"", LF::Off}},
      {"0", {"", LF::Off}},
      {"1", {"", LF::Error}},
      {"5", {"", LF::Trace}},
      {"framlet", {"framlet", LF::Trace}},  // a target alone: every level
      {"framlet::app=debug", {"framlet::app", LF::Debug}},
      {"mosquitto=3", {"mosquitto", LF::Info}},
      {"zorvi_framlet=ERROR", {"zorvi_framlet", LF::Error}},
      {"framlet=off", {"framlet", LF::Off}},
      {"a.b-c=warn", {"a.b-c", LF::Warn}},
      {"  framlet=info\t", {"framlet", LF::Info}},  // blanks around the piece
  };
  for (const auto& c : cases) {
    auto f = parse_filter(c.piece);
    ASSERT_TRUE(f.has_value()) << c.piece << ": " << f.error().message();
    EXPECT_EQ(f->directives(), std::vector<Directive>{c.want}) << c.piece;
  }
}

TEST(ParseDirective, InvalidPiecesSayWhy) {
  struct Case {
    std::string_view piece;
    std::string_view reason;
  };
  // Blanks are trimmed around the whole piece but not after `=`, so ` info` is an invalid level; a
  // bare number such as 42 is read as a level, not a target, and non-ASCII bytes make a target
  // invalid.
  const Case cases[] = {
      {"x==y", "more than one `=`"},
      {"a=b=c", "more than one `=`"},
      {"=info", "missing target before `=`"},
      {"framlet=", "missing level after `=`"},
      {"framlet=loud", "invalid level `loud` (expected trace, debug, info, warn, error, off or 0 to 5)"},
      {"framlet=6", "invalid level `6` (expected trace, debug, info, warn, error, off or 0 to 5)"},
      {"framlet= info", "invalid level ` info` (expected trace, debug, info, warn, error, off or 0 to 5)"},
      {"42", "invalid level `42` (expected trace, debug, info, warn, error, off or 0 to 5)"},
      {"framlet app",
       "invalid target `framlet app` (only letters, digits, `_`, `:`, `-` and `.` are allowed)"},
      {"framlet[span]=info",
       "invalid target `framlet[span]` (only letters, digits, `_`, `:`, `-` and `.` are allowed)"},
      {"caf\xC3\xA9", "invalid target `caf\xC3\xA9` (only letters, digits, `_`, `:`, `-` and `.` are allowed)"},
  };
  for (const auto& c : cases) {
    auto d = parse_filter(c.piece);
    ASSERT_FALSE(d.has_value()) << c.piece;
    EXPECT_EQ(d.error().message(), c.reason) << c.piece;
    // piece is the whole failing piece, not just the part after `=`.
    EXPECT_EQ(d.error().piece, c.piece);
  }
}

TEST(ParseFilter, StrictTakesAllOrNothing) {
  // Empty pieces between commas and blanks around pieces are skipped.
  auto ok = parse_filter(",framlet=info,, mosquitto=warn ,");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->directives(), (std::vector<Directive>{{"framlet", LF::Info}, {"mosquitto", LF::Warn}}));

  // No pieces at all is a valid filter with no directives.
  for (std::string_view empty : {"", ",", " , ,"}) {
    auto f = parse_filter(empty);
    ASSERT_TRUE(f.has_value()) << empty;
    EXPECT_TRUE(f->directives().empty()) << empty;
  }

  // Strict parsing stops at the first bad piece, so only x==y is reported.
  auto bad = parse_filter("framlet=info,x==y,also=bad=");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().piece, "x==y");  // the first piece that fails
}

TEST(ParseFilter, LenientKeepsWhatParses) {
  // Good pieces are kept in order and each bad one is recorded; the empty piece is skipped, not
  // recorded.
  auto f = parse_filter_lenient("framlet=info,x==y,,=warn,debug");
  EXPECT_EQ(f.filter.directives(), (std::vector<Directive>{{"framlet", LF::Info}, {"", LF::Debug}}));
  ASSERT_EQ(f.ignored.size(), 2u);
  EXPECT_EQ(f.ignored[0].piece, "x==y");
  EXPECT_EQ(f.ignored[1].piece, "=warn");
}

TEST(Filter, LongestMatchingTargetDecides) {
  // Among directives whose target is a byte prefix of the event's target the longest wins; with
  // none, the level-alone directive decides. max_level is the loosest level any directive allows,
  // here trace from framlet::app.
  const Filter f = *parse_filter("warn,framlet=info,framlet::app=trace,framlet::config=off,mosquitto=error");
  struct Case {
    std::string_view target;
    LF want;
  };
  const Case cases[] = {
      {"framlet", LF::Info},
      {"framlet::app", LF::Trace},
      {"framlet::application", LF::Trace},  // a plain prefix, not a path boundary
      {"framlet::config", LF::Off},
      {"framlet::storage", LF::Info},
      {"framlet_x", LF::Info},
      {"mosquitto", LF::Error},
      {"zorvi_framlet", LF::Warn},  // only the level-alone directive matches
      {"", LF::Warn},
  };
  for (const auto& c : cases) EXPECT_EQ(f.level_for(c.target), c.want) << c.target;

  EXPECT_TRUE(f.enabled(Level::Debug, "framlet::app"));
  EXPECT_FALSE(f.enabled(Level::Debug, "framlet::storage"));
  EXPECT_TRUE(f.enabled(Level::Info, "framlet::storage"));
  EXPECT_FALSE(f.enabled(Level::Error, "framlet::config"));
  EXPECT_EQ(f.max_level(), LF::Trace);
}

TEST(Filter, UnmatchedTargetsAndEmptyFiltersPassNothing) {
  // Without a level-alone directive, a target that no directive prefixes gets Off.
  const Filter only = *parse_filter("framlet=debug");
  EXPECT_FALSE(only.enabled(Level::Error, "zorvi_framlet"));
  EXPECT_FALSE(only.enabled(Level::Error, "frame"));  // shorter than the directive
  EXPECT_EQ(only.level_for("mosquitto"), LF::Off);

  // A default Filter has no directives, so it passes nothing and its max level is Off.
  const Filter none;
  EXPECT_FALSE(none.enabled(Level::Error, "framlet"));
  EXPECT_EQ(none.max_level(), LF::Off);
}

TEST(Filter, LaterDirectiveForTheSameTargetWins) {
  // For equal targets the later directive wins, level-alone pieces included.
  EXPECT_EQ(parse_filter("framlet=debug,framlet=warn")->level_for("framlet::app"), LF::Warn);
  EXPECT_EQ(parse_filter("info,error")->level_for("x"), LF::Error);
}

TEST(StartupFilter, ChoosesBetweenEnvironmentAndConfiguration) {
  struct Case {
    std::string_view name;
    std::string_view configured;
    std::optional<std::string_view> env;
    bool from_env;
    std::vector<Directive> want;
    std::vector<std::string> ignored;
  };
  const std::vector<Directive> configured_default{{"framlet", LF::Info}};
  const std::vector<Directive> error_alone{{"", LF::Error}};
  // A set environment value is parsed strictly and wins only when every piece parses, even into an
  // empty filter that passes nothing; otherwise the configured text is parsed leniently and its
  // bad pieces listed in ignored, while bad environment pieces are not. If that leaves no
  // directives, the fallback passes errors for every target.
  const Case cases[] = {
      {"unset", "framlet=info", std::nullopt, false, configured_default, {}},
      {"valid env", "framlet=info", "debug", true, {{"", LF::Debug}}, {}},
      {"empty env lets nothing through", "framlet=info", "", true, {}, {}},
      {"blank pieces only", "framlet=info", " , ", true, {}, {}},
      {"one bad piece voids env", "framlet=info", "debug,framlet=loud", false, configured_default, {}},
      {"env not UTF-8", "framlet=info", "debug,\xFF", false, configured_default, {}},
      {"bad configured piece dropped", "framlet=info,x==y", std::nullopt, false, configured_default, {"x==y"}},
      {"empty configured", "", std::nullopt, false, error_alone, {}},
      {"nothing configured parses", "loud=,=x", std::nullopt, false, error_alone, {"loud=", "=x"}},
      {"bad env and bad configured", "x==y", "framlet=loud", false, error_alone, {"x==y"}},
  };
  for (const auto& c : cases) {
    const StartupFilter s = startup_filter(c.configured, c.env);
    EXPECT_EQ(s.from_env, c.from_env) << c.name;
    EXPECT_EQ(s.filter.directives(), c.want) << c.name;
    std::vector<std::string> ignored;
    for (const auto& e : s.ignored) ignored.push_back(e.piece);
    EXPECT_EQ(ignored, c.ignored) << c.name;
  }
}

}  // namespace
}  // namespace framlet::logging
