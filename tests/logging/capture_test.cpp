// The macros, per-site caching and the in-memory capture, in this process (no
// init_logging here: that is once per process and tested through the probe).
#include <gtest/gtest.h>

#include <string>

#include "line.hpp"
#include "logging/log.hpp"

namespace framlet::logging {
namespace {

using namespace std::chrono_literals;

// One fixed site per level, so that the same cached decision is asked each time.
void from_fixed_sites() {
  LOG_ERROR("framlet::app", "e");
  LOG_WARN("framlet::app", "w");
  LOG_INFO("framlet::app", "i");
  LOG_DEBUG("framlet::app", "d");
  LOG_TRACE("framlet::app", "t");
}

std::string levels_of(const testing::Capture& c) {
  std::string out;
  for (const auto& line : c.lines()) out += line.substr(line.rfind(' ') + 1);
  return out;
}

TEST(Capture, KeepsExactLinesWithFieldForms) {
  testing::Capture capture;
  LOG_INFO("framlet::service", "done", display("dir", "/srv/rec"), text("id", "a\"b"), number("bytes", 1024u),
           debug("took", "1.5s"));
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  const auto parts = test_line::parse(lines[0]);
  ASSERT_TRUE(parts) << lines[0];
  EXPECT_EQ(parts->level, " INFO");
  EXPECT_EQ(parts->target, "framlet::service");
  EXPECT_EQ(parts->rest, R"(done dir=/srv/rec id="a\"b" bytes=1024 took=1.5s)");
}

TEST(Capture, FilterChangeReachesSitesThatCachedTheirDecision) {
  // "other=trace" keeps the maximum level at trace throughout, so every change
  // below has to come from the sites' own cached decisions being renewed.
  testing::Capture outer("framlet::app=info,other=trace");
  from_fixed_sites();
  from_fixed_sites();  // now answered from the cache
  EXPECT_EQ(levels_of(outer), "ewiewi");
  {
    testing::Capture more("framlet::app=debug,other=trace");
    from_fixed_sites();
    EXPECT_EQ(levels_of(more), "ewid");
    testing::Capture less("framlet::app=warn,other=trace");
    from_fixed_sites();
    EXPECT_EQ(levels_of(less), "ew");
    testing::Capture none("");
    from_fixed_sites();
    EXPECT_TRUE(none.lines().empty());
  }
  from_fixed_sites();  // the outer filter is back
  EXPECT_EQ(levels_of(outer), "ewiewiewi");
}

TEST(Capture, EndingRestoresThePreviousState) {
  {
    testing::Capture capture("trace");
    EXPECT_TRUE(enabled(Level::Trace, "anything"));
  }
  // No pipeline is set up in this process, so nothing passes again.
  EXPECT_FALSE(enabled(Level::Error, "framlet"));
  EXPECT_EQ(max_level_for("framlet"), LevelFilter::Off);
  EXPECT_EQ(detail::g_max_level.load(), 0);
}

TEST(Capture, DisabledEventEvaluatesNothing) {
  testing::Capture capture("framlet=warn");
  int evaluated = 0;
  auto costly = [&] {
    ++evaluated;
    return std::string("x");
  };
  LOG_DEBUG("framlet::app", costly(), display("f", costly()));
  EXPECT_EQ(evaluated, 0);
  LOG_WARN("framlet::app", costly(), display("f", costly()));
  EXPECT_EQ(evaluated, 2);
}

TEST(MaxLevelFor, FollowsTheCurrentFilter) {
  testing::Capture capture("info,mosquitto=debug,mosquitto::x=off");
  EXPECT_EQ(max_level_for("mosquitto"), LevelFilter::Debug);
  EXPECT_EQ(max_level_for("mosquitto::x"), LevelFilter::Off);
  EXPECT_EQ(max_level_for("zorvi_framlet"), LevelFilter::Info);
  {
    testing::Capture quiet("framlet=trace");
    EXPECT_EQ(max_level_for("mosquitto"), LevelFilter::Off);
  }
  EXPECT_EQ(max_level_for("mosquitto"), LevelFilter::Debug);
}

}  // namespace
}  // namespace framlet::logging
