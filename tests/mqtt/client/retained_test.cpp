// The retained table and publish: what is kept, in which order, what is
// queued and what is refused with which line. The queue here is a bare
// channel, so nothing takes from it unless the test does.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "logging/log.hpp"
#include "mqtt/client/client.hpp"
#include "../../support/run_async.hpp"

namespace framlet {
namespace {

Publication retained(std::string topic, std::string payload) { return Publication{std::move(topic), std::move(payload), true, 1}; }

std::vector<std::string> topics_of(const std::vector<Publication>& all) {
  std::vector<std::string> out;
  for (const auto& p : all) out.push_back(p.topic);
  return out;
}

// The whole table, as the announcement of a new connection sends it: every
// entry marked, then taken in its latest form.
std::vector<Publication> entries_of(RetainedTable& table) {
  table.mark_all_unsent();
  return table.take_unsent();
}

TEST(RetainedTable, KeepsTheLatestPerTopicInByteOrder) {
  RetainedTable table;
  table.put(retained("framlet/z/status", "1"));
  table.put(retained("framlet/service/status", "2"));
  table.put(retained("framlet/a/status", "3"));
  table.put(retained("framlet/Z/status", "4"));
  table.put(retained("framlet/\xc3\xa4/status", "5"));  // bytes above 0x7F sort after ASCII
  table.put(retained("framlet/z/status", "6"));
  const auto all = entries_of(table);
  EXPECT_EQ(topics_of(all), (std::vector<std::string>{"framlet/Z/status", "framlet/a/status", "framlet/service/status",
                                                      "framlet/z/status", "framlet/\xc3\xa4/status"}));
  EXPECT_EQ(all[3].payload, "6");
}

// A mark says "send this topic again": what goes is the entry as it is when
// taken, and the marks go with it.
TEST(RetainedTable, UnsentEntriesAreTakenInTheirLatestForm) {
  RetainedTable table;
  EXPECT_FALSE(table.has_unsent());
  table.put(retained("framlet/b/status", "stopping"));
  table.put(retained("framlet/a/status", "recording"));
  table.mark_unsent("framlet/b/status");
  table.mark_unsent("framlet/a/status");
  table.put(retained("framlet/b/status", "idle"));
  EXPECT_TRUE(table.has_unsent());
  const auto unsent = table.take_unsent();
  EXPECT_EQ(topics_of(unsent), (std::vector<std::string>{"framlet/a/status", "framlet/b/status"}));
  EXPECT_EQ(unsent[1].payload, "idle");
  EXPECT_FALSE(table.has_unsent());
  EXPECT_TRUE(table.take_unsent().empty());
}

// The pump takes what the in-flight limit lets through, in topic order, each
// entry in the form it has when taken; the rest stay marked for the next turn.
TEST(RetainedTable, MarkedEntriesAreTakenAtMostTheLimitAtATimeInTheirLatestForm) {
  RetainedTable table;
  table.put(retained("framlet/service/status", "online"));
  table.put(retained("framlet/b/status", "recording"));
  table.put(retained("framlet/a/status", "idle"));
  for (const char* topic : {"framlet/service/status", "framlet/b/status", "framlet/a/status"}) table.mark_unsent(topic);
  table.put(retained("framlet/b/status", "stopping"));
  const auto first = table.take_unsent(2);
  EXPECT_EQ(first, (std::vector<Publication>{retained("framlet/a/status", "idle"),
                                             retained("framlet/b/status", "stopping")}));
  EXPECT_TRUE(table.has_unsent());
  table.put(retained("framlet/service/status", "online again"));
  EXPECT_EQ(table.take_unsent(2), std::vector<Publication>{retained("framlet/service/status", "online again")});
  EXPECT_FALSE(table.has_unsent());
  EXPECT_TRUE(table.take_unsent().empty());
  EXPECT_EQ(entries_of(table).size(), 3u) << "taking a mark keeps the entry";
}

// An announcement marks the whole table instead of copying it: what goes out
// is each entry as it is when the pump takes it, a form published after the
// marking included.
TEST(RetainedTable, MarkingAllSendsEveryEntryInTheFormItHasWhenTaken) {
  RetainedTable table;
  table.mark_all_unsent();
  EXPECT_FALSE(table.has_unsent()) << "nothing to mark";
  table.put(retained("framlet/service/status", "online"));
  table.put(retained("framlet/a/status", "recording"));
  table.mark_unsent("framlet/a/status");
  table.mark_all_unsent();
  table.put(retained("framlet/a/status", "idle"));
  EXPECT_TRUE(table.has_unsent());
  EXPECT_EQ(table.take_unsent(), (std::vector<Publication>{retained("framlet/a/status", "idle"),
                                                           retained("framlet/service/status", "online")}));
  EXPECT_FALSE(table.has_unsent());
}

TEST(RetainedTable, ConcurrentPutsLoseNothing) {
  auto table = std::make_shared<RetainedTable>();
  std::vector<std::jthread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([table, t] {
      for (int i = 0; i < 500; ++i) {
        table->put(retained("framlet/" + std::to_string(t) + "-" + std::to_string(i) + "/status", "x"));
        if (i % 50 == 0) (void)entries_of(*table);
      }
    });
  }
  writers.clear();
  EXPECT_EQ(entries_of(*table).size(), 2000u);
}

struct PublishFixture : ::testing::Test {
  std::pair<Sender<SessionCommand>, Receiver<SessionCommand>> channel =
      make_channel<SessionCommand>(kSessionQueueCapacity);
  MqttClient client{channel.first, std::make_shared<RetainedTable>()};

