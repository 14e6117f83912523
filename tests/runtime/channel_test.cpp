#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "../support/run_async.hpp"
#include "runtime/channel.hpp"

namespace framlet {
namespace {

namespace asio = boost::asio;
using Kind = ChannelError::Kind;
using test::Harness;

TEST(Channel, TryOperationsReportWhyAndKeepTheValueOnFailure) {
  auto [tx, rx] = make_channel<std::unique_ptr<int>>(1);
  EXPECT_EQ(rx.try_receive().error().kind(), Kind::Empty);

  auto first = std::make_unique<int>(1);
  ASSERT_TRUE(tx.try_send(first));
  EXPECT_EQ(first, nullptr);
  EXPECT_EQ(rx.size(), 1u);

  auto second = std::make_unique<int>(2);
  auto full = tx.try_send(second);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind(), Kind::Full);
  EXPECT_EQ(full.error().message(), "no available capacity");
  ASSERT_NE(second, nullptr);

  rx.close();
  auto closed = tx.try_send(second);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "channel closed");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(*second, 2);

  // Closed, but the item put in before is still there.
  auto got = rx.try_receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(**got, 1);
  EXPECT_EQ(rx.try_receive().error().kind(), Kind::Closed);
}

TEST(Channel, LastSenderGoneClosesAfterTheBufferedItems) {
  Harness h;
  std::vector<int> got;
  bool ended = false;
  h.spawn([&]() -> Awaitable<void> {
    auto [tx, rx] = make_channel<int>(4);
    for (int i : {1, 2, 3}) EXPECT_TRUE(tx.try_send(i));
    {
      auto copy = tx;
      auto moved = std::move(tx);
    }  // every sender is gone now
    EXPECT_TRUE(rx.is_closed());
    while (auto item = co_await rx.receive()) got.push_back(*item);
    ended = true;
    EXPECT_EQ(co_await rx.receive(), std::nullopt);  // stays ended
  });
  ASSERT_TRUE(h.run());
  EXPECT_TRUE(h.errors().empty());
  EXPECT_TRUE(ended);
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
}

TEST(Channel, WaitingSendersGetInWhenRoomAppearsInTheirOrder) {
  Harness h;
  auto [tx, rx] = make_channel<int>(1);
  ASSERT_TRUE(tx.try_send(1));
  auto strand = asio::make_strand(h.ioc);
  // Both senders run on one strand so they queue up in a known order.
  for (int v : {2, 3}) {
    h.spawn_on(strand, [tx = tx, v]() -> Awaitable<void> { EXPECT_TRUE(co_await tx.send(v)); });
  }
  std::vector<int> got;
  h.spawn_on(strand, [&, rx = rx]() -> Awaitable<void> {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);  // let both senders wait
    EXPECT_EQ(rx.size(), 1u);
    for (int i = 0; i < 3; ++i) got.push_back(*co_await rx.receive());
  });
  ASSERT_TRUE(h.run());
  EXPECT_TRUE(h.errors().empty());
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
}

TEST(Channel, CloseEndsWaitingReceiversAndSenders) {
  Harness h;
  auto [tx, rx] = make_channel<int>(1);
  auto [tx2, rx2] = make_channel<int>(1);
  ASSERT_TRUE(tx2.try_send(0));  // full: the next send waits
  std::optional<std::optional<int>> received;
  std::optional<std::expected<void, ChannelError>> sent;
  h.spawn([&, rx = rx]() -> Awaitable<void> { received = co_await rx.receive(); });
  h.spawn([&, tx2 = tx2]() -> Awaitable<void> { sent = co_await tx2.send(1); });
  h.spawn([&]() -> Awaitable<void> {
    // Give the other two time to start waiting; their end is what matters.
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
    co_await t.async_wait(asio::use_awaitable);
    rx.close();
    rx2.close();
  });
  ASSERT_TRUE(h.run());
  EXPECT_TRUE(h.errors().empty());
  ASSERT_TRUE(received);
  EXPECT_EQ(*received, std::nullopt);
  ASSERT_TRUE(sent);
  ASSERT_FALSE(*sent);
  EXPECT_EQ(sent->error().kind(), Kind::Closed);
  EXPECT_EQ(*rx2.try_receive(), 0);  // the buffered item survived the close
}

