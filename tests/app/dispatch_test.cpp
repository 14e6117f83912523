// The request dispatcher on the real runtime: one task per request, replies as
// each finishes, and its end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "app/dispatch.hpp"
#include "runtime/task.hpp"
#include "../service/service_fixture.hpp"

namespace framlet::test {
namespace {

using ::testing::ElementsAre;

class DispatchTest : public ServiceFixture {
 protected:
  // The session's queue as large as the service's, so the reply rooms are
  // the service's too.
  DispatchTest() {
    auto [tx, rx] = make_channel<SessionCommand>(kSessionQueueCapacity);
    client.emplace(MqttClient{std::move(tx), std::make_shared<RetainedTable>()});
    mqtt_queue.emplace(std::move(rx));
  }

  void start(Admission admission = Admission::for_cameras(1)) {
    // Deeper than the session's: a test sends more at once than the pump would queue.
    auto [tx, rx] = make_channel<IncomingRequest>(256);
    requests.emplace(std::move(tx));
    std::shared_ptr<const ServiceState> shared = state;
    taken = TakenRequests::create(admission);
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
  start({.per_camera = 2, .recorder_rooms = kRecorderRooms});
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

// Starts and stops for as many cameras as there are, each trying for more
// than it may hold: every camera holds at most its share, all of them
// together never more than their part, and the others' part stays whole.
TEST(Admission, StartsAndStopsNeverHoldMoreThanTheirPartForAnyNumberOfCameras) {
  struct Case {
    std::size_t cameras;
    std::size_t per_camera;
    std::size_t taken;  // places the starts and stops get, all cameras together
  };
  static_assert(kRecorderRooms == 32 && kReplyRooms == 48, "the table is worked out for 32 of 48 rooms");
  const Case cases[] = {{1, 32, 32}, {4, 8, 32}, {64, 1, 32}, {0, 32, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cameras);
    const Admission admission = Admission::for_cameras(c.cameras);
    EXPECT_EQ(admission.per_camera, c.per_camera);
    EXPECT_EQ(admission.recorder_rooms, kRecorderRooms);
    auto taken = TakenRequests::create(admission);
    std::vector<TakenRequests::Place> places;
    std::map<std::string, std::size_t> by_camera;
    for (int round = 0; round < 50; ++round) {
      for (std::size_t cam = 0; cam < c.cameras; ++cam) {
        const std::string id = "cam-" + std::to_string(cam);
        if (auto place = taken->try_take(id, true)) {
          places.push_back(std::move(*place));
          ++by_camera[id];
        }
      }
    }
    EXPECT_EQ(places.size(), c.taken);
    for (const auto& [id, held] : by_camera) EXPECT_LE(held, c.per_camera) << id;
    // The rooms left are the other kind's, and it is never refused.
    EXPECT_GE(kReplyRooms - places.size(), kReplyRooms - kRecorderRooms);
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(taken->try_take("cam-0", false).has_value());
    // A place given back is free for another camera's start again.
    if (!places.empty()) {
      places.pop_back();
      EXPECT_TRUE(taken->try_take("cam-" + std::to_string(c.cameras + 1), true).has_value());
    }
  }
}

// Through the dispatcher and the real rooms: every recorder waits (for the
// store), more starts are sent than there are rooms, and a request that
// waits for no recorder is still answered at once; every start taken is
// answered once the recorders go on, and the others were refused at the door.
TEST_F(DispatchTest, StartsAndStopsThatWaitLeaveTheOtherKindItsRoomsForAnyNumberOfCameras) {
  struct Case {
    std::string prefix;  // of the cameras' names, new in each case
    std::size_t cameras;
    std::size_t per_camera;  // starts sent to each camera
  };
  for (const Case& c : {Case{"a", 1, 48}, Case{"b", 4, 12}, Case{"c", 64, 1}}) {
    SCOPED_TRACE(c.cameras);
    std::vector<std::string> cameras;
    for (std::size_t i = 0; i < c.cameras; ++i) cameras.push_back(c.prefix + "-" + std::to_string(i));
    // The previous case's recorders end by themselves once their handles go.
    state.reset();
    cams.clear();
    open({.store_cameras = cameras, .configured = cameras});
    for (const std::string& cam : cameras) add(cam, "dup", 1'000);
    start(Admission::for_cameras(c.cameras));
    {
      auto held = lock();  // each start checks the index under the lock, then finds "dup" there
      for (std::size_t n = 0; n < c.per_camera; ++n) {
        for (const std::string& cam : cameras)
          send(cam, "s-" + std::to_string(n), R"({"command":"start","recording_id":"dup"})");
      }
      for (int n = 0; n < 8; ++n) send(cameras.front(), "d-" + std::to_string(n), R"({"command":"devices"})");
      const auto quick = wait_published(8, 10s);
      ASSERT_EQ(quick.size(), 8u);
      for (const Publication& p : quick) EXPECT_THAT(p.topic, ::testing::HasSubstr("/v1/reply/d-"));
    }
    const auto starts = wait_published(kRecorderRooms);
    EXPECT_EQ(starts.size(), kRecorderRooms);
    for (const Publication& p : starts) EXPECT_THAT(p.payload, ::testing::HasSubstr("duplicate-recording"));
    EXPECT_TRUE(wait_published(1, 300ms).empty());  // the rest were never taken
    EXPECT_TRUE(rt->block_on(taken->wait_all_answered(5s)));
    requests.reset();
    EXPECT_EQ(rt->block_on(dispatcher->join_for(10s)), TaskEnd::Completed);
  }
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
