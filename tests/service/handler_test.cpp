// The request handler against real recorders on the test source and a real
// store: the reply each request publishes, byte for byte where it matters.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "service/handler.hpp"
#include "service_fixture.hpp"

namespace framlet::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using nlohmann::json;

// "r0000", "r0001", ...: ids whose byte order is their number's order.
std::string fmt_id(int i) {
  // Pads to four digits, so 7 gives "r0007" and 42 gives "r0042"; the tests here pass at most 299,
  // well inside the four digits.
  std::string digits = std::to_string(i);
  return "r" + std::string(4 - digits.size(), '0') + digits;
}

// Each helper drives one request through handle_request to completion on the fixture's runtime,
// then reads back what the fixture's client published.
class HandlerTest : public ServiceFixture {
 protected:
  // Handles one request and gives the one publication it made.
  Publication request(std::string camera_id, std::string request_id, std::string payload) {
    IncomingRequest incoming{std::move(camera_id), std::move(request_id), std::move(payload)};
    // The payload is parsed up front and passed in beside the raw request, so a parse failure
    // reaches the handler as a command to answer, not an exception.
    ParsedCommand command = parse_request(incoming.payload);
    std::shared_ptr<const ServiceState> shared = state;
    // The reply's slot on the client's command queue is taken before handling and moved into
    // handle_request, so a full queue fails here, outside the handler.
    auto room = client->commands.try_reserve();
    if (!room) throw std::runtime_error("no room for the reply");
    // block_on returns only when the handler's coroutine is done, so published() below already
    // holds its reply.
    rt->block_on(handle_request(std::move(incoming), std::move(command), shared, *client, std::move(*room)));
    auto out = published();
    // Anything other than exactly one publication throws with the count, which fails the test that
    // asked.
    if (out.size() != 1) throw std::runtime_error("expected one publication, got " + std::to_string(out.size()));
    return out.front();
  }

  // The reply of a request on "main" with request id `request_id`, parsed.
  json reply(std::string payload, std::string request_id = "r-1") {
    // Every reply goes to framlet/<camera>/v1/reply/<request id>, is not retained and uses QoS 1.
    const Publication p = request("main", request_id, std::move(payload));
    EXPECT_EQ(p.topic, "framlet/main/v1/reply/" + request_id);
    EXPECT_FALSE(p.retain);
    EXPECT_EQ(p.qos, 1);
    return json::parse(p.payload);
  }

  // The result is a json value, so comparing against it ignores key order, unlike the byte-exact
  // payload checks in other tests.
  static json error_of(std::string code, std::string message) {
    return json{{"ok", false}, {"error", {{"code", std::move(code)}, {"message", std::move(message)}}}};
  }
};

TEST_F(HandlerTest, AnUnknownCameraIsAnsweredBeforeThePayloadIsRead) {
  open();
  // Malformed JSON, a valid command and an empty payload all get the same reply, which shows the
  // camera check happens before parsing.
  for (const std::string payload : {"not json at all", "{\"command\":\"status\"}", ""}) {
    SCOPED_TRACE(payload);
    const Publication p = request("cam\"2", "q-9", payload);
    EXPECT_EQ(p.topic, "framlet/cam\"2/v1/reply/q-9");
    // The camera id is quoted inside the message with its own quote escaped, and the whole message
    // is then escaped again as JSON, hence \\\" in the payload.
    EXPECT_EQ(p.payload, R"({"ok":false,"error":{"code":"unknown-camera","message":"no camera \"cam\\\"2\" here"}})");
  }
}

TEST_F(HandlerTest, ParseErrorsAreTheReply) {
  open();
  EXPECT_EQ(reply(""), error_of("invalid-request", "not JSON: EOF while parsing a value at line 1 column 0"));
  EXPECT_EQ(reply(R"({"command":"halt"})")["error"]["code"], "unknown-command");
}

