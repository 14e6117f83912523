// The service status byte for byte in its three forms: online, offline and
// the last will.
#include "mqtt/wire/service_status.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "../../support/stamps.hpp"
#include "units/units.hpp"

namespace framlet {
namespace {

using test::stamped_since;

// Checks that a service status becomes a retained QoS 1 publication, byte for byte, in three
// forms: the last will built from a ServiceInfo, a hand-built status with an absent optional, and
// the live online and offline statuses stamped from the wall clock. For the live forms,
// stamped_since reads the timestamp back from the payload and the expected JSON is rebuilt from
// it, so no clock value has to be guessed.
const ServiceInfo kDefaultInfo{.service_id = "framlet", .cameras = {"main"}, .started_at_ms = 0};

TEST(ServiceStatusPayload, LastWillByteForByte) {
  const ServiceStatus will = last_will_status(kDefaultInfo);
  EXPECT_FALSE(will.connected);
  EXPECT_FALSE(will.version.has_value());
  EXPECT_FALSE(will.uptime_s.has_value());
  EXPECT_EQ(will.timestamp, 0u);
  // The will has timestamp 0 and no version or uptime, so those keys are absent from the payload.
  EXPECT_EQ(service_status_publication(kServiceStatusTopic, will),
            (Publication{"framlet/service/status",
                         R"({"service_id":"framlet","connected":false,"cameras":["main"],"timestamp":0})", true, 1}));
}

TEST(ServiceStatusPayload, AbsentOptionalsAreLeftOutNotNull) {
  // The quotes inside service_id must come out escaped as \" in the JSON.
  const ServiceStatus status{.service_id = "svc \"1\"",
                             .connected = true,
                             .version = std::nullopt,
                             .uptime_s = 42,
                             .cameras = {"zeta", "alpha"},
                             .timestamp = 7};
  const Publication p = service_status_publication("some/topic", status);
  EXPECT_EQ(p.topic, "some/topic");
  EXPECT_TRUE(p.retain);
  EXPECT_EQ(p.qos, 1);
  // Cameras stay in configuration order.
  EXPECT_EQ(p.payload, R"({"service_id":"svc \"1\"","connected":true,"uptime_s":42,"cameras":["zeta","alpha"],"timestamp":7})");
}

TEST(ServiceStatusPayload, OnlineAndOfflineCarryVersionUptimeAndClock) {
  for (const bool connected : {true, false}) {
    const std::uint64_t before = wall_clock_ms();
    // Starting 5,500 ms before `before` makes uptime at least 5 s: a stamp 200 ms after `before`
    // gives 5,700 / 1000 = 5.
    const ServiceInfo info{.service_id = "framlet", .cameras = {"main"}, .started_at_ms = before - 5'500};
    const Publication p = service_status(info, connected);
    const std::uint64_t ts = stamped_since(before, p.payload);
    // Integer division truncates to whole seconds, matching the uptime_s the payload carries.
    const std::uint64_t uptime = (ts - info.started_at_ms) / 1000;
    EXPECT_GE(uptime, 5u);
    EXPECT_EQ(p.payload, fmt::format(R"({{"service_id":"framlet","connected":{},"version":"0.1.0","uptime_s":{},)"
                                     R"("cameras":["main"],"timestamp":{}}})",
                                     connected, uptime, ts));
    EXPECT_EQ(p.topic, "framlet/service/status");
    EXPECT_TRUE(p.retain);
    EXPECT_EQ(p.qos, 1);
  }
}

TEST(ServiceStatusPayload, StartInTheFutureGivesUptimeZero) {
  // A start later than any clock reading must yield uptime_s 0, not a wrapped difference.
  const ServiceInfo info{.service_id = "framlet",
                         .cameras = {},
                         .started_at_ms = std::numeric_limits<std::uint64_t>::max()};
  const std::uint64_t before = wall_clock_ms();
  const Publication p = service_status(info, true);
  const std::uint64_t ts = stamped_since(before, p.payload);
  // With no cameras configured, the cameras array is written empty rather than left out.
  EXPECT_EQ(p.payload, fmt::format(R"({{"service_id":"framlet","connected":true,"version":"0.1.0","uptime_s":0,)"
                                   R"("cameras":[],"timestamp":{}}})",
                                   ts));
}

}  // namespace
}  // namespace framlet
