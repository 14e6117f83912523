// The in-flight limit: only QoS 1 publications count, each until its own
// PUBACK, and nothing but them is ever held back.
#include "mqtt/client/in_flight.hpp"

#include <gtest/gtest.h>

namespace framlet::detail {
namespace {

const Publication kQos1{"framlet/cam/v1/reply/r", "{}", false, 1};
const Publication kQos0{"framlet/cam/v1/reply/r", "{}", false, 0};

TEST(InFlight, HoldsBackOnlyQos1PublicationsAtTheLimit) {
  InFlight in_flight(2);
  const SessionCommand others[] = {kQos0, SubscribeCommand{"framlet/+/v1/request/+", 1}};
  in_flight.sent(kQos0, 1);  // awaits no PUBACK: not counted
  in_flight.sent(kQos1, 2);
  EXPECT_TRUE(in_flight.admits(kQos1));
  in_flight.sent(kQos1, 2);  // the same packet id once more: still one
  EXPECT_EQ(in_flight.room(), 1u);
  in_flight.sent(kQos1, 3);
  EXPECT_FALSE(in_flight.has_room());
  EXPECT_EQ(in_flight.room(), 0u);
  EXPECT_FALSE(in_flight.admits(kQos1));
  for (const auto& command : others) EXPECT_TRUE(in_flight.admits(command));

  in_flight.acknowledged(1);  // not counted: frees nothing
  EXPECT_FALSE(in_flight.admits(kQos1));
  in_flight.acknowledged(3);
  EXPECT_TRUE(in_flight.admits(kQos1));
  in_flight.sent(kQos1, 4);
  in_flight.acknowledged(3);  // twice: frees nothing more
  EXPECT_FALSE(in_flight.has_room());
  in_flight.acknowledged(2);
  in_flight.acknowledged(4);
  EXPECT_TRUE(in_flight.has_room());
  EXPECT_EQ(in_flight.room(), 2u);
}

}  // namespace
}  // namespace framlet::detail