TEST_F(HandlerTest, StartChecksRefuseBeforeTheRecorderIsAsked) {
  open();
  // The shared tail of the message for every recording id the rule rejects.
  const std::string id_rule = " must be 1-128 of [A-Za-z0-9._-]; pass one explicitly";
  struct Case {
    std::string request_id;
    std::string payload;
    std::string message;
  };
  // With no recording_id the request id stands in for it, so "rec 7" fails on its blank; the later
  // cases show the order of checks: the id first, then max_duration_s, then metadata, and 129
  // bytes is one over the limit.
  const std::vector<Case> cases = {
      {"rec 7", R"({"command":"start"})", "recording_id \"rec 7\"" + id_rule},
      {"r", R"({"command":"start","recording_id":"x..y"})", "recording_id \"x..y\"" + id_rule},
      {"r", R"({"command":"start","recording_id":")" + std::string(129, 'a') + "\"}",
       "recording_id \"" + std::string(129, 'a') + "\"" + id_rule},
      {"r", R"({"command":"start","recording_id":"bad id","max_duration_s":0,"metadata":[1]})",
       "recording_id \"bad id\"" + id_rule},
      {"r", R"({"command":"start","recording_id":"ok","max_duration_s":0,"metadata":[1]})",
       "max_duration_s must be at least 1"},
      {"r", R"({"command":"start","recording_id":"ok","max_duration_s":5,"metadata":[1]})",
       "metadata must be a JSON object"},
      {"r", R"({"command":"start","recording_id":"ok","metadata":"text"})", "metadata must be a JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(reply(c.payload, c.request_id), error_of("invalid-request", c.message));
  }
  // After all these refusals the camera is still idle, so none of them started anything.
  EXPECT_EQ(camera_status_snapshot(handle()).state, CameraState::Idle);
}

