/*
 * Tests for the oneshot pair made by make_oneshot. They check three things: try_receive reports
 * Empty or Closed from the sender's state; send fails with Closed once spent, moved from or with
 * the receiver gone; a waiting receive ends with the value, or with nullopt when the sender goes.
 * The last test drops a reply sender inside a request still queued in a channel, and the requester
 * gets nullopt instead of hanging.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <boost/asio/use_awaitable.hpp>

#include "../support/run_async.hpp"
#include "runtime/channel.hpp"
#include "runtime/oneshot.hpp"

namespace framlet {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Kind = ChannelError::Kind;
using test::Harness;

TEST(Oneshot, TryReceiveFollowsTheSenderSide) {
  struct Case {
    const char* name;
    void (*act)(OneshotSender<std::string>&);
    std::optional<std::string> value;  // what try_receive gives, if anything
    Kind otherwise;
  };
  // In "dropped" the sender is moved into a local that dies at once. The receiver then sees Closed
  // rather than Empty.
  const Case cases[] = {
      {"nothing yet", [](OneshotSender<std::string>&) {}, std::nullopt, Kind::Empty},
      {"sent", [](OneshotSender<std::string>& tx) { EXPECT_TRUE(tx.send("done")); }, "done", Kind::Empty},
      {"dropped", [](OneshotSender<std::string>& tx) { auto gone = std::move(tx); }, std::nullopt, Kind::Closed},
  };
  for (const auto& c : cases) {
    auto [tx, rx] = make_oneshot<std::string>();
    c.act(tx);
    auto got = rx.try_receive();
    if (c.value) {
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(*got, *c.value) << c.name;
      // The value can be taken once only; after that try_receive gives Closed.
      EXPECT_EQ(rx.try_receive().error().kind(), Kind::Closed) << c.name << ": taken once";
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().kind(), c.otherwise) << c.name;
    }
  }
}

TEST(Oneshot, SendFailsOnceSpentOrWithTheReceiverGone) {
  auto [tx, rx] = make_oneshot<int>();
  EXPECT_FALSE(tx.is_closed());
  EXPECT_TRUE(tx.send(1));
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(tx.send(2).error().kind(), Kind::Closed);
  EXPECT_EQ(*rx.try_receive(), 1);

  auto [tx2, rx2] = make_oneshot<int>();
  { auto gone = std::move(rx2); }
  // Dropping the receiver closes the pair from the sender's side too.
  EXPECT_TRUE(tx2.is_closed());
  EXPECT_EQ(tx2.send(3).error().kind(), Kind::Closed);

  // The untyped pair sends with no argument.
  auto [tx3, rx3] = make_oneshot();
  auto moved = std::move(tx3);
  EXPECT_EQ(tx3.send().error().kind(), Kind::Closed) << "a moved-from sender is spent";
  EXPECT_TRUE(moved.send());
  EXPECT_TRUE(rx3.try_receive());
}

// The sender's last act happens on another thread while the receiver waits.
TEST(Oneshot, WaitingReceiverWakesOnSendOrDropFromAnotherThread) {
  for (bool send : {true, false}) {
    Harness h;
    auto [tx, rx] = make_oneshot<int>();
    std::atomic<bool> waiting = false;
    // Starts at -1 so that both outcomes, 42 and nullopt, differ from it.
    std::optional<int> got = -1;
    h.spawn([&, rx = std::move(rx)]() -> Awaitable<void> {
      waiting = true;
      got = co_await rx.receive();
    });
    std::thread other([&, tx = std::move(tx)]() mutable {
      while (!waiting) std::this_thread::yield();
      std::this_thread::sleep_for(5ms);
      if (send) {
        EXPECT_TRUE(tx.send(42));
      }
      // The move ends the sender in both cases: after a send it is spent, otherwise this drop
      // wakes the receiver.
      auto gone = std::move(tx);
    });
    ASSERT_TRUE(h.run(2, 10s)) << send;
    other.join();
    EXPECT_EQ(got, send ? std::optional<int>(42) : std::nullopt);
  }
}

// A request with its reply sender still queued when the handler's channel goes
// away: the requester hears "closed" instead of waiting forever.
TEST(Oneshot, ReplySenderDroppedWithTheQueuedRequest) {
  struct Request {
    int n;
    OneshotSender<int> reply;
  };
  Harness h;
  std::optional<int> answer = -1;
  h.spawn([&]() -> Awaitable<void> {
    auto [tx, rx] = make_channel<Request>(4);
    auto [reply_tx, reply_rx] = make_oneshot<int>();
    Request request{1, std::move(reply_tx)};
    // Capacity 4 lets the send finish although no handler receives.
    EXPECT_TRUE(co_await tx.send(std::move(request)));
    { auto handler_gone = std::move(rx); }
    // The queued request, and the reply sender inside it, went with rx. The receive therefore ends
    // with nullopt.
    answer = co_await reply_rx.receive();
  });
  ASSERT_TRUE(h.run());
  EXPECT_TRUE(h.errors().empty());
  EXPECT_EQ(answer, std::nullopt);
}

}  // namespace
}  // namespace framlet
