// The request handler against real recorders on the test source and a real
// store: the reply each request publishes, byte for byte where it matters.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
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
  std::string digits = std::to_string(i);
  return "r" + std::string(4 - digits.size(), '0') + digits;
}

class HandlerTest : public ServiceFixture {
 protected:
  // Handles one request and gives the one publication it made.
  Publication request(std::string camera_id, std::string request_id, std::string payload) {
    IncomingRequest incoming{std::move(camera_id), std::move(request_id), std::move(payload)};
    auto info = std::make_shared<const ServiceInfo>(ServiceInfo{"framlet", {"main"}, 0});
    std::shared_ptr<const ServiceState> shared = state;
    rt->block_on(handle_request(std::move(incoming), shared, info, *client));
    auto out = published();
    if (out.size() != 1) throw std::runtime_error("expected one publication, got " + std::to_string(out.size()));
    return out.front();
  }

  // The reply of a request on "main" with request id `request_id`, parsed.
  json reply(std::string payload, std::string request_id = "r-1") {
    const Publication p = request("main", request_id, std::move(payload));
    EXPECT_EQ(p.topic, "framlet/main/v1/reply/" + request_id);
    EXPECT_FALSE(p.retain);
    EXPECT_EQ(p.qos, 1);
    return json::parse(p.payload);
  }

  static json error_of(std::string code, std::string message) {
    return json{{"ok", false}, {"error", {{"code", std::move(code)}, {"message", std::move(message)}}}};
  }
};

TEST_F(HandlerTest, AnUnknownCameraIsAnsweredBeforeThePayloadIsRead) {
  open();
  for (const std::string payload : {"not json at all", "{\"command\":\"status\"}", ""}) {
    SCOPED_TRACE(payload);
    const Publication p = request("cam\"2", "q-9", payload);
    EXPECT_EQ(p.topic, "framlet/cam\"2/v1/reply/q-9");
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
  const std::string id_rule = " must be 1-128 of [A-Za-z0-9._-]; pass one explicitly";
  struct Case {
    std::string request_id;
    std::string payload;
    std::string message;
  };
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
  EXPECT_THAT(keys_of(result), ElementsAre("already_recording", "elapsed_ms", "max_duration_s", "recording_id",
                                           "session_id", "started_at_ms"));
  EXPECT_EQ(result["recording_id"], "rec-7");
  EXPECT_EQ(result["session_id"], "s1");
  EXPECT_EQ(result["max_duration_s"], settings.recording.max_duration_s);
  EXPECT_EQ(result["already_recording"], false);

  const json again = reply(R"({"command":"start","recording_id":"rec-7"})");
  EXPECT_EQ(again["result"]["already_recording"], true);
  // A 128-byte id passes the id rule and reaches the recorder, which is busy.
  EXPECT_EQ(reply(R"({"command":"start","recording_id":")" + std::string(128, 'b') + "\"}"),
            error_of("busy", "camera is already recording \"rec-7\""));
  EXPECT_EQ(reply(R"({"command":"delete","recording_id":"rec-7"})"),
            error_of("busy", "\"rec-7\" is still recording; stop it first"));
  // Stopped too early, a capture holds no video yet.
  ASSERT_TRUE(wait_for_size(root() / "main" / ".partial" / "rec-7.mkv", 20'000));

  const json status = reply(R"({"command":"status"})");
  EXPECT_EQ(status["result"]["state"], "recording");
  EXPECT_EQ(status["result"]["recording"]["recording_id"], "rec-7");
  EXPECT_THAT(keys_of(status["result"]["recording"]),
              ElementsAre("elapsed_ms", "max_duration_s", "recording_id", "session_id", "started_at_ms"));

  EXPECT_EQ(reply(R"({"command":"stop","recording_id":"other"})"),
            error_of("wrong-recording", "camera is recording \"rec-7\", not \"other\""));
  const json stopped = reply(R"({"command":"stop"})");
  ASSERT_EQ(stopped["ok"], true) << stopped.dump();
  EXPECT_EQ(stopped["result"]["recording_id"], "rec-7");
  EXPECT_EQ(stopped["result"]["metadata"], (json{{"a", 2}, {"b", 1}}));
  EXPECT_EQ(stopped["result"]["end_reason"], "stopped");
  EXPECT_EQ(reply(R"({"command":"stop"})"), error_of("not-recording", "camera is not recording"));

  const json got = reply(R"({"command":"get","recording_id":"rec-7"})");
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
  const Publication p = request("main", "s", R"({"command":"status"})");
  const json result = json::parse(p.payload)["result"];
  EXPECT_THAT(keys_of(result), ElementsAre("camera", "device", "device_present", "last_error", "recording",
                                           "recordings_stored", "source", "state", "storage"));
  EXPECT_EQ(result["camera"], "main");
  EXPECT_EQ(result["state"], "idle");
  EXPECT_EQ(result["source"], "test");
  EXPECT_EQ(result["recording"], nullptr);
  EXPECT_EQ(result["last_error"], nullptr);
  EXPECT_EQ(result["recordings_stored"], 2);  // the recorder's own count has not seen them
  EXPECT_THAT(keys_of(result["storage"]), ElementsAre("dir", "free_mb", "in_progress_mb", "max_age_days",
                                                      "max_total_mb", "min_free_mb", "recordings",
                                                      "stop_below_free_mb", "used_mb"));
  EXPECT_EQ(result["storage"]["recordings"], 2);
  EXPECT_EQ(p.payload.find("timestamp"), std::string::npos);
}

TEST_F(HandlerTest, ListCutsThePageAndCountsEveryMatch) {
  for (int i = 0; i < 59; ++i) write_sidecar("main", fmt_id(i), 1'000 + static_cast<std::uint64_t>(i));
  open();
  add("main", "tagged", 5'000, 10, "s-9");
  struct Case {
    std::string payload;
    std::size_t returned;
    std::uint64_t total;
    std::string newest;
  };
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

TEST_F(HandlerTest, GetOfAnIdTheCameraDoesNotHoldIsNotFound) {
  open();
  add("side", "elsewhere", 1'000);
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
    EXPECT_THAT(keys_of(device), ElementsAre("capture", "index", "links", "name", "path"));
  }
}

TEST_F(HandlerTest, SweepAnswersWithWhatItEvicted) {
  RetentionConfig config = retention->get();
  config.max_age_days = 1;
  retention->replace(config);
  open();
  EXPECT_EQ(reply(R"({"command":"sweep"})"), (json{{"ok", true}, {"result", {{"evicted", json::array()}}}}));
  add("main", "old", now_ms() - 3 * 86'400'000ull, 100);
  const std::uint64_t bytes = 100 + framlet::file_size(root() / "main" / "old.json");
  const Publication p = request("main", "w", R"({"command":"sweep"})");
  EXPECT_EQ(p.payload, R"({"ok":true,"result":{"evicted":[{"bytes":)" + std::to_string(bytes) +
                           R"(,"camera":"main","reason":"max-age","recording_id":"old"}]}})");
}

TEST_F(HandlerTest, ARecorderThatHasEndedIsOffline) {
  open();
  run(send_shutdown(handle()));
  for (const std::string payload : {R"({"command":"start","recording_id":"late"})", R"({"command":"stop"})"}) {
    SCOPED_TRACE(payload);
    EXPECT_EQ(reply(payload), error_of("camera-offline", "the camera task is not running"));
  }
}

}  // namespace
}  // namespace framlet::test