TEST(Channel, LastReceiverGoneFailsSendersAndDropsTheItems) {
  Harness h;
  auto item = std::make_shared<int>(7);
  std::weak_ptr<int> watch = item;
  auto [tx, rx] = make_channel<std::shared_ptr<int>>(1);
  ASSERT_TRUE(tx.try_send(std::move(item)));
  std::optional<std::expected<void, ChannelError>> sent;
  h.spawn([&, tx = tx]() -> Awaitable<void> { sent = co_await tx.send(std::make_shared<int>(8)); });
  h.spawn([&, rx = std::move(rx)]() mutable -> Awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
    co_await t.async_wait(asio::use_awaitable);
    auto last = std::move(rx);
  });
  ASSERT_TRUE(h.run());
  EXPECT_TRUE(h.errors().empty());
  ASSERT_TRUE(sent);
  EXPECT_FALSE(*sent);
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(tx.try_send(std::make_shared<int>(9)).error().kind(), Kind::Closed);
}

// A receive that is cancelled while it waits; `before_cancel` runs on the
// receiver's strand just before the cancellation is signalled.
template <class F>
Awaitable<void> cancelled_receive(Receiver<int> rx, F before_cancel, boost::system::error_code& ec,
                                        std::optional<int>& value) {
  asio::cancellation_signal signal;
  asio::post(co_await asio::this_coro::executor, [&] {
    before_cancel();
    signal.emit(asio::cancellation_type::terminal);
  });
  std::tie(ec, value) =
      co_await rx.async_receive(asio::bind_cancellation_slot(signal.slot(), asio::as_tuple(asio::use_awaitable)));
}

TEST(Channel, CancelledReceiveTakesNothingAndLeavesTheChannelUsable) {
  Harness h;
  auto [tx, rx] = make_channel<int>(1);
  boost::system::error_code ec;
  std::optional<int> value;
  h.spawn([&, rx = rx]() { return cancelled_receive(rx, [] {}, ec, value); });
  ASSERT_TRUE(h.run());
  EXPECT_EQ(ec, asio::error::operation_aborted);
  EXPECT_EQ(value, std::nullopt);
  // Asio's own channel reports "full" here.
  ASSERT_TRUE(tx.try_send(5));
  EXPECT_EQ(*rx.try_receive(), 5);
}

TEST(Channel, ItemHandedOverBeforeTheCancellationIsDelivered) {
  Harness h;
  auto [tx, rx] = make_channel<int>(1);
  boost::system::error_code ec;
  std::optional<int> value;
  h.spawn([&, rx = rx]() {
    return cancelled_receive(rx, [&] { EXPECT_TRUE(tx.try_send(7)); }, ec, value);
  });
  ASSERT_TRUE(h.run());
  EXPECT_FALSE(ec);
  EXPECT_EQ(value, 7);
  EXPECT_EQ(rx.try_receive().error().kind(), Kind::Empty);
}

TEST(Channel, CancelledSendPutsNothingIn) {
  Harness h;
  auto [tx, rx] = make_channel<int>(1);
  ASSERT_TRUE(tx.try_send(1));
  boost::system::error_code ec;
  h.spawn([&, tx = tx]() -> Awaitable<void> {
    asio::cancellation_signal signal;
    asio::post(co_await asio::this_coro::executor, [&] { signal.emit(asio::cancellation_type::terminal); });
    std::tie(ec) = co_await tx.async_send(2, asio::bind_cancellation_slot(signal.slot(), asio::as_tuple(asio::use_awaitable)));
  });
  ASSERT_TRUE(h.run());
  EXPECT_EQ(ec, asio::error::operation_aborted);
  EXPECT_EQ(*rx.try_receive(), 1);
  EXPECT_EQ(rx.try_receive().error().kind(), Kind::Empty);
}

TEST(Channel, SetNotifyWakesOnEveryArrivalAndOnClose) {
  Harness h;
  h.spawn([]() -> Awaitable<void> {
    using std::chrono::milliseconds;
    auto [tx, rx] = make_channel<int>(4);
    EXPECT_TRUE(tx.try_send(1));
    Notify wake;
    rx.set_notify(wake);
    EXPECT_TRUE(co_await wake.wait_for(milliseconds(0))) << "an item already waiting counts";
    EXPECT_FALSE(co_await wake.wait_for(milliseconds(0)));

    EXPECT_TRUE(tx.try_send(2));
    EXPECT_TRUE(co_await wake.wait_for(milliseconds(0))) << "try_send";
    EXPECT_TRUE(co_await tx.send(3));
    EXPECT_TRUE(co_await wake.wait_for(milliseconds(0))) << "send";
    EXPECT_EQ(*rx.try_receive(), 1);
    EXPECT_FALSE(co_await wake.wait_for(milliseconds(0))) << "taking an item is no arrival";

    { auto gone = std::move(tx); }
    EXPECT_TRUE(co_await wake.wait_for(milliseconds(0))) << "close";
    EXPECT_EQ(*rx.try_receive(), 2);
    EXPECT_EQ(*rx.try_receive(), 3);
    EXPECT_EQ(rx.try_receive().error().kind(), Kind::Closed);
  });
  ASSERT_TRUE(h.run());
  EXPECT_TRUE(h.errors().empty());
}

