// The two ways the service's loops wait for the first of several sources
// without losing anything: poll each source with try_receive, and only when
// none is ready wait on one Notify that every source signals.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "../support/run_async.hpp"
#include "runtime/channel.hpp"
#include "runtime/oneshot.hpp"

namespace framlet {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Kind = ChannelError::Kind;
using test::Harness;

// Like a camera task: its command channel and a periodic tick, tried in
// rotation from a random start each turn; ends when the channel is closed and empty.
Awaitable<void> rotate(Receiver<int> commands, Clock::duration period, std::vector<int>& handled, int& ticks) {
  Notify wake;
  commands.set_notify(wake);
  std::mt19937 rng(std::random_device{}());
  auto next_tick = Clock::now();
  for (;;) {
    bool took = false;
    const unsigned first = rng() % 2;
    for (unsigned k = 0; k < 2 && !took; ++k) {
      if ((first + k) % 2 == 0) {
        auto command = commands.try_receive();
        if (command) {
          handled.push_back(*command);
          took = true;
        } else if (command.error().kind() == Kind::Closed) {
          co_return;
        }
      } else if (const auto now = Clock::now(); now >= next_tick) {
        ++ticks;
        next_tick += period;
        if (next_tick <= now) next_tick = now + period;  // a late tick is not made up
        took = true;
      }
    }
    if (!took) co_await wake.wait_until(next_tick);
  }
}

TEST(Patterns, RotationOverCommandsAndTickLosesNoCommand) {
  Harness h;
  auto [tx, rx] = make_channel<int>(16);
  std::vector<int> handled;
  int ticks = 0;
  h.spawn([&, rx = std::move(rx)]() { return rotate(rx, 2ms, handled, ticks); });
  h.spawn([tx = std::move(tx)]() -> Awaitable<void> {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (int i = 0; i < 400; ++i) {
      EXPECT_TRUE(co_await tx.send(i));  // waits for room when the loop falls behind
      if (i % 40 == 0) {
        pause.expires_after(3ms);
        co_await pause.async_wait(asio::use_awaitable);
      }
    }
  });
  ASSERT_TRUE(h.run());
  EXPECT_TRUE(h.errors().empty());
  ASSERT_EQ(handled.size(), 400u);
  for (int i = 0; i < 400; ++i) EXPECT_EQ(handled[i], i);
  EXPECT_GT(ticks, 0);
}

struct PublisherRun {
  std::vector<std::string> out;
  int waits = 0;
};

// Like the event publisher: camera events before recording events before the
// stop signal; at the stop it drains both channels in that order and ends.
Awaitable<void> prefer(Receiver<std::string> cameras, Receiver<std::string> recordings, OneshotReceiver<> stop,
                             PublisherRun& run) {
  Notify wake;
  cameras.set_notify(wake);
  recordings.set_notify(wake);
  stop.set_notify(wake);
  for (;;) {
    if (auto e = cameras.try_receive()) {
      run.out.push_back(*e);
      continue;
    }
    if (auto e = recordings.try_receive()) {
      run.out.push_back(*e);
      continue;
    }
    if (auto s = stop.try_receive(); s || s.error().kind() == Kind::Closed) break;  // sent or dropped
    ++run.waits;
    co_await wake.wait();
  }
  while (auto e = cameras.try_receive()) run.out.push_back(*e);
  while (auto e = recordings.try_receive()) run.out.push_back(*e);
}

TEST(Patterns, FixedPreferenceTakesCameraEventsFirstAndDrainsAtStop) {
  Harness h;
  auto [cam_tx, cam_rx] = make_channel<std::string>(8);
  auto [rec_tx, rec_rx] = make_channel<std::string>(8);
  auto [stop_tx, stop_rx] = make_oneshot();
  for (const char* e : {"rec1", "rec2"}) ASSERT_TRUE(rec_tx.try_send(e));
  for (const char* e : {"cam1", "cam2"}) ASSERT_TRUE(cam_tx.try_send(e));
  ASSERT_TRUE(stop_tx.send());
  PublisherRun run;
  h.spawn([&]() { return prefer(std::move(cam_rx), std::move(rec_rx), std::move(stop_rx), run); });
  ASSERT_TRUE(h.run());
  EXPECT_TRUE(h.errors().empty());
  EXPECT_EQ(run.out, (std::vector<std::string>{"cam1", "cam2", "rec1", "rec2"}));
  EXPECT_EQ(run.waits, 0);
}

TEST(Patterns, FixedPreferenceWhileWaiting) {
  Harness h;
  auto strand = asio::make_strand(h.ioc);
  auto [cam_tx, cam_rx] = make_channel<std::string>(8);
  auto [rec_tx, rec_rx] = make_channel<std::string>(8);
  auto [stop_tx, stop_rx] = make_oneshot();
  PublisherRun run;
  h.spawn_on(strand, [&]() { return prefer(std::move(cam_rx), std::move(rec_rx), std::move(stop_rx), run); });
  h.spawn_on(strand, [&]() -> Awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    co_await asio::post(ex, asio::use_awaitable);
    EXPECT_EQ(run.waits, 1) << "nothing there yet: the loop waits";
    // Both arrive before the loop runs again: the camera event goes first.
    EXPECT_TRUE(rec_tx.try_send("rec1"));
    EXPECT_TRUE(cam_tx.try_send("cam1"));
    co_await asio::post(ex, asio::use_awaitable);
    EXPECT_EQ(run.out, (std::vector<std::string>{"cam1", "rec1"}));
    // With both channels closed the loop waits for the stop alone.
    { auto gone = std::move(cam_tx); }
    { auto gone = std::move(rec_tx); }
    asio::steady_timer t(ex, 20ms);
    co_await t.async_wait(asio::use_awaitable);
    EXPECT_LE(run.waits, 4) << "closed channels must not make the loop spin";
    { auto dropped = std::move(stop_tx); }  // a dropped stop signal ends it too
  });
  ASSERT_TRUE(h.run());
  EXPECT_TRUE(h.errors().empty());
  EXPECT_EQ(run.out, (std::vector<std::string>{"cam1", "rec1"}));
}

}  // namespace
}  // namespace framlet