  std::vector<Publication> queued() {
    std::vector<Publication> out;
    while (auto r = channel.second.try_receive()) out.push_back(std::get<Publication>(*r));
    return out;
  }
};

constexpr std::string_view kDropped = "dropped publication on ";

TEST_F(PublishFixture, QueuesEveryPublicationAndKeepsOnlyRetainedOnes) {
  const Publication reply{"framlet/cam/v1/reply/r1", "{\"ok\":true}", false, 1};
  const Publication status = retained("framlet/cam/status", "{}");
  publish(client, reply);
  publish(client, status);
  EXPECT_EQ(queued(), (std::vector<Publication>{reply, status}));
  EXPECT_EQ(entries_of(*client.retained), std::vector<Publication>{status});
}

TEST_F(PublishFixture, FullQueueDropsAtOnceWithTheLineAndKeepsRetainedOnes) {
  logging::testing::Capture capture("warn");
  for (std::size_t i = 0; i < kSessionQueueCapacity; ++i) publish(client, Publication{"framlet/x/" + std::to_string(i), "p", false, 1});
  EXPECT_TRUE(capture.lines().empty());
  publish(client, retained("framlet/cam/status", "late"));
  const auto lines = capture.matching(kDropped);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(" WARN framlet::mqtt::client: dropped publication on framlet/cam/status (MQTT queue "
                                 "full or closed): Failed to send mqtt requests to eventloop"))
      << lines[0];
  // Kept for the next announcement even though it was not queued, and
  // marked to go as soon as the queue drains.
  EXPECT_TRUE(client.retained->has_unsent());
  EXPECT_EQ(entries_of(*client.retained), std::vector<Publication>{retained("framlet/cam/status", "late")});
  EXPECT_EQ(queued().size(), kSessionQueueCapacity);
}

// Rooms held for replies stop short of the publisher's places, and a reply
// published in its room is queued even when the rest of the queue is full.
TEST_F(PublishFixture, RepliesInTheirRoomsNeverCrowdOutThePublishersPlaces) {
  logging::testing::Capture capture("warn");
  std::vector<ReplyRoom> rooms;
  while (auto room = client.commands.try_reserve(kPublisherRoom)) rooms.push_back(std::move(*room));
  EXPECT_EQ(rooms.size(), kSessionQueueCapacity - kPublisherRoom);
  for (std::size_t i = 0; i < kPublisherRoom; ++i)
    publish(client, Publication{"framlet/cam/v1/event/recording", std::to_string(i), false, 1});
  EXPECT_TRUE(capture.lines().empty());
  publish(client, Publication{"framlet/cam/v1/event/recording", "one too many", false, 1});
  EXPECT_EQ(capture.matching(kDropped).size(), 1u);
  for (std::size_t i = 0; i < rooms.size(); ++i)
    publish(client, Publication{"framlet/cam/v1/reply/r" + std::to_string(i), "{}", false, 1}, std::move(rooms[i]));
  EXPECT_EQ(capture.matching(kDropped).size(), 1u);
  EXPECT_EQ(queued().size(), kSessionQueueCapacity);
}

TEST_F(PublishFixture, ClosedQueueDropsWithTheSameRefusal) {
  logging::testing::Capture capture("warn");
  channel.second.close();
  publish(client, Publication{"framlet/cam/v1/event/recording", "{}", false, 1});
  const auto lines = capture.matching(kDropped);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("framlet/cam/v1/event/recording (MQTT queue full or closed): Failed to send mqtt "
                                 "requests to eventloop"));
}

TEST_F(PublishFixture, TopicTheLibraryRefusesIsDroppedAndNotKept) {
  logging::testing::Capture capture("warn");
  for (const std::string& topic : {std::string("framlet/+/status"), std::string("framlet/#"), std::string(),
                                  std::string("framlet/a\0b", 11), std::string("framlet/\xff/status")}) {
    publish(client, retained(topic, "{}"));
  }
  EXPECT_EQ(capture.matching("Failed to send mqtt requests to eventloop").size(), 5u);
  EXPECT_TRUE(queued().empty());
  EXPECT_TRUE(entries_of(*client.retained).empty());
}