// One recording from start to delete, with the refusals met on the way.
TEST_F(HandlerTest, StartStopAndDeleteOfARealRecording) {
  open();
  // A requested duration beyond every clock still gives the configured maximum.
  const json started = reply(
      R"({"command":"start","session_id":"s1","max_duration_s":18446744073709551615,"metadata":{"b":1,"a":2}})",
      "rec-7");
  ASSERT_EQ(started["ok"], true) << started.dump();
  const json& result = started["result"];
  // ElementsAre also fixes the order, so the result's keys must come back in byte order.
  EXPECT_THAT(keys_of(result), ElementsAre("already_recording", "elapsed_ms", "max_duration_s", "recording_id",
                                           "session_id", "started_at_ms"));
  EXPECT_EQ(result["recording_id"], "rec-7");
  EXPECT_EQ(result["session_id"], "s1");
  EXPECT_EQ(result["max_duration_s"], settings.recording.max_duration_s);
  EXPECT_EQ(result["already_recording"], false);

  // A second start with the same id answers ok with already_recording true rather than an error.
  const json again = reply(R"({"command":"start","recording_id":"rec-7"})");
  EXPECT_EQ(again["result"]["already_recording"], true);
  // A 128-byte id passes the id rule and reaches the recorder, which is busy.
  EXPECT_EQ(reply(R"({"command":"start","recording_id":")" + std::string(128, 'b') + "\"}"),
            error_of("busy", "camera is already recording \"rec-7\""));
  // A recording that is still running cannot be deleted.
  EXPECT_EQ(reply(R"({"command":"delete","recording_id":"rec-7"})"),
            error_of("busy", "\"rec-7\" is still recording; stop it first"));
  // Stopped too early, a capture holds no video yet.
  ASSERT_TRUE(wait_for_size(root() / "main" / ".partial" / "rec-7.mkv", 20'000));

  const json status = reply(R"({"command":"status"})");
  EXPECT_EQ(status["result"]["state"], "recording");
  EXPECT_EQ(status["result"]["recording"]["recording_id"], "rec-7");
  EXPECT_THAT(keys_of(status["result"]["recording"]),
              ElementsAre("elapsed_ms", "max_duration_s", "recording_id", "session_id", "started_at_ms"));

  // A stop naming a recording other than the running one is refused and leaves it running.
  EXPECT_EQ(reply(R"({"command":"stop","recording_id":"other"})"),
            error_of("wrong-recording", "camera is recording \"rec-7\", not \"other\""));
  const json stopped = reply(R"({"command":"stop"})");
  ASSERT_EQ(stopped["ok"], true) << stopped.dump();
  EXPECT_EQ(stopped["result"]["recording_id"], "rec-7");
  // The metadata was sent as {"b":1,"a":2}; json equality ignores key order, so this only checks
  // the values survived.
  EXPECT_EQ(stopped["result"]["metadata"], (json{{"a", 2}, {"b", 1}}));
  EXPECT_EQ(stopped["result"]["end_reason"], "stopped");
  // Once stopped, a second stop finds nothing to stop.
  EXPECT_EQ(reply(R"({"command":"stop"})"), error_of("not-recording", "camera is not recording"));

  const json got = reply(R"({"command":"get","recording_id":"rec-7"})");
  // get returns the same object stop returned, delete wraps it under "deleted", and a second
  // delete finds nothing.
  EXPECT_EQ(got["result"], stopped["result"]);
  const json deleted = reply(R"({"command":"delete","recording_id":"rec-7"})");
  EXPECT_EQ(deleted["result"], (json{{"deleted", stopped["result"]}}));
  EXPECT_EQ(reply(R"({"command":"delete","recording_id":"rec-7"})"),
            error_of("not-found", "no recording \"rec-7\" on this camera"));
}

TEST_F(HandlerTest, StatusCountsTheIndexNowAndCarriesTheStorageObject) {
  open();
  add("main", "a", 1'000);
  add("main", "b", 2'000);
  add("side", "c", 3'000);
  // request is used here instead of reply so that the raw payload can be searched for "timestamp"
  // at the end.
  const Publication p = request("main", "s", R"({"command":"status"})");
  const json result = json::parse(p.payload)["result"];
  EXPECT_THAT(keys_of(result), ElementsAre("camera", "device", "device_present", "last_error", "recording",
                                           "recordings_stored", "source", "state", "storage"));
  EXPECT_EQ(result["camera"], "main");
  EXPECT_EQ(result["state"], "idle");
  EXPECT_EQ(result["source"], "test");
  EXPECT_EQ(result["recording"], nullptr);
  EXPECT_EQ(result["last_error"], nullptr);
  // Only "main" recordings count: the two added there, not the one on "side".
  EXPECT_EQ(result["recordings_stored"], 2);  // the recorder's own count has not seen them
  EXPECT_THAT(keys_of(result["storage"]), ElementsAre("dir", "free_mb", "in_progress_mb", "max_age_days",
                                                      "max_total_mb", "min_free_mb", "recordings",
                                                      "stop_below_free_mb", "used_mb"));
  // storage.recordings also reads 2, the same count as recordings_stored above.
  EXPECT_EQ(result["storage"]["recordings"], 2);
  EXPECT_EQ(p.payload.find("timestamp"), std::string::npos);
}

TEST_F(HandlerTest, ListCutsThePageAndCountsEveryMatch) {
  // Fifty-nine sidecars are on disk before open, so the store indexes them when it opens; "tagged"
  // is added afterwards with the latest start, 5,000, for a total of 60.
  for (int i = 0; i < 59; ++i) write_sidecar("main", fmt_id(i), 1'000 + static_cast<std::uint64_t>(i));
  open();
  add("main", "tagged", 5'000, 10, "s-9");
  struct Case {
    std::string payload;
    std::size_t returned;
    std::uint64_t total;
    std::string newest;
  };
  // A missing limit gives 50 and a limit of 0 gives 1. The window 1000 to 1001 includes both ends,
  // so it matches r0000 and r0001, and the newer one, r0001, comes first.
  const std::vector<Case> cases = {
      {R"({"command":"list"})", 50, 60, "tagged"},
      {R"({"command":"list","limit":0})", 1, 60, "tagged"},
      {R"({"command":"list","limit":1000})", 60, 60, "tagged"},
      {R"({"command":"list","session_id":"s-9"})", 1, 1, "tagged"},
      {R"({"command":"list","since_ms":1000,"until_ms":1001,"limit":7})", 2, 2, "r0001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    const json result = reply(c.payload)["result"];
    EXPECT_THAT(keys_of(result), ElementsAre("recordings", "total"));
    EXPECT_THAT(result["recordings"], SizeIs(c.returned));
    EXPECT_EQ(result["total"], c.total);
    EXPECT_EQ(result["recordings"][0]["recording_id"], c.newest);
  }
}

// Metadata whose compact text, {"note":"xx..."}, is `bytes` long (at least 11).
json metadata_of(std::size_t bytes) { return json{{"note", std::string(bytes - 11, 'x')}}; }

// The sidecar of one finished recording with `metadata_bytes` of metadata.
std::string sidecar_with_metadata(const std::string& camera_id, const std::string& id, std::uint64_t started_at_ms,
                                  std::size_t metadata_bytes) {
  // Every sidecar records a 60-second MaxDuration recording of a fixed size; metadata is set only
  // when a size is asked for, otherwise it stays absent.
  Recording r;
  r.recording_id = id;
  r.camera = camera_id;
  r.session_id = "session-" + id;
  if (metadata_bytes > 0) r.metadata = metadata_of(metadata_bytes);
  r.started_at_ms = started_at_ms;
  r.ended_at_ms = started_at_ms + 60'000;
  r.duration_ms = 60'000;
  r.file = id + ".mp4";
  r.bytes = 123'456'789;
  r.end_reason = EndReason::MaxDuration;
  return sidecar_text(r);
}

// The full size of the MQTT publish packet that would carry the publication, which is what
// kMaxPacketBytes bounds.
std::size_t packet_bytes(const Publication& p) { return publish_packet_bytes(p.topic.size(), p.payload.size(), p.qos); }

// Lists too large for one packet: the reply holds the newest recordings that
// fit, as many as fit, and a client pages on with until_ms.
TEST_F(HandlerTest, ListRepliesAreCutToOnePacket) {
  struct Case {
    std::optional<std::size_t> limit;
    int stored;
    std::size_t metadata_bytes;
    bool cut;  // fewer than the limit come back
  };
  // Limits 500 and 1000 above the cap of 500, 0 below the floor of 1, and none defaulting to 50,
  // each paired with a store and metadata size chosen to land on one side of the packet limit.
  const std::vector<Case> cases = {
      {500, 300, 0, true},         // about 280 bytes a recording
      {std::nullopt, 60, 1'500, true},
      {std::nullopt, 60, 0, false},
      {1000, 40, 16'384, true},    // the largest metadata a start accepts
      {0, 5, 16'384, false},
      {20, 30, 1'500, false},
      {500, 200, 0, false},
  };
  std::vector<std::string> cameras;
  // Each case gets its own camera, c0 to c6, so its stored count is independent; the sidecars are
  // written before open so the store indexes them when it opens.
  for (std::size_t c = 0; c < cases.size(); ++c) {
    cameras.push_back("c" + std::to_string(c));
    for (int i = 0; i < cases[c].stored; ++i) {
      write_file(root() / cameras.back() / (fmt_id(i) + ".json"),
                 sidecar_with_metadata(cameras.back(), fmt_id(i), 1'000 + static_cast<std::uint64_t>(i),
                                       cases[c].metadata_bytes));
    }
  }
  open(ServiceSetup{.store_cameras = cameras, .configured = cameras});

  for (std::size_t c = 0; c < cases.size(); ++c) {
    const Case& k = cases[c];
    SCOPED_TRACE(testing::Message() << cameras[c] << ": limit " << (k.limit ? std::to_string(*k.limit) : "none")
                                    << ", " << k.stored << " stored, " << k.metadata_bytes << " bytes of metadata");
    json command{{"command", "list"}};
    if (k.limit) command["limit"] = *k.limit;
    const Publication p = request(cameras[c], "list-request-" + std::to_string(c), command.dump());
    EXPECT_LE(packet_bytes(p), kMaxPacketBytes);
    const json result = json::parse(p.payload)["result"];
    EXPECT_EQ(result["total"], k.stored);
    // Repeats the handler's limit rule: absent means 50, and the result is held to 1..500, so 1000
    // becomes 500 and 0 becomes 1.
    const std::size_t limit = std::clamp<std::size_t>(k.limit.value_or(50), 1, 500);
    // The case {20, 30, ...} wants 20; the case {0, 5, ...} wants 1.
    const std::size_t wanted = std::min<std::size_t>(limit, static_cast<std::size_t>(k.stored));
    const json& recordings = result["recordings"];
    ASSERT_FALSE(recordings.empty());
    // The newest, in order, with nothing left out in between.
    for (std::size_t i = 0; i < recordings.size(); ++i) {
      // Starts are 1,000 + i, so the newest is the highest index: with 300 stored the list begins
      // r0299, r0298, ...
      EXPECT_EQ(recordings[i]["recording_id"], fmt_id(k.stored - 1 - static_cast<int>(i)));
    }
    if (!k.cut) {
      EXPECT_EQ(recordings.size(), wanted);
      continue;
    }
    // A cut case must return fewer than it asked for, yet (checked above) never none.
    ASSERT_LT(recordings.size(), wanted);
    // As many as fit: the next one, with its comma, would not.
    const std::string next_id = fmt_id(k.stored - 1 - static_cast<int>(recordings.size()));
    // The get result of the first id left out stands for its list entry; adding it plus one comma
    // byte to this payload must overflow the packet.
    const Publication next = request(cameras[c], "next", json{{"command", "get"}, {"recording_id", next_id}}.dump());
    const std::string next_value = json::parse(next.payload)["result"].dump();
    EXPECT_GT(publish_packet_bytes(p.topic.size(), p.payload.size() + 1 + next_value.size(), p.qos),
              kMaxPacketBytes);
  }

  // Paging on from the oldest start shown reaches every recording once.
  std::vector<std::string> seen;
  // until_ms includes its bound, so each page asks for starts up to one below the oldest start it
  // showed; the starts are all distinct, so no recording is skipped or repeated.
  std::optional<std::uint64_t> until;
  // Ten pages is a cap so a reply that stops shrinking cannot loop forever; 300 recordings need
  // only a few.
  for (int page = 0; page < 10 && seen.size() < 300; ++page) {
    json command{{"command", "list"}, {"limit", 500}};
    if (until) command["until_ms"] = *until;
    const Publication p = request("c0", "page", command.dump());
    EXPECT_LE(packet_bytes(p), kMaxPacketBytes);
    const json result = json::parse(p.payload)["result"];
    ASSERT_FALSE(result["recordings"].empty());
    for (const json& r : result["recordings"]) seen.push_back(r["recording_id"]);
    until = result["recordings"].back()["started_at_ms"].get<std::uint64_t>() - 1;
  }
  ASSERT_EQ(seen.size(), 300u);
  for (int i = 0; i < 300; ++i) EXPECT_EQ(seen[static_cast<std::size_t>(i)], fmt_id(299 - i));
}

// Metadata is held to 16,384 bytes and a session id to 1,024, so every reply
// and event that carries the recording fits in one packet, even with the
// longest recording id.
TEST_F(HandlerTest, StartMetadataIsHeldToWhatEveryReplyCanCarry) {
  open();
  // The longest allowed recording id and a session id exactly at its limit, so the checks below
  // measure the worst case.
  const std::string id(128, 'm');
  const std::string session(kMaxSessionIdBytes, 's');
  const std::string start_of =
      R"({"command":"start","recording_id":")" + id + R"(","session_id":")" + session + R"(","metadata":)";
  // One byte of compact metadata over the limit is refused.
  EXPECT_EQ(reply(start_of + metadata_of(kMaxMetadataBytes + 1).dump() + "}"),
            error_of("invalid-request", "metadata must be at most 16384 bytes written compactly"));
  // The session id is one 's' longer than kMaxSessionIdBytes.
  EXPECT_EQ(reply(R"({"command":"start","session_id":")" + session + "s\"}"),
            error_of("invalid-request", "session_id must be at most 1024 bytes"));
  EXPECT_EQ(camera_status_snapshot(handle()).state, CameraState::Idle);
  // Both refusals came before the recorder, so no capture file was created.
  EXPECT_TRUE(std::filesystem::is_empty(root() / "main" / ".partial"));
  // Measured as written compactly: the request's own blanks do not count.
  const std::string padded = "{ \"note\" :  \"" + std::string(kMaxMetadataBytes - 11, 'x') + "\" }";

  const json started = reply(start_of + padded + "}");
  ASSERT_EQ(started["ok"], true) << started.dump();
  ASSERT_TRUE(wait_for_size(root() / "main" / ".partial" / (id + ".mkv"), 20'000));
  const Publication stopped = request("main", "r-2", R"({"command":"stop"})");
  const json stopped_reply = json::parse(stopped.payload);
  ASSERT_EQ(stopped_reply["ok"], true) << stopped.payload.substr(0, 300);
  EXPECT_EQ(stopped_reply["result"]["metadata"].dump().size(), kMaxMetadataBytes);

  std::optional<Recording> finalized;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Drains camera events for up to 10 s, sleeping 5 ms whenever none is waiting and passing over
  // anything that is not a Finalized event.
  while (!finalized && std::chrono::steady_clock::now() < deadline) {
    auto event = camera_events->try_receive();
    if (!event) {
      std::this_thread::sleep_for(5ms);
    } else if (auto* f = std::get_if<CameraEvent::Finalized>(&event->value())) {
      finalized = f->recording;
    }
  }
  ASSERT_TRUE(finalized);
  // The finalized event is built from the recording the camera reported, the same way it would be
  // published.
  const Publication event = event_publication(finalized_event("main", *finalized));
  const Publication got = request("main", "r-3", json{{"command", "get"}, {"recording_id", id}}.dump());
  const Publication deleted = request("main", "r-4", json{{"command", "delete"}, {"recording_id", id}}.dump());
  EXPECT_EQ(json::parse(deleted.payload)["result"]["deleted"], stopped_reply["result"]);
  // Each of the four carries the full metadata, so its payload is larger than the metadata limit,
  // and each still fits in one packet.
  for (const Publication* p : {&stopped, &event, &got, &deleted}) {
    SCOPED_TRACE(p->topic);
    EXPECT_GT(p->payload.size(), kMaxMetadataBytes);
    EXPECT_LE(packet_bytes(*p), kMaxPacketBytes);
  }
}

// Error messages that quote outside input are shortened only when the whole
// reply would not fit in one packet otherwise, by what the quote takes in the
// payload (where every escape is escaped again); the fixed words stay whole
// and the cut is marked.
TEST_F(HandlerTest, AnErrorQuotingLongInputIsShortenedOnlyAsFarAsThePacketNeeds) {
  open();
  // Sixty thousand bytes of command name: it fits in a packet beside a short topic but not beside
  // a 20,000-byte one.
  const std::string name(60'000, 'x');
  const std::string unknown = R"({"command":")" + name + R"("})";
  struct Case {
    std::string request_id;
    std::string payload;
    std::string code;
    std::string head;  // how the message begins
    std::string cut;   // what the message holds once shortened
    bool shortened;
  };
  // The request id goes into the reply topic, so a long request id leaves less room for the
  // message; the last case uses a request id of 30,000 quotes as the missing recording id.
  const Case cases[] = {
      // A short topic leaves room for the whole name; a long one does not.
      {"short", unknown, "unknown-command", "unknown command \"xxx", "xx\u2026\"; known: ", false},
      {std::string(20'000, 'i'), unknown, "unknown-command", "unknown command \"xxx", "xx\u2026\"; known: ", true},
      // The request id stands for the recording id, quoted: each `"` is two
      // bytes of the message and four of the payload.
      {std::string(30'000, '"'), R"({"command":"start"})", "invalid-request", "recording_id \"\\\"\\\"",
       "\\\"\u2026\" must be 1-128 of", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request_id.substr(0, 8));
    const Publication p = request("main", c.request_id, c.payload);
    EXPECT_LE(publish_packet_bytes(p.topic.size(), p.payload.size(), p.qos), kMaxPacketBytes);
    const json got = json::parse(p.payload);
    EXPECT_EQ(got["error"]["code"], c.code);
    const std::string message = got["error"]["message"];
    EXPECT_TRUE(message.starts_with(c.head)) << message.substr(0, 80);
    EXPECT_EQ(message.find(c.cut) != std::string::npos, c.shortened) << message.substr(0, 80);
    // Cut no further than the packet needs.
    if (c.shortened) {
      // A shortened reply must land within 64 bytes of the limit, so the quote was cut no more
      // than needed.
      EXPECT_GT(publish_packet_bytes(p.topic.size(), p.payload.size(), p.qos), kMaxPacketBytes - 64);
    } else {
      // A reply that was not shortened carries the whole 60,000-byte name.
      EXPECT_NE(message.find(name), std::string::npos);
    }
  }
}

TEST_F(HandlerTest, GetOfAnIdTheCameraDoesNotHoldIsNotFound) {
  open();
  add("side", "elsewhere", 1'000);
  // "elsewhere" exists only on "side", "no such" holds a blank and "../x" is shaped like a path;
  // all three get the same not-found reply from "main".
  for (const std::string id : {"elsewhere", "no such", "../x"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(reply(json{{"command", "get"}, {"recording_id", id}}.dump()),
              error_of("not-found", "no recording \"" + id + "\" on this camera"));
  }
}

TEST_F(HandlerTest, DevicesAreABareArray) {
  open();
  const json result = reply(R"({"command":"devices"})")["result"];
  ASSERT_TRUE(result.is_array()) << result.dump();
  for (const json& device : result) {
    // Each device's keys must come back in byte order.
    EXPECT_THAT(keys_of(device), ElementsAre("capture", "index", "links", "name", "path"));
  }
}

TEST_F(HandlerTest, SweepAnswersWithWhatItEvicted) {
  // The retention age is set to one day before open, so the store starts with it.
  RetentionConfig config = retention->get();
  config.max_age_days = 1;
  retention->replace(config);
  open();
  // On an empty store a sweep answers ok with an empty list.
  EXPECT_EQ(reply(R"({"command":"sweep"})"), (json{{"ok", true}, {"result", {{"evicted", json::array()}}}}));
  // Started three days ago with 100 bytes of video, so the one-day limit evicts it.
  add("main", "old", now_ms() - 3 * 86'400'000ull, 100);
  // The bytes an eviction reports are the video's plus its sidecar's.
  const std::uint64_t bytes = 100 + framlet::file_size(root() / "main" / "old.json");
  const Publication p = request("main", "w", R"({"command":"sweep"})");
  EXPECT_EQ(p.payload, R"({"ok":true,"result":{"evicted":[{"bytes":)" + std::to_string(bytes) +
                           R"(,"camera":"main","reason":"max-age","recording_id":"old"}]}})");
}

TEST_F(HandlerTest, ARecorderThatHasEndedIsOffline) {
  open();
  // Once the camera task has been shut down, commands that need it are answered offline instead of
  // waiting on it.
  run(send_shutdown(handle()));
  for (const std::string payload : {R"({"command":"start","recording_id":"late"})", R"({"command":"stop"})"}) {
    SCOPED_TRACE(payload);
    EXPECT_EQ(reply(payload), error_of("camera-offline", "the camera task is not running"));
  }
}

}  // namespace
}  // namespace framlet::test
