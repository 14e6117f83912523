// The MQTT payloads byte for byte: service status in its three forms, camera
// status, replies, the five recording events, and the topics they go to.
#include "mqtt/payloads/payloads.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "../../support/records.hpp"
#include "json/writer.hpp"
#include "units/units.hpp"

namespace framlet {
namespace {

using nlohmann::json;

const ServiceInfo kDefaultInfo{.service_id = "framlet", .cameras = {"main"}, .started_at_ms = 0};

// The number after the last "timestamp": of a payload, which must end there.
std::uint64_t timestamp_of(const std::string& payload) {
  const std::string key = "\"timestamp\":";
  const auto at = payload.rfind(key);
  EXPECT_NE(at, std::string::npos) << payload;
  if (at == std::string::npos) return 0;
  std::uint64_t value = 0;
  const char* first = payload.data() + at + key.size();
  const auto [end, ec] = std::from_chars(first, payload.data() + payload.size(), value);
  EXPECT_EQ(ec, std::errc()) << payload;
  EXPECT_EQ(std::string_view(end, payload.data() + payload.size()), "}") << payload;
  return value;
}

// A payload stamped by a builder that ran between `before` and now.
std::uint64_t stamped_since(std::uint64_t before, const std::string& payload) {
  const std::uint64_t ts = timestamp_of(payload);
  EXPECT_GE(ts, before) << payload;
  EXPECT_LE(ts, wall_clock_ms()) << payload;
  return ts;
}

// A stored recording with every optional field given.
Recording sample_recording() {
  Recording r = test::make_recording("door-1");
  r.session_id = "night";
  r.thumbnail = "door-1.jpg";
  r.bytes = 3'000'000;
  r.end_reason = EndReason::MaxDuration;
  r.path = "/var/lib/framlet/main/door-1.mp4";
  return r;
}

TEST(Topics, CarryCameraAndRequestIdUnchanged) {
  EXPECT_EQ(kTopicRoot, "framlet");
  EXPECT_EQ(kServiceStatusTopic, "framlet/service/status");
  EXPECT_EQ(kRequestFilter, "framlet/+/v1/request/+");
  EXPECT_EQ(camera_status_topic("main"), "framlet/main/status");
  EXPECT_EQ(event_topic("main"), "framlet/main/v1/event/recording");
  EXPECT_EQ(reply_topic("cam", "r-1"), "framlet/cam/v1/reply/r-1");
  // Segments that are no configured camera or no valid id go back as they came.
  EXPECT_EQ(reply_topic("Front Door ü", "id with blanks"), "framlet/Front Door ü/v1/reply/id with blanks");

  const Publication reply = reply_publication("cam", "r-1", Reply::success(JsonText{"{}"}));
  EXPECT_EQ(reply, (Publication{"framlet/cam/v1/reply/r-1", R"({"ok":true,"result":{}})", false, 1}));
}

TEST(ServiceStatusPayload, LastWillByteForByte) {
  const ServiceStatus will = last_will_status(kDefaultInfo);
  EXPECT_FALSE(will.connected);
  EXPECT_FALSE(will.version.has_value());
  EXPECT_FALSE(will.uptime_s.has_value());
  EXPECT_EQ(will.timestamp, 0u);
  EXPECT_EQ(service_status_publication(kServiceStatusTopic, will),
            (Publication{"framlet/service/status",
                         R"({"service_id":"framlet","connected":false,"cameras":["main"],"timestamp":0})", true, 1}));
}

TEST(ServiceStatusPayload, AbsentOptionalsAreLeftOutNotNull) {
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
    const ServiceInfo info{.service_id = "framlet", .cameras = {"main"}, .started_at_ms = before - 5'500};
    const Publication p = service_status(info, connected);
    const std::uint64_t ts = stamped_since(before, p.payload);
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
  const ServiceInfo info{.service_id = "framlet",
                         .cameras = {},
                         .started_at_ms = std::numeric_limits<std::uint64_t>::max()};
  const std::uint64_t before = wall_clock_ms();
  const Publication p = service_status(info, true);
  const std::uint64_t ts = stamped_since(before, p.payload);
  EXPECT_EQ(p.payload, fmt::format(R"({{"service_id":"framlet","connected":true,"version":"0.1.0","uptime_s":0,)"
                                   R"("cameras":[],"timestamp":{}}})",
                                   ts));
}

TEST(CameraStatusPayload, IdleAndRecordingByteForByte) {
  CameraStatus idle{.camera = "main",
                    .state = CameraState::Idle,
                    .source = Source::Test,
                    .device = "/dev/video0",
                    .device_present = false,
                    .recording = std::nullopt,
                    .recordings_stored = 3,
                    .last_error = std::nullopt};
  std::uint64_t before = wall_clock_ms();
  Publication p = camera_status_publication(idle);
  EXPECT_EQ(p.topic, "framlet/main/status");
  EXPECT_TRUE(p.retain);
  EXPECT_EQ(p.qos, 1);
  EXPECT_EQ(p.payload, fmt::format(R"({{"camera":"main","state":"idle","source":"test","device":"/dev/video0",)"
                                   R"("device_present":false,"recording":null,"recordings_stored":3,)"
                                   R"("last_error":null,"timestamp":{}}})",
                                   stamped_since(before, p.payload)));

  CameraStatus recording = idle;
  recording.camera = "yard";
  recording.state = CameraState::Recording;
  recording.source = Source::V4l2;
  recording.device_present = true;
  recording.recording = ActiveRecording{.recording_id = "r1",
                                        .session_id = std::nullopt,
                                        .started_at_ms = 1'700'000'000'000,
                                        .elapsed_ms = 1500,
                                        .max_duration_s = 3600};
  recording.last_error = "ffmpeg said \"no\"\n\x01 ü";
  before = wall_clock_ms();
  p = camera_status_publication(recording);
  EXPECT_EQ(p.topic, "framlet/yard/status");
  EXPECT_EQ(p.payload,
            fmt::format(R"({{"camera":"yard","state":"recording","source":"v4l2","device":"/dev/video0",)"
                        R"("device_present":true,"recording":{{"recording_id":"r1","session_id":null,)"
                        R"("started_at_ms":1700000000000,"elapsed_ms":1500,"max_duration_s":3600}},)"
                        R"("recordings_stored":3,"last_error":"ffmpeg said \"no\"\n\u0001 ü","timestamp":{}}})",
                        stamped_since(before, p.payload)));