// Room taken in advance: a permit counts as a taken place until it sends or
// goes, leaves the asked number of places to plain sends, and its own send
// finds room even when the channel is otherwise full.
TEST(Channel, PermitsHoldTheirPlaceAndLeaveTheAskedRoomToOthers) {
  auto [tx, rx] = make_channel<int>(4);
  auto first = tx.try_reserve(2);
  auto second = tx.try_reserve(2);
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_EQ(tx.try_reserve(2).error().kind(), Kind::Full) << "two places must stay free";
  EXPECT_TRUE(tx.try_send(10));
  EXPECT_TRUE(tx.try_send(11));
  EXPECT_EQ(tx.try_send(12).error().kind(), Kind::Full) << "the permits' places are taken";

  int value = 1;
  EXPECT_TRUE(first->send(value));
  { auto unused = std::move(*second); }  // gives its place back
  EXPECT_TRUE(tx.try_send(13));
  EXPECT_EQ(*rx.try_receive(), 10);
  EXPECT_EQ(*rx.try_receive(), 11);
  EXPECT_EQ(*rx.try_receive(), 1);
  EXPECT_EQ(*rx.try_receive(), 13);

  auto last = tx.try_reserve();
  ASSERT_TRUE(last);
  rx.close();
  EXPECT_EQ(tx.try_reserve().error().kind(), Kind::Closed);
  int late = 2;
  EXPECT_EQ(last->send(late).error().kind(), Kind::Closed);
}

// Whoever waits for room hears of every place that comes free: an item
// taken, a permit given back, and the close.
TEST(Channel, RoomNotifyWakesWhenAPlaceComesFreeAndOnClose) {
  Harness h;
  h.spawn([]() -> Awaitable<void> {
    using std::chrono::milliseconds;
    auto [tx, rx] = make_channel<int>(2);
    Notify room;
    tx.add_room_notify(room);
    EXPECT_TRUE(tx.try_send(1));
    auto permit = tx.try_reserve();
    EXPECT_FALSE(co_await room.wait_for(milliseconds(0))) << "nothing came free yet";
    EXPECT_EQ(*rx.try_receive(), 1);
    EXPECT_TRUE(co_await room.wait_for(milliseconds(0))) << "an item taken";
    permit = tx.try_reserve();  // the old permit's place goes back as the new one takes it
    EXPECT_TRUE(co_await room.wait_for(milliseconds(0))) << "a permit given back";
    rx.close();
    EXPECT_TRUE(co_await room.wait_for(milliseconds(0))) << "close";
  });
  ASSERT_TRUE(h.run());
  EXPECT_TRUE(h.errors().empty());
}

// Several watchers each hear of every place that comes free, and of the
// close; a copy added again counts once, so removing it once is enough.
TEST(Channel, EveryRoomWatcherHearsOfEachFreedPlaceUntilRemoved) {
  Harness h;
  h.spawn([]() -> Awaitable<void> {
    using std::chrono::milliseconds;
    auto [tx, rx] = make_channel<int>(1);
    Notify dispatcher;
    Notify publisher;
    const Notify publisher_copy = publisher;
    tx.add_room_notify(dispatcher);
    tx.add_room_notify(publisher);
    tx.add_room_notify(publisher_copy);
    EXPECT_TRUE(tx.try_send(1));
    EXPECT_EQ(*rx.try_receive(), 1);
    EXPECT_TRUE(co_await dispatcher.wait_for(milliseconds(0)));
    EXPECT_TRUE(co_await publisher.wait_for(milliseconds(0)));

    tx.remove_room_notify(publisher_copy);
    EXPECT_TRUE(tx.try_send(2));
    EXPECT_EQ(*rx.try_receive(), 2);
    EXPECT_TRUE(co_await dispatcher.wait_for(milliseconds(0)));
    EXPECT_FALSE(co_await publisher.wait_for(milliseconds(0))) << "removed";

    tx.remove_room_notify(publisher);  // no longer there: nothing happens
    tx.add_room_notify(publisher);
    rx.close();
    EXPECT_TRUE(co_await dispatcher.wait_for(milliseconds(0))) << "close";
    EXPECT_TRUE(co_await publisher.wait_for(milliseconds(0))) << "close";
  });
  ASSERT_TRUE(h.run());
  EXPECT_TRUE(h.errors().empty());
}