TEST_F(PublishFixture, PacketAboveTheLimitIsDroppedAndNotKept) {
  logging::testing::Capture capture("warn");
  const std::string topic = "framlet/cam/status";
  // Header byte, 3-byte remaining length, topic with its length, packet id.
  const std::size_t fits = kMaxPacketBytes - (1 + 3 + 2 + topic.size() + 2);
  ASSERT_EQ(publish_packet_bytes(topic.size(), fits, 1), kMaxPacketBytes);
  publish(client, retained(topic, std::string(fits, 'a')));
  publish(client, retained(topic, std::string(fits + 1, 'b')));
  const auto lines = capture.matching(kDropped);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("dropped publication on framlet/cam/status (MQTT queue full or closed): packet of "
                                 "66561 bytes is larger than the limit of 66560 bytes"))
      << lines[0];
  ASSERT_EQ(queued().size(), 1u);
  EXPECT_EQ(entries_of(*client.retained).at(0).payload, std::string(fits, 'a'));
}

// The DISCONNECT is asked for through the link state, never queued, so no
// full queue can refuse it and the pump can hold it back until the marks
// are sent.
TEST_F(PublishFixture, GoOfflineQueuesTheOfflineStatusAndAsksForTheDisconnect) {
  const ServiceInfo info{"svc", {"b", "a"}, 0};
  EXPECT_FALSE(client.link->disconnect_asked());
  go_offline(client, info);
  EXPECT_TRUE(client.link->disconnect_asked());
  auto first = channel.second.try_receive();
  ASSERT_TRUE(first);
  EXPECT_FALSE(channel.second.try_receive()) << "only the status is queued";
  const auto& status = std::get<Publication>(*first);
  EXPECT_EQ(status.topic, kServiceStatusTopic);
  EXPECT_TRUE(status.retain);
  EXPECT_TRUE(status.payload.starts_with(R"({"service_id":"svc","connected":false,"version":"0.1.0","uptime_s":)"))
      << status.payload;
  EXPECT_EQ(entries_of(*client.retained), std::vector<Publication>{status});
}

TEST_F(PublishFixture, GoOfflineOnAFullQueueLogsOnlyThePublication) {
  logging::testing::Capture capture("trace");
  for (std::size_t i = 0; i < kSessionQueueCapacity; ++i) publish(client, Publication{"framlet/x", "p", false, 1});
  go_offline(client, ServiceInfo{"svc", {}, 0});
  EXPECT_EQ(capture.lines().size(), 1u);
  EXPECT_EQ(capture.matching("dropped publication on framlet/service/status").size(), 1u);
  // Marked, so the pump sends it before the DISCONNECT, which is asked for all the same.
  EXPECT_TRUE(client.retained->has_unsent());
  EXPECT_TRUE(client.link->disconnect_asked());
}

// publish_waiting with a full queue: a client that is not connected (as one
// without a pump never is) drops at once as publish does; a connected one
// waits, each waiter for a place of its own, and when the link drops every
// waiter gives up as publish would.
TEST_F(PublishFixture, PublishWaitingWaitsForRoomOnlyWhileConnected) {
  logging::testing::Capture capture("warn");
  for (std::size_t i = 0; i < kSessionQueueCapacity; ++i) publish(client, Publication{"framlet/x", "p", false, 1});
  test::Harness h;
  const MqttClient copy = client;
  h.spawn([copy]() -> Awaitable<void> { co_await publish_waiting(copy, retained("framlet/a/status", "away")); });
  ASSERT_TRUE(h.run());
  EXPECT_EQ(capture.matching("dropped publication on framlet/a/status (MQTT queue full or closed)").size(), 1u);
  EXPECT_TRUE(client.retained->has_unsent());
  (void)client.retained->take_unsent();

  client.link->set_connected(true);
  test::Harness waiting;
  std::atomic<int> done{0};
  for (const char* camera : {"b", "c", "d"}) {
    const std::string topic = std::string("framlet/") + camera + "/status";
    waiting.spawn([copy, topic, &done]() -> Awaitable<void> {
      co_await publish_waiting(copy, retained(topic, "recording"));
      ++done;
    });
  }
  std::jthread pump([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(done.load(), 0) << "all three wait";
    (void)channel.second.try_receive();  // one place comes free: one of them takes it
    for (int i = 0; i < 500 && done.load() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(done.load(), 1);
    client.link->set_connected(false);
  });
  ASSERT_TRUE(waiting.run());
  pump.join();
  EXPECT_EQ(done.load(), 3);
  EXPECT_EQ(capture.matching(" WARN ").size(), 3u) << "one while away, two when the link dropped";
  const auto marked = client.retained->take_unsent();
  ASSERT_EQ(marked.size(), 2u);
  const auto queued_statuses = [&] {
    std::size_t n = 0;
    for (const auto& p : queued()) n += p.retain ? 1 : 0;
    return n;
  }();
  EXPECT_EQ(queued_statuses, 1u);
}

}  // namespace
}  // namespace framlet