  recording.state = CameraState::Stopping;
  recording.recording->session_id = "s";
  p = camera_status_publication(recording);
  EXPECT_NE(p.payload.find(R"("state":"stopping")"), std::string::npos) << p.payload;
  EXPECT_NE(p.payload.find(R"({"recording_id":"r1","session_id":"s",)"), std::string::npos) << p.payload;
}

TEST(ReplyPayload, SuccessResultKeysSortedAtEveryDepthFailureCodeFirst) {
  json result = json::object();
  result["zeta"] = 1;
  result["alpha"] = json::array({json{{"y", 1}, {"b", 2}}});
  result["Beta"] = {{"z", nullptr}, {"a", true}};
  const Reply ok = Reply::success(JsonText{write_json_compact(result)});
  EXPECT_TRUE(ok.ok());
  ASSERT_NE(ok.result(), nullptr);
  EXPECT_EQ(ok.error(), nullptr);
  EXPECT_EQ(reply_publication("main", "q1", ok).payload,
            R"({"ok":true,"result":{"Beta":{"a":true,"z":null},"alpha":[{"b":2,"y":1}],"zeta":1}})");

  // Results need not be objects: the devices reply is a bare array.
  EXPECT_EQ(reply_publication("main", "q1", Reply::success(JsonText{write_json_compact(json::array())})).payload,
            R"({"ok":true,"result":[]})");
  // A result written as text already goes out as it is.
  const Reply written = Reply::success(JsonText{R"({"recordings":[],"total":0})"});
  EXPECT_TRUE(written.ok());
  ASSERT_NE(written.result(), nullptr);
  EXPECT_EQ(written.result()->text, R"({"recordings":[],"total":0})");
  EXPECT_EQ(reply_publication("main", "q1", written).payload, R"({"ok":true,"result":{"recordings":[],"total":0}})");

  const Reply failed = Reply::failure("not-found", "no recording \"x\" here");
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.result(), nullptr);
  ASSERT_NE(failed.error(), nullptr);
  EXPECT_EQ(*failed.error(), (ErrorObject{"not-found", "no recording \"x\" here"}));
  EXPECT_EQ(reply_publication("main", "q2", failed),
            (Publication{"framlet/main/v1/reply/q2",
                         R"({"ok":false,"error":{"code":"not-found","message":"no recording \"x\" here"}})", false, 1}));
}