// A permit's send hands the item straight to a waiting receiver, and the
// place it held comes free for the next sender.
TEST(Channel, APermitSentToAWaitingReceiverGivesItsPlaceBack) {
  Harness h;
  auto [tx, rx] = make_channel<int>(1);
  auto strand = asio::make_strand(h.ioc);
  int received = 0;
  h.spawn_on(strand, [&, tx = tx, rx = rx]() -> Awaitable<void> {
    auto permit = tx.try_reserve();
    EXPECT_TRUE(permit);
    auto receive = [&received, rx]() -> Awaitable<void> { received = *co_await rx.receive(); };
    asio::co_spawn(co_await asio::this_coro::executor, receive, asio::detached);
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);  // the receiver waits now
    int value = 6;
    EXPECT_TRUE(permit->send(value));
    EXPECT_TRUE(tx.try_send(7)) << "the permit's place came free";
  });
  ASSERT_TRUE(h.run());
  EXPECT_TRUE(h.errors().empty());
  EXPECT_EQ(received, 6);
  EXPECT_EQ(*rx.try_receive(), 7);
}

// A share bounds what its senders have in the channel until a receiver
// takes it, and a permit reserved beside it leaves free exactly the places
// the share may still take: neither kind takes the other's part.
TEST(Channel, ASharesItemsCountUntilTakenAndPermitsLeaveItsPartFree) {
  auto [tx, rx] = make_channel<int>(6);
  const ChannelShare share(2);
  int a = 1, b = 2, c = 3;
  EXPECT_TRUE(tx.try_send(a, share));
  std::vector<Permit<int>> rooms;
  while (auto room = tx.try_reserve(0, share)) rooms.push_back(std::move(*room));
  EXPECT_EQ(rooms.size(), 4u) << "one place stays for the share";
  EXPECT_TRUE(tx.try_send(b, share));
  EXPECT_EQ(share.held(), 2u);
  rooms.pop_back();
  EXPECT_EQ(tx.try_send(c, share).error().kind(), Kind::Full) << "the share is used up, whatever is free";
  EXPECT_TRUE(tx.try_send(9)) << "a plain send takes the freed place";
  EXPECT_EQ(*rx.try_receive(), 1);
  EXPECT_EQ(share.held(), 1u);
  EXPECT_TRUE(tx.try_send(c, share)) << "what a receiver took is the share's again";
  rooms.clear();
  while (rx.try_receive()) {
  }
  EXPECT_EQ(share.held(), 0u);
}

// push goes past the capacity up to its own limit, and takes out first the
// queued items it supersedes, so the newest of each kind stays, behind what
// was sent before it; a closed channel refuses it.
TEST(Channel, PushPassesTheCapacityAndReplacesWhatItSupersedes) {
  auto [tx, rx] = make_channel<std::string>(2);
  const auto same_key = [](const std::string& v) {
    return [key = v.substr(0, 1)](const std::string& queued) { return queued.starts_with(key); };
  };
  for (const char* v : {"a1", "b1", "a2", "c1", "b2"}) {
    std::string value = v;
    EXPECT_TRUE(tx.push(value, 4, same_key(value))) << v;
  }
  std::string more = "d1";
  EXPECT_EQ(tx.push(more, 3, same_key(more)).error().kind(), Kind::Full);
  EXPECT_EQ(more, "d1") << "left with the caller";
  std::string first = "a3";
  EXPECT_TRUE(tx.push(first, 3, same_key(first))) << "a superseded item makes its own room";
  std::vector<std::string> got;
  while (auto v = rx.try_receive()) got.push_back(*v);
  EXPECT_EQ(got, (std::vector<std::string>{"c1", "b2", "a3"}));
  rx.close();
  std::string late = "z";
  EXPECT_EQ(tx.push(late, 4, same_key(late)).error().kind(), Kind::Closed);
}

}  // namespace
}  // namespace framlet
