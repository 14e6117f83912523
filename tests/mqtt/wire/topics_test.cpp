// The topic layout, request topics and the PUBLISH packet size the
// 66,560-byte limit is checked on.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "mqtt/wire/wire.hpp"

namespace framlet {
namespace {

TEST(Topics, CarryCameraAndRequestIdUnchanged) {
  EXPECT_EQ(kTopicRoot, "framlet");
  EXPECT_EQ(kServiceStatusTopic, "framlet/service/status");
  EXPECT_EQ(kRequestFilter, "framlet/+/v1/request/+");
  EXPECT_EQ(camera_status_topic("main"), "framlet/main/status");
  EXPECT_EQ(event_topic("main"), "framlet/main/v1/event/recording");
  EXPECT_EQ(reply_topic("cam", "r-1"), "framlet/cam/v1/reply/r-1");
  // Segments that are no configured camera or no valid id go back as they came.
  EXPECT_EQ(reply_topic("Front Door ü", "id with blanks"), "framlet/Front Door ü/v1/reply/id with blanks");
}

struct TopicCase {
  std::string topic;
  std::optional<RequestTopic> expected;
};

class ParseRequestTopic : public ::testing::TestWithParam<TopicCase> {};

TEST_P(ParseRequestTopic, GivesCameraAndRequestIdOrNothing) {
  EXPECT_EQ(parse_request_topic(GetParam().topic), GetParam().expected) << GetParam().topic;
}

INSTANTIATE_TEST_SUITE_P(
    Topics, ParseRequestTopic,
    ::testing::Values(TopicCase{"framlet/cam/v1/request/r1", RequestTopic{"cam", "r1"}},
                      TopicCase{"framlet/Cam-2/v1/request/a.b_c", RequestTopic{"Cam-2", "a.b_c"}},
                      // Segments are taken as they are: the dispatcher judges them.
                      TopicCase{"framlet/k\xc3\xa4m/v1/request/ r ", RequestTopic{"k\xc3\xa4m", " r "}},
                      TopicCase{"framlet/services/v1/request/r1", RequestTopic{"services", "r1"}},
                      TopicCase{"framlet/service/v1/request/r1", std::nullopt},
                      TopicCase{"framlet//v1/request/r1", std::nullopt},
                      TopicCase{"framlet/cam/v1/request/", std::nullopt},
                      TopicCase{"framlet/cam/v1/request/r1/x", std::nullopt},
                      TopicCase{"framlet/cam/v1/request/r1/", std::nullopt},
                      TopicCase{"framlet/cam/V1/request/r1", std::nullopt},
                      TopicCase{"framlet/cam/v1/Request/r1", std::nullopt},
                      TopicCase{"Framlet/cam/v1/request/r1", std::nullopt},
                      TopicCase{"/framlet/cam/v1/request/r1", std::nullopt},
                      TopicCase{"framlet/cam/v1/reply/r1", std::nullopt},
                      TopicCase{"framlet/cam/v1/request", std::nullopt}, TopicCase{"framlet/service/status", std::nullopt},
                      TopicCase{"", std::nullopt}, TopicCase{"////", std::nullopt}));

TEST(PublishPacketBytes, CountsHeaderLengthFieldTopicPacketIdAndPayload) {
  // Fixed header byte, remaining-length field, 2-byte topic length, topic,
  // 2-byte packet id above QoS 0, payload.
  EXPECT_EQ(publish_packet_bytes(1, 0, 0), 1u + 1 + 2 + 1);
  EXPECT_EQ(publish_packet_bytes(1, 0, 1), 1u + 1 + 2 + 1 + 2);
  // The remaining length grows a byte at 128, 16,384 and 2,097,152.
  EXPECT_EQ(publish_packet_bytes(0, 123, 1), 1u + 1 + 127);
  EXPECT_EQ(publish_packet_bytes(0, 124, 1), 1u + 2 + 128);
  EXPECT_EQ(publish_packet_bytes(0, 16'379, 1), 1u + 2 + 16'383);
  EXPECT_EQ(publish_packet_bytes(0, 16'380, 1), 1u + 3 + 16'384);
  EXPECT_EQ(publish_packet_bytes(0, 2'097'148, 1), 1u + 4 + 2'097'152);
  // The largest QoS 1 payload on a 22-byte topic that still fits.
  const std::size_t topic = std::string_view("framlet/cam/v1/reply/r").size();
  const std::size_t largest = kMaxPacketBytes - (1 + 3 + 2 + topic + 2);
  EXPECT_EQ(publish_packet_bytes(topic, largest, 1), kMaxPacketBytes);
  EXPECT_GT(publish_packet_bytes(topic, largest + 1, 1), kMaxPacketBytes);
}

}  // namespace
}  // namespace framlet
