/*
 * Checks the watch pair from make_watch: the writer replaces the value and counts each set as a
 * version, readers and their copies share what was last set, and a Notify subscribed to a reader
 * gets one wake-up for any run of changes; the coroutine test passes only if the Harness finishes
 * without errors.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <boost/asio/use_awaitable.hpp>

#include "../support/run_async.hpp"
#include "runtime/watch.hpp"

namespace framlet {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::Harness;

TEST(Watch, ReadersSeeTheLatestValueAndItsVersion) {
  auto [writer, reader] = make_watch<std::string>("idle");
  auto copy = reader;
  EXPECT_EQ(reader.get(), "idle");
  EXPECT_EQ(reader.version(), 0u);
  writer.set("recording");
  writer.set("stopping");
  // The copy was made before both sets and still sees them, and the version counts the sets: two
  // after the initial 0.
  auto v = copy.get_versioned();
  EXPECT_EQ(v.value, "stopping");
  EXPECT_EQ(v.version, 2u);
  EXPECT_EQ(writer.reader().get(), "stopping");
}

TEST(Watch, SubscribersGetACoalescedWakeUpPerChange) {
  Harness h;
  h.spawn([]() -> Awaitable<void> {
    auto [writer, reader] = make_watch(0);
    Notify changed;
    reader.subscribe(changed);
    EXPECT_FALSE(co_await changed.wait_for(0ms)) << "subscribing is no change";
    writer.set(1);
    EXPECT_TRUE(co_await changed.wait_for(0ms));
    writer.set(2);
    writer.set(3);
    EXPECT_TRUE(co_await changed.wait_for(0ms));
    // Two sets before one wait left a single pending wake-up, so a second zero-length wait finds
    // nothing.
    EXPECT_FALSE(co_await changed.wait_for(0ms));
    EXPECT_EQ(reader.get(), 3);
    {
      Notify gone;
      reader.subscribe(gone);
    }
    writer.set(4);  // a subscriber that is gone is skipped
    EXPECT_TRUE(co_await changed.wait_for(0ms));
  });
  ASSERT_TRUE(h.run());
  EXPECT_TRUE(h.errors().empty());
}

}  // namespace
}  // namespace framlet
