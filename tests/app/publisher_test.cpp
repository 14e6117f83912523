// The event publisher on the real runtime: what it hands to the MQTT session's
// queue, in which order, what it does when that queue is full, and when it
// ends. The queue here is a bare channel; the session's own tests run the
// publisher over a real session.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "app/publisher.hpp"
#include "logging/log.hpp"
#include "mqtt/client/client.hpp"
#include "runtime/channel.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

namespace framlet::test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Builds a camera status with only the camera, a test source and a device set; the publisher turns
// it into a publication whose "state" the tests below read as "idle".
CameraStatus idle_status(std::string camera) {
  CameraStatus s;
  s.camera = std::move(camera);
  s.source = Source::Test;
  s.device = "/dev/video0";
  return s;
}

// A finished recording on camera "main" whose file is the id plus ".mp4", so every recording event
// built from it goes to the "framlet/main/v1/event/recording" topic.
Recording finished(std::string id) {
  Recording r;
  r.recording_id = std::move(id);
  r.camera = "main";
  r.file = r.recording_id + ".mp4";
  return r;
}

// Each deleted event therefore belongs to camera "main", whatever its id.
RecordingEvent deleted(std::string id) { return deleted_event(finished(std::move(id))); }

// Runs the publisher between a bare session queue of 256 commands, read back by published(), and
// the two event channels the tests fill before or after start().
class PublisherTest : public ::testing::Test {
 protected:
  // The client holds the sending end of the session queue and a fresh retained table; the
  // receiving ends of the event channels and the stop stay in the fixture until start() moves them
  // into the task.
  PublisherTest() {
    rt = test::make_runtime();
    auto [mtx, mrx] = make_channel<SessionCommand>(256);
    client.emplace(MqttClient{std::move(mtx), std::make_shared<RetainedTable>()});
    queue.emplace(std::move(mrx));
    auto [ctx, crx] = make_channel<CameraEvent>(kCameraEventCapacity);
    camera_tx.emplace(std::move(ctx));
    camera_rx.emplace(std::move(crx));
    auto [rtx, rrx] = make_channel<RecordingEvent>(256);
    recording_tx.emplace(std::move(rtx));
    recording_rx.emplace(std::move(rrx));
    auto [stx, srx] = make_oneshot();
    stop_tx.emplace(std::move(stx));
    stop_rx.emplace(std::move(srx));
  }

  // The task is dropped before the runtime whose executor it was spawned on.
  ~PublisherTest() override {
    publisher.reset();
    rt.reset();
  }

  // Events sent before this wait in their channels, which lets a test fix what the task finds at
  // its first look; the moved-from receivers are reset so the fixture no longer holds them.
  void start() {
    publisher.emplace(Task::spawn(rt->context().get_executor(), "publisher",
                                  publish_events(*client, std::move(*stop_rx), std::move(*camera_rx),
                                                 std::move(*recording_rx), sweep_wake)));
    stop_rx.reset();
    camera_rx.reset();
    recording_rx.reset();
  }

  // An empty result means the task had not ended within `limit`; the tests use short limits to
  // show it is still running.
  std::optional<TaskEnd> join(std::chrono::milliseconds limit = 10s) { return rt->block_on(publisher->join_for(limit)); }

  // The topic and what each publication queued so far is: its "event", or
  // the "state" of a camera status.
  std::vector<std::string> published() {
    std::vector<std::string> out;
    // Drains without waiting; commands that are not publications are skipped. For example, an idle
    // status of "main" gives "framlet/main/status idle".
    while (auto r = queue->try_receive()) {
      if (auto* p = std::get_if<Publication>(&*r)) {
        const auto payload = nlohmann::json::parse(p->payload);
        out.push_back(p->topic + " " + std::string(payload.contains("event") ? payload["event"] : payload["state"]));
      }
    }
    return out;
  }

