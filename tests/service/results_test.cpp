// The result writers byte for byte: the recording object of replies, and
// every other result as its reply carries it.
#include "service/results.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/writer.hpp"
#include "mqtt/payloads/payloads.hpp"
#include "storage/sidecar.hpp"

namespace framlet::test {
namespace {

// The recording object of replies, byte for byte: keys in byte order at every
// level, absent optionals as null, text that is not UTF-8 with U+FFFD.
TEST(WriteRecording, WritesTheExactBytesOfTheRecordingObject) {
  // Every optional is filled in, bytes is the largest uint64 value, and the metadata's nested keys
  // are out of order, so the expected text shows them sorted at every level.
  Recording full;
  full.recording_id = "door-1";
  full.camera = "door";
  full.session_id = "night";
  full.metadata = nlohmann::json::parse(R"({"zone":{"y":2,"x":1},"operator":"ann","tags":["b","a"]})");
  full.started_at_ms = 1'700'000'000'000;
  full.ended_at_ms = 1'700'000'060'000;
  full.duration_ms = 59'960;
  full.file = "door-1.mp4";
  full.thumbnail = "door-1.jpg";
  full.bytes = 18'446'744'073'709'551'615u;
  full.end_reason = EndReason::MaxDuration;
  full.path = "/var/lib/framlet/door/door-1.mp4";
  // A copy with the optionals cleared, so they come out as null, and a path that holds a 0xff byte
  // and quotes.
  Recording bare = full;
  bare.session_id.reset();
  bare.metadata.reset();
  bare.thumbnail.reset();
  bare.end_reason = EndReason::Recovered;
  // 0xff is not UTF-8, so the expected path has EF BF BD (U+FFFD) in its place, while the quotes
  // come out escaped.
  bare.path = std::string("/srv/") + '\xff' + "\"q\"/door-1.mp4";
  struct Case {
    const char* name;
    Recording recording;
    std::string bytes;
  };
  const Case cases[] = {
      {"every optional present", full,
       R"({"bytes":18446744073709551615,"camera":"door","duration_ms":59960,"end_reason":"max-duration",)"
       R"("ended_at_ms":1700000060000,"file":"door-1.mp4","metadata":{"operator":"ann","tags":["b","a"],)"
       R"("zone":{"x":1,"y":2}},"path":"/var/lib/framlet/door/door-1.mp4","recording_id":"door-1",)"
       R"("session_id":"night","started_at_ms":1700000000000,"thumbnail":"door-1.jpg"})"},
      {"every optional absent", bare,
       R"({"bytes":18446744073709551615,"camera":"door","duration_ms":59960,"end_reason":"recovered",)"
       R"("ended_at_ms":1700000060000,"file":"door-1.mp4","metadata":null,)"
       R"("path":"/srv/)" "\xEF\xBF\xBD" R"(\"q\"/door-1.mp4",)"
       R"("recording_id":"door-1","session_id":null,"started_at_ms":1700000000000,"thumbnail":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The recording is written inside a real reply, so the check also covers how the result is
    // embedded in the reply object.
    const std::string written = reply_publication("door", "r", Reply::success(write_recording(c.recording))).payload;
    EXPECT_EQ(written, R"({"ok":true,"result":)" + c.bytes + "}");
    // The record's own object, keys sorted: the form events and sidecars keep in field order.
    EXPECT_EQ(write_recording(c.recording).text, write_json_compact(nlohmann::json(recording_object(c.recording))));
  }
}

// Each result as its reply carries it: keys in byte order at every level,
// absent optionals as null.
TEST(ResultWriters, WriteTheExactBytesOfEachResult) {
  // A started recording that did not exist before: already_recording in the expected text comes
  // from the StartOutcome flag, not from here.
  const ActiveRecording active{.recording_id = "door-1",
                               .session_id = "night",
                               .started_at_ms = 1'700'000'000'000,
                               .elapsed_ms = 250,
                               .max_duration_s = 60};
  ActiveRecording unnamed = active;
  // Without a session id, the nested recording in the status reply shows session_id as null.
  unnamed.session_id.reset();
  const CameraStatus recording{.camera = "main",
                               .state = CameraState::Recording,
                               .source = Source::V4l2,
                               .device = "/dev/video0",
                               .device_present = true,
                               .recording = unnamed,
                               .recordings_stored = 7,
                               .last_error = "ffmpeg said \"no\""};
  // Only the camera and source are set, so the expected text shows the defaults: an empty device,
  // device_present false, 0 stored, null recording and null last_error.
  const CameraStatus idle{.camera = "side", .source = Source::Test};
  // An unknown free space is written as null; known_free below changes only that field to 40.
  const StorageUsage unknown_free{.dir = "/srv/framlet",
                                  .recordings = 9,
                                  .used_mb = 1,
                                  .in_progress_mb = 2,
                                  .free_mb = std::nullopt,
                                  .max_total_mb = 77,
                                  .min_free_mb = 5,
                                  .stop_below_free_mb = 3,
                                  .max_age_days = 9};
  StorageUsage known_free = unknown_free;
  known_free.free_mb = 40;
  Recording old;
  old.recording_id = "old";
  old.camera = "main";
  old.file = "old.mkv";
  old.end_reason = EndReason::Shutdown;
  old.path = "/srv/framlet/main/old.mkv";
  // Fields old leaves unset come out as 0 and the absent optionals as null.
  const std::string old_bytes =
      R"({"bytes":0,"camera":"main","duration_ms":0,"end_reason":"shutdown","ended_at_ms":0,"file":"old.mkv",)"
      R"("metadata":null,"path":"/srv/framlet/main/old.mkv","recording_id":"old","session_id":null,)"
      R"("started_at_ms":0,"thumbnail":null})";
  const SweptRecording swept{old, Eviction{"main", "old", 1234, EvictionReason::MaxTotal}};
  const Device camera{.path = "/dev/video0", .name = "Cam", .index = 0, .capture = true, .links = {"/dev/v4l/by-id/x"}};
  // A device without an index gets null, and no links gives an empty array.
  const Device unindexed{.path = "/dev/video1", .name = "", .index = std::nullopt, .capture = true, .links = {}};

  struct Case {
    const char* name;
    JsonText written;
    std::string bytes;
  };
  const Case cases[] = {
      {"start", write_start_result(StartOutcome{active, true}),
       R"({"already_recording":true,"elapsed_ms":250,"max_duration_s":60,"recording_id":"door-1",)"
       R"("session_id":"night","started_at_ms":1700000000000})"},
      {"status while recording", write_status_result(recording, unknown_free),
       R"({"camera":"main","device":"/dev/video0","device_present":true,"last_error":"ffmpeg said \"no\"",)"
       R"("recording":{"elapsed_ms":250,"max_duration_s":60,"recording_id":"door-1","session_id":null,)"
       R"("started_at_ms":1700000000000},"recordings_stored":7,"source":"v4l2","state":"recording",)"
       R"("storage":{"dir":"/srv/framlet","free_mb":null,"in_progress_mb":2,"max_age_days":9,"max_total_mb":77,)"
       R"("min_free_mb":5,"recordings":9,"stop_below_free_mb":3,"used_mb":1}})"},
      {"status when idle", write_status_result(idle, known_free),
       R"({"camera":"side","device":"","device_present":false,"last_error":null,"recording":null,)"
       R"("recordings_stored":0,"source":"test","state":"idle","storage":{"dir":"/srv/framlet","free_mb":40,)"
       R"("in_progress_mb":2,"max_age_days":9,"max_total_mb":77,"min_free_mb":5,"recordings":9,)"
       R"("stop_below_free_mb":3,"used_mb":1}})"},
      {"delete", write_delete_result(old), R"({"deleted":)" + old_bytes + "}"},
      {"sweep of nothing", write_sweep_result({}, "main", "r1"), R"({"evicted":[]})"},
      {"sweep", write_sweep_result(std::vector{swept}, "main", "r1"),
       R"({"evicted":[{"bytes":1234,"camera":"main","reason":"max-total","recording_id":"old"}]})"},
      {"no devices", write_devices_result({}), "[]"},
      {"devices", write_devices_result(std::vector{camera, unindexed}),
       R"([{"capture":true,"index":0,"links":["/dev/v4l/by-id/x"],"name":"Cam","path":"/dev/video0"},)"
       R"({"capture":true,"index":null,"links":[],"name":"","path":"/dev/video1"}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.written.text, c.bytes);
  }
}

// A sweep of many: its reply on the request's topic always fits in one
// packet, lists a prefix of the evictions in order, as many as fit, and says
// how many there were when it had to leave some out.
TEST(SweepResult, AReplyThatWouldNotFitListsWhatFitsAndTheTotal) {
  // From 50 short ids that fit whole up to a thousand 128-byte ids under a 4,000-byte request id,
  // which makes the reply topic longer and leaves less room.
  struct Case {
    const char* name;
    std::size_t evictions;
    std::size_t id_bytes;
    std::size_t request_id_bytes;
    bool cut;
  };
  const Case cases[] = {
      {"a few fit whole", 50, 10, 8, false},
      {"a thousand short ids", 1'000, 10, 8, true},
      {"a thousand 128-byte ids", 1'000, 128, 8, true},
      {"a long request id takes room too", 1'000, 128, 4'000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<SweptRecording> swept;
    for (std::size_t i = 0; i < c.evictions; ++i) {
      Recording r;
      r.camera = "main";
      std::string id = std::to_string(i);
      // Left-padded with x to id_bytes and ending in the index, so ids are distinct and all the
      // same length: i = 42 with 10 bytes gives "xxxxxxxx42".
      r.recording_id = std::string(c.id_bytes - id.size(), 'x') + id;
      swept.push_back(SweptRecording{r, Eviction{"main", r.recording_id, 1'000'000 + i, EvictionReason::MinFree}});
    }
    const std::string request_id(c.request_id_bytes, 'q');
    // The writer is given the camera and request id so it can measure the list against the reply
    // that will carry it.
    const JsonText result = write_sweep_result(swept, "main", request_id);
    const Publication reply = reply_publication("main", request_id, Reply::success(result));
    EXPECT_LE(publish_packet_bytes(reply.topic.size(), reply.payload.size(), reply.qos), kMaxPacketBytes);

    const nlohmann::json value = nlohmann::json::parse(result.text);
    const auto& listed = value.at("evicted");
    ASSERT_FALSE(listed.empty());
    // The listed entries are the first evictions, in their original order.
    for (std::size_t i = 0; i < listed.size(); ++i) ASSERT_EQ(listed[i].at("recording_id"), swept[i].recording.recording_id);
    // "total" appears only when some evictions were left out.
    EXPECT_EQ(value.contains("total"), c.cut);
    if (!c.cut) {
      EXPECT_EQ(listed.size(), swept.size());
      continue;
    }
    EXPECT_EQ(value.at("total"), swept.size());
    ASSERT_LT(listed.size(), swept.size());
    // As many as fit: the next one, with its comma, would not have.
    const std::string alone = write_sweep_result(std::span(swept).subspan(listed.size(), 1), "main", request_id).text;
    const std::size_t next_entry = alone.size() - std::string_view(R"({"evicted":[]})").size();
    EXPECT_GT(publish_packet_bytes(reply.topic.size(), reply.payload.size() + 1 + next_entry, reply.qos),
              kMaxPacketBytes);
  }
}

}  // namespace
}  // namespace framlet::test
