// The MQTT payloads byte for byte: camera status, replies and the five
// recording events (the topics and the service status are the wire's, in
// tests/mqtt/wire).
#include "mqtt/payloads/payloads.hpp"

#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "../../support/records.hpp"
#include "../../support/stamps.hpp"
#include "json/writer.hpp"
#include "units/units.hpp"

namespace framlet {
namespace {

using nlohmann::json;
using test::stamped_since;

// A stored recording with every optional field given.
Recording sample_recording() {
  // The support helper builds the base recording; the expected payloads below show it with camera
  // "main", id "door-1", started_at_ms 1700000000000 and ended_at_ms 1700000060000.
  Recording r = test::make_recording("door-1");
  r.session_id = "night";
  r.thumbnail = "door-1.jpg";
  // These 3000000 bytes differ from the byte counts passed to evicted_event below, so the evicted
  // payloads can show that their "bytes" come from the argument and not from the recording.
  r.bytes = 3'000'000;
  r.end_reason = EndReason::MaxDuration;
  r.path = "/var/lib/framlet/main/door-1.mp4";
  return r;
}

// The status payload puts every field in a fixed order, and an absent optional comes out as null
// rather than being left out.
TEST(CameraStatusPayload, IdleAndRecordingByteForByte) {
  CameraStatus idle{.camera = "main",
                    .state = CameraState::Idle,
                    .source = Source::Test,
                    .device = "/dev/video0",
                    .device_present = false,
                    .recording = std::nullopt,
                    .recordings_stored = 3,
                    .last_error = std::nullopt};
  // The clock reading taken just before the build goes to stamped_since with the payload, because
  // the timestamp is the one field the CameraStatus does not fix.
  std::uint64_t before = wall_clock_ms();
  Publication p = camera_status_publication(idle);
  // The status topic has no "v1" segment and is retained at QoS 1, unlike the reply and event
  // publications below, which are not retained.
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
  // A present ActiveRecording becomes a nested object, and its unset session_id still appears as
  // null.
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

  // Only substrings are checked here because `before` is not read again, so the timestamp can't be
  // predicted; a set session_id now comes out as a string.
  recording.state = CameraState::Stopping;
  recording.recording->session_id = "s";
  p = camera_status_publication(recording);
  EXPECT_NE(p.payload.find(R"("state":"stopping")"), std::string::npos) << p.payload;
  EXPECT_NE(p.payload.find(R"({"recording_id":"r1","session_id":"s",)"), std::string::npos) << p.payload;
}

TEST(ReplyPayload, SuccessResultKeysSortedAtEveryDepthFailureCodeFirst) {
  const Publication reply = reply_publication("cam", "r-1", Reply::success(JsonText{"{}"}));
  // The reply topic is framlet/<camera>/v1/reply/<request id>, and replies go out unretained at
  // QoS 1.
  EXPECT_EQ(reply, (Publication{"framlet/cam/v1/reply/r-1", R"({"ok":true,"result":{}})", false, 1}));

  json result = json::object();
  result["zeta"] = 1;
  result["alpha"] = json::array({json{{"y", 1}, {"b", 2}}});
  result["Beta"] = {{"z", nullptr}, {"a", true}};
  const Reply ok = Reply::success(JsonText{write_json_compact(result)});
  EXPECT_TRUE(ok.ok());
  ASSERT_NE(ok.result(), nullptr);
  EXPECT_EQ(ok.error(), nullptr);
  // Keys are in byte order at each depth: "Beta" comes before "alpha" because uppercase letters
  // sort below lowercase, and the object inside the "alpha" array is ordered as well.
  EXPECT_EQ(reply_publication("main", "q1", ok).payload,
            R"({"ok":true,"result":{"Beta":{"a":true,"z":null},"alpha":[{"b":2,"y":1}],"zeta":1}})");

  // Results need not be objects: the devices reply is a bare array.
  EXPECT_EQ(reply_publication("main", "q1", Reply::success(JsonText{write_json_compact(json::array())})).payload,
            R"({"ok":true,"result":[]})");
  // A result written as text already goes out as it is.
  const Reply written = Reply::success(JsonText{R"({"recordings":[],"total":0})"});
  // Pre-written result text is kept exactly as given and spliced into the payload unchanged.
  EXPECT_TRUE(written.ok());
  ASSERT_NE(written.result(), nullptr);
  EXPECT_EQ(written.result()->text, R"({"recordings":[],"total":0})");
  EXPECT_EQ(reply_publication("main", "q1", written).payload, R"({"ok":true,"result":{"recordings":[],"total":0}})");

  // A failure has no result, and its payload carries "error" with "code" before "message", with
  // the quotes in the message escaped.
  const Reply failed = Reply::failure("not-found", "no recording \"x\" here");
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.result(), nullptr);
  ASSERT_NE(failed.error(), nullptr);
  EXPECT_EQ(*failed.error(), (ErrorObject{"not-found", "no recording \"x\" here"}));
  EXPECT_EQ(reply_publication("main", "q2", failed),
            (Publication{"framlet/main/v1/reply/q2",
                         R"({"ok":false,"error":{"code":"not-found","message":"no recording \"x\" here"}})", false, 1}));
}

// The table covers all five event kinds and each EvictionReason, and the null and set session_id
// forms.
TEST(RecordingEventPayload, EveryKindByteForByte) {
  const Recording r = sample_recording();
  // This copy is needed to produce the session_id:null variants of the deleted and evicted events.
  Recording no_session = r;
  no_session.session_id.reset();

  const ActiveRecording active{.recording_id = "door-1",
                               .session_id = "night",
                               .started_at_ms = 1'700'000'000'000,
                               .elapsed_ms = 0,
                               .max_duration_s = 60};
  // One reading before all the builders serves every case, since each builder stamps its event
  // when it is called.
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
  // Every recording event goes to the camera's single event topic, whatever its kind, unretained
  // at QoS 1.
  for (const auto& c : cases) {
    EXPECT_EQ(c.event.wire_name(), c.wire_name);
    const Publication p = event_publication(c.event);
    EXPECT_EQ(p.topic, "framlet/main/v1/event/recording");
    EXPECT_FALSE(p.retain);
    EXPECT_EQ(p.qos, 1);
    // With the doubled braces, the format gives the body, then "timestamp":<stamp>, then one
    // closing brace.
    EXPECT_EQ(p.payload, fmt::format(R"({}"timestamp":{}}})", c.body, stamped_since(before, p.payload)));
  }
}

// The builders are checked through their typed views; get<T>() returns a pointer, which the test
// requires to be non-null for the matching kind.
TEST(RecordingEventPayload, BuildersCopyOnlyWhatTheEventCarries) {
  const Recording r = sample_recording();
  // The deleted event takes its camera, id and session from the recording.
  const RecordingEvent deleted = deleted_event(r);
  const auto* d = deleted.get<RecordingEvent::Deleted>();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->camera, "main");
  EXPECT_EQ(d->recording_id, "door-1");
  EXPECT_EQ(d->session_id, "night");