  // Waits until `count` publications have come (or `limit` has passed).
  std::vector<std::string> wait_published(std::size_t count, std::chrono::milliseconds limit = 10s) {
    std::vector<std::string> out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
      auto more = published();
      out.insert(out.end(), more.begin(), more.end());
      // Polls every 5 ms; a drain may bring more than `count` entries, and at the deadline fewer
      // may be returned.
      if (out.size() < count) std::this_thread::sleep_for(5ms);
    }
    return out;
  }

  std::unique_ptr<Runtime> rt;
  std::optional<MqttClient> client;
  std::optional<Receiver<SessionCommand>> queue;
  std::optional<Sender<CameraEvent>> camera_tx;
  std::optional<Receiver<CameraEvent>> camera_rx;
  std::optional<Sender<RecordingEvent>> recording_tx;
  std::optional<Receiver<RecordingEvent>> recording_rx;
  std::optional<OneshotSender<>> stop_tx;
  std::optional<OneshotReceiver<>> stop_rx;
  Notify sweep_wake;
  std::optional<Task> publisher;
};

TEST_F(PublisherTest, EachCameraEventBecomesItsPublication) {
  ActiveRecording active;
  active.recording_id = "r1";
  // All four are queued before the start, so the expected order is the send order.
  ASSERT_TRUE(camera_tx->try_send(CameraEvent::Status{idle_status("main")}));
  ASSERT_TRUE(camera_tx->try_send(CameraEvent::Started{"main", active}));
  ASSERT_TRUE(camera_tx->try_send(CameraEvent::Finalized{"main", finished("r1")}));
  ASSERT_TRUE(camera_tx->try_send(CameraEvent::Failed{"side", "r2", std::nullopt, "start-failed", "no"}));
  start();
  EXPECT_THAT(wait_published(4), ElementsAre("framlet/main/status idle", "framlet/main/v1/event/recording started",
                                             "framlet/main/v1/event/recording finalized",
                                             "framlet/side/v1/event/recording failed"));
  // The status is retained and kept for the next announcement.
  client->retained->mark_all_unsent();
  // Marking everything unsent and taking it back shows the table holds the status alone: the
  // recording events are not retained.
  const auto retained = client->retained->take_unsent();
  ASSERT_EQ(retained.size(), 1u);
  EXPECT_EQ(retained[0].topic, "framlet/main/status");
  EXPECT_TRUE(retained[0].retain);
  ASSERT_TRUE(stop_tx->send());
  EXPECT_EQ(join(), TaskEnd::Completed);
}

TEST_F(PublisherTest, CameraEventsGoBeforeRecordingEventsThatWaitedLonger) {
  // The recording event is queued first, yet the camera status is published first: the camera
  // channel goes ahead when both hold events.
  ASSERT_TRUE(recording_tx->try_send(deleted("d1")));
  ASSERT_TRUE(camera_tx->try_send(CameraEvent::Status{idle_status("main")}));
  start();
  EXPECT_THAT(wait_published(2),
              ElementsAre("framlet/main/status idle", "framlet/main/v1/event/recording deleted"));
  ASSERT_TRUE(stop_tx->send());
  EXPECT_EQ(join(), TaskEnd::Completed);
}

TEST_F(PublisherTest, EverythingQueuedAtTheStopIsPublishedCameraEventsFirst) {
  for (const char* id : {"d1", "d2"}) ASSERT_TRUE(recording_tx->try_send(deleted(id)));
  for (const char* camera : {"a", "b"}) ASSERT_TRUE(camera_tx->try_send(CameraEvent::Status{idle_status(camera)}));
  // The stop is already there when the task starts, and it still publishes all four before it
  // completes.
  ASSERT_TRUE(stop_tx->send());
  start();
  EXPECT_EQ(join(), TaskEnd::Completed);
  EXPECT_THAT(published(), ElementsAre("framlet/a/status idle", "framlet/b/status idle",
                                       "framlet/main/v1/event/recording deleted",
                                       "framlet/main/v1/event/recording deleted"));
}

TEST_F(PublisherTest, ADroppedStopSenderDrainsAndEndsLikeAStop) {
  ASSERT_TRUE(recording_tx->try_send(deleted("d1")));
  start();
  // Dropping the sender instead of sending counts as the stop.
  stop_tx.reset();
  EXPECT_EQ(join(), TaskEnd::Completed);
  EXPECT_THAT(published(), ElementsAre("framlet/main/v1/event/recording deleted"));
}

