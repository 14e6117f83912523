// The request dispatcher on the real runtime: one task per request, replies as
// each finishes, and its end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>

#include "app/dispatch.hpp"
#include "runtime/task.hpp"
#include "../service/service_fixture.hpp"

namespace framlet::test {
namespace {

using ::testing::ElementsAre;

class DispatchTest : public ServiceFixture {
 protected:
  void start(std::size_t share = kReplyRooms) {
    auto [tx, rx] = make_channel<IncomingRequest>(kRequestQueueCapacity);
    requests.emplace(std::move(tx));
    std::shared_ptr<const ServiceState> shared = state;
    taken = TakenRequests::create(share);
    dispatcher.emplace(Task::spawn(rt->context().get_executor(), "dispatcher",
                                   dispatch_requests(std::move(rx), *client, shared, taken)));
  }

  void send(std::string camera_id, std::string request_id, std::string payload) {
    ASSERT_TRUE(requests->try_send(IncomingRequest{std::move(camera_id), std::move(request_id), std::move(payload)}));
  }

  static std::vector<std::string> topics(const std::vector<Publication>& publications) {
    std::vector<std::string> out;
    for (const auto& p : publications) out.push_back(p.topic);
    return out;
  }

  std::optional<Sender<IncomingRequest>> requests;
  std::shared_ptr<TakenRequests> taken;
  std::optional<Task> dispatcher;
};

TEST_F(DispatchTest, ARequestThatWaitsHoldsUpNoOther) {
  open();
  start();
  {
    auto held = lock();  // the list waits for the store; the others do not need it
    send("main", "r-1", R"({"command":"list"})");
    send("main", "r-2", R"({"command":"devices"})");
    send("nowhere", "r-3", "not json");
    auto early = wait_published(2);
    std::sort(early.begin(), early.end(), [](const auto& a, const auto& b) { return a.topic < b.topic; });
    EXPECT_THAT(topics(early), ElementsAre("framlet/main/v1/reply/r-2", "framlet/nowhere/v1/reply/r-3"));
  }
  EXPECT_THAT(topics(wait_published(1)), ElementsAre("framlet/main/v1/reply/r-1"));
}

TEST_F(DispatchTest, ACameraWhoseStartsAndStopsHoldTheirShareIsRefusedAtTheDoorAndHoldsUpNoOtherCamera) {
  open({.configured = {"main", "side"}});
  start(2);
  {
    // Main's recorder waits for the store in its start, and the stop queues
    // behind it (side's recorder, too, would wait for the store: it is sent
    // nothing that reaches it).
    auto held = lock();
    send("main", "m-1", R"({"command":"start","recording_id":"m1"})");
    send("main", "m-2", R"({"command":"stop"})");
    send("main", "m-3", R"({"command":"start","recording_id":"m3"})");  // main's share is held: dropped at once
    send("main", "m-4", R"({"command":"devices"})");  // waits for no recorder: takes no share
    send("side", "s-1", R"({"command":"devices"})");
    send("side", "s-2", R"({"command":"devices"})");
    EXPECT_THAT(topics(wait_published(3)),
                ::testing::UnorderedElementsAre("framlet/main/v1/reply/m-4", "framlet/side/v1/reply/s-1",
                                                "framlet/side/v1/reply/s-2"));
  }
  EXPECT_THAT(topics(wait_published(2)), ::testing::UnorderedElementsAre("framlet/main/v1/reply/m-1", "framlet/main/v1/reply/m-2"));
  EXPECT_TRUE(wait_published(1, 300ms).empty());  // m-3 was never taken
  EXPECT_TRUE(rt->block_on(taken->wait_all_answered(5s)));
  // The share is free again.
  send("main", "m-5", R"({"command":"stop"})");
  EXPECT_THAT(topics(wait_published(1)), ElementsAre("framlet/main/v1/reply/m-5"));
}

TEST(TakenRequestsShare, IsAnEqualPartOfTheReplyRoomsAndNeverNone) {
  EXPECT_EQ(TakenRequests::share_of(1), kReplyRooms);
  EXPECT_EQ(TakenRequests::share_of(4), kReplyRooms / 4);
  EXPECT_EQ(TakenRequests::share_of(0), kReplyRooms);
  EXPECT_EQ(TakenRequests::share_of(1000), 1u);
}

TEST_F(DispatchTest, EndsOnceTheRequestChannelIsClosedAndEmpty) {
  open();
  start();
  send("main", "last", R"({"command":"status"})");
  requests.reset();
  EXPECT_EQ(rt->block_on(dispatcher->join_for(10s)), TaskEnd::Completed);
  EXPECT_THAT(topics(wait_published(1)), ElementsAre("framlet/main/v1/reply/last"));
}

TEST_F(DispatchTest, IsCancelledWhileItWaits) {
  open();
  start();
  dispatcher->cancel();
  EXPECT_EQ(rt->block_on(dispatcher->join_for(10s)), TaskEnd::Cancelled);
}

}  // namespace
}  // namespace framlet::test