TEST(RecordingEventPayload, EveryKindByteForByte) {
  const Recording r = sample_recording();
  Recording no_session = r;
  no_session.session_id.reset();

  const ActiveRecording active{.recording_id = "door-1",
                               .session_id = "night",
                               .started_at_ms = 1'700'000'000'000,
                               .elapsed_ms = 0,
                               .max_duration_s = 60};
  const std::uint64_t before = wall_clock_ms();  // the builders below stamp their events
  const struct {
    RecordingEvent event;
    std::string wire_name;
    std::string body;  // the payload up to its timestamp
  } cases[] = {
      {started_event("main", active), "started",
       R"({"event":"started","camera":"main","recording_id":"door-1","session_id":"night",)"
       R"("started_at_ms":1700000000000,"elapsed_ms":0,"max_duration_s":60,)"},
      {failed_event("main", "door-1", std::nullopt, "capture-failed", "ffmpeg exited: exit status: 1"), "failed",
       R"({"event":"failed","camera":"main","recording_id":"door-1","session_id":null,)"
       R"("error":{"code":"capture-failed","message":"ffmpeg exited: exit status: 1"},)"},
      {deleted_event(no_session), "deleted",
       R"({"event":"deleted","camera":"main","recording_id":"door-1","session_id":null,)"},
      {evicted_event(r, EvictionReason::MaxAge, 3'000'512), "evicted",
       R"({"event":"evicted","camera":"main","recording_id":"door-1","session_id":"night",)"
       R"("reason":"max-age","bytes":3000512,)"},
      {evicted_event(no_session, EvictionReason::MaxTotal, 1), "evicted",
       R"({"event":"evicted","camera":"main","recording_id":"door-1","session_id":null,"reason":"max-total","bytes":1,)"},
      {evicted_event(r, EvictionReason::MinFree, 0), "evicted",
       R"({"event":"evicted","camera":"main","recording_id":"door-1","session_id":"night","reason":"min-free","bytes":0,)"},
      {finalized_event("main", r), "finalized",
       R"({"event":"finalized","camera":"main","recording":{"recording_id":"door-1","camera":"main",)"
       R"("session_id":"night","metadata":null,"started_at_ms":1700000000000,"ended_at_ms":1700000060000,)"
       R"("duration_ms":59960,"file":"door-1.mp4","thumbnail":"door-1.jpg","bytes":3000000,)"
       R"("end_reason":"max-duration","path":"/var/lib/framlet/main/door-1.mp4"},)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.event.wire_name(), c.wire_name);
    const Publication p = event_publication(c.event);
    EXPECT_EQ(p.topic, "framlet/main/v1/event/recording");
    EXPECT_FALSE(p.retain);
    EXPECT_EQ(p.qos, 1);
    EXPECT_EQ(p.payload, fmt::format(R"({}"timestamp":{}}})", c.body, stamped_since(before, p.payload)));
  }
}

TEST(RecordingEventPayload, BuildersCopyOnlyWhatTheEventCarries) {
  const Recording r = sample_recording();
  const RecordingEvent deleted = deleted_event(r);
  const auto* d = deleted.get<RecordingEvent::Deleted>();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->camera, "main");
  EXPECT_EQ(d->recording_id, "door-1");
  EXPECT_EQ(d->session_id, "night");

  const RecordingEvent failed = failed_event("yard", "r9", "s", "io", "disk gone");
  const auto* f = failed.get<RecordingEvent::Failed>();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->error, (ErrorObject{"io", "disk gone"}));
  EXPECT_EQ(failed.camera(), "yard");
  EXPECT_EQ(event_publication(failed).topic, "framlet/yard/v1/event/recording");

  const RecordingEvent finalized = finalized_event("main", r);
  ASSERT_TRUE(finalized.is<RecordingEvent::Finalized>());
  EXPECT_EQ(finalized.get<RecordingEvent::Finalized>()->recording, r);
}

TEST(RecordingEventPayload, FinalizedMetadataKeysSortedAtEveryDepth) {
  Recording r = sample_recording();
  json metadata = json::object();
  metadata["operator"] = "night shift";
  metadata["nested"] = {{"zz", {{"b", 1}, {"a", 2}}}, {"aa", json::array({json{{"y", 0}, {"x", 0}}})}};
  metadata["Alpha"] = "\t";
  r.metadata = metadata;
  r.thumbnail.reset();
  r.path = "";
  const std::string payload = event_publication(finalized_event("main", r)).payload;
  EXPECT_NE(payload.find(R"("session_id":"night","metadata":{"Alpha":"\t","nested":{"aa":[{"x":0,"y":0}],)"
                         R"("zz":{"a":2,"b":1}},"operator":"night shift"},"started_at_ms":)"),
            std::string::npos)
      << payload;
  EXPECT_NE(payload.find(R"("file":"door-1.mp4","thumbnail":null,"bytes":3000000,)"
                         R"("end_reason":"max-duration","path":""},"timestamp":)"),
            std::string::npos)
      << payload;
}

}  // namespace
}  // namespace framlet