TEST_F(PublisherTest, RequestsToSweepPublishNothingAndLeaveOneWakeUp) {
  // Two requests leave one pending wake-up, as the second wait with no time shows.
  ASSERT_TRUE(camera_tx->try_send(CameraEvent::SweepRequested{}));
  ASSERT_TRUE(camera_tx->try_send(CameraEvent::SweepRequested{}));
  ASSERT_TRUE(stop_tx->send());
  start();
  EXPECT_EQ(join(), TaskEnd::Completed);
  EXPECT_THAT(published(), IsEmpty());
  EXPECT_TRUE(rt->block_on(sweep_wake.wait_for(0ms)));
  EXPECT_FALSE(rt->block_on(sweep_wake.wait_for(0ms)));
}

TEST_F(PublisherTest, ClosedEventChannelsLeaveItWaitingForTheStop) {
  camera_tx.reset();
  recording_tx.reset();
  start();
  // With both event channels closed the task keeps running for the whole 300 ms, until the stop
  // comes.
  EXPECT_EQ(join(300ms), std::nullopt);
  ASSERT_TRUE(stop_tx->send());
  EXPECT_EQ(join(), TaskEnd::Completed);
}

TEST_F(PublisherTest, EventsThatArriveWhileItWaitsArePublished) {
  start();
  // The task is waiting, not ended, when the late events come; each is published as it arrives.
  EXPECT_EQ(join(50ms), std::nullopt);
  ASSERT_TRUE(recording_tx->try_send(deleted("late")));
  EXPECT_THAT(wait_published(1), ElementsAre("framlet/main/v1/event/recording deleted"));
  ASSERT_TRUE(camera_tx->try_send(CameraEvent::Status{idle_status("main")}));
  EXPECT_THAT(wait_published(1), ElementsAre("framlet/main/status idle"));
  ASSERT_TRUE(stop_tx->send());
  EXPECT_EQ(join(), TaskEnd::Completed);
}

// A full queue while the session is not connected (a client without a pump
// never is) drops each publication at once with the WARN line and leaves a
// status marked for the pump; the publisher goes on and ends at the stop.
TEST_F(PublisherTest, WhileNotConnectedAFullQueueDropsWithTheWarningAndMarksAStatus) {
  logging::testing::Capture capture("warn");
  // Fills the session queue to its 256 places; nothing reads it here, so every publication after
  // this finds it full.
  while (client->commands.try_send(Publication{"framlet/x", "{}", false, 1})) {
  }
  ASSERT_TRUE(camera_tx->try_send(CameraEvent::Status{idle_status("main")}));
  ASSERT_TRUE(recording_tx->try_send(deleted("d1")));
  ASSERT_TRUE(stop_tx->send());
  start();
  EXPECT_EQ(join(), TaskEnd::Completed);
  // One WARN line for each dropped publication, named by its topic.
  EXPECT_EQ(capture.matching("dropped publication on framlet/main/status (MQTT queue full or closed)").size(), 1u);
  EXPECT_EQ(
      capture.matching("dropped publication on framlet/main/v1/event/recording (MQTT queue full or closed)").size(),
      1u);
  // The dropped status is left marked in the retained table, for the pump to send later.
  EXPECT_TRUE(client->retained->has_unsent());
}

// Connected, it waits for places instead.
TEST_F(PublisherTest, WhileConnectedAFullQueueIsWaitedOutAndNothingIsDropped) {
  logging::testing::Capture capture("warn");
  // Marked connected, the publisher waits for a place in the full queue instead of dropping.
  client->link->set_connected(true);
  std::size_t filler = 0;
  while (client->commands.try_send(Publication{"framlet/x", "{}", false, 1})) ++filler;
  for (const char* id : {"d1", "d2"}) ASSERT_TRUE(recording_tx->try_send(deleted(id)));
  start();
  EXPECT_EQ(join(200ms), std::nullopt) << "it waits";
  // Frees exactly as many places as the filler took, so the two deleted events can then go in.
  for (std::size_t i = 0; i < filler; ++i) ASSERT_TRUE(queue->try_receive());
  EXPECT_THAT(wait_published(2), ElementsAre("framlet/main/v1/event/recording deleted",
                                             "framlet/main/v1/event/recording deleted"));
  ASSERT_TRUE(stop_tx->send());
  EXPECT_EQ(join(), TaskEnd::Completed);
  // No publication was dropped, so no warning was logged.
  EXPECT_TRUE(capture.lines().empty());
}

}  // namespace
}  // namespace framlet::test