  // The code and message arguments become the event's ErrorObject, and the camera argument decides
  // the topic.
  const RecordingEvent failed = failed_event("yard", "r9", "s", "io", "disk gone");
  const auto* f = failed.get<RecordingEvent::Failed>();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->error, (ErrorObject{"io", "disk gone"}));
  EXPECT_EQ(failed.camera(), "yard");
  EXPECT_EQ(event_publication(failed).topic, "framlet/yard/v1/event/recording");

  const RecordingEvent finalized = finalized_event("main", r);
  ASSERT_TRUE(finalized.is<RecordingEvent::Finalized>());
  // A finalized event carries a whole Recording equal to the input, not a subset of its fields.
  EXPECT_EQ(finalized.get<RecordingEvent::Finalized>()->recording, r);
}

// Metadata given as a JSON object is written with sorted keys at every depth, including inside
// arrays.
TEST(RecordingEventPayload, FinalizedMetadataKeysSortedAtEveryDepth) {
  Recording r = sample_recording();
  json metadata = json::object();
  metadata["operator"] = "night shift";
  metadata["nested"] = {{"zz", {{"b", 1}, {"a", 2}}}, {"aa", json::array({json{{"y", 0}, {"x", 0}}})}};
  // A tab in a string value must come out as the two-character escape \t.
  metadata["Alpha"] = "\t";
  r.metadata = metadata;
  // A reset thumbnail is written as null, while an empty path stays the empty string "" and is not
  // turned into null.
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
