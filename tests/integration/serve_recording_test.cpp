// Recording through the running service over MQTT: start and stop with their
// replies, events and retained statuses; a SIGTERM while recording; a SIGKILL
// while recording and the restart that recovers the capture.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "serve_fixture.hpp"

namespace framlet::test {
namespace {

namespace fs = std::filesystem;

// Each test lets a recording run at least this long; the stop test then expects duration_ms above
// 1000, which this leaves ample room for.
constexpr auto kRecordFor = 2500ms;

// SetUp writes the configuration before any test calls start(), and subscribes the reply client
// before any request is published, since a non-retained MQTT reply sent before the subscription
// exists would never reach it.
class ServeRecording : public ServeTest {
 protected:
  void SetUp() override {
    write_config();
    watch_ = watcher();
    client_ = std::make_unique<TestClient>(broker_.port(), "tester");
    client_->subscribe("framlet/+/v1/reply/+");
  }

  // Linear scan that returns the position of the first message at or after `from` matching `pred`,
  // or std::string::npos when none does. Positions only compare meaningfully when taken from the
  // same snapshot of messages, which is why the tests copy messages() once before indexing.
  std::size_t index_of(const std::vector<Message>& ms, const std::function<bool(const Message&)>& pred,
                       std::size_t from = 0) {
    for (std::size_t i = from; i < ms.size(); ++i)
      if (pred(ms[i])) return i;
    return std::string::npos;
  }

  // A "started" event carries recording_id at its top level, while "finalized" nests the recording
  // under "recording"; the ternary picks whichever object holds the id, so one helper matches both
  // kinds.
  static bool is_event(const Message& m, const std::string& event, const std::string& id) {
    if (m.topic != "framlet/main/v1/event/recording") return false;
    const auto j = nlohmann::json::parse(m.payload);
    const auto& named = j.contains("recording") ? j["recording"] : j;
    return j["event"] == event && named["recording_id"] == id;
  }

  // Lets camera "main" record `id` for kRecordFor, and on until its capture
  // holds frames: a loaded machine may take seconds to start FFmpeg, and a
  // capture without frames is no recording.
  bool record_a_while(const std::string& id) const {
    // The sleep comes first so the recording always lasts at least kRecordFor; the size wait then
    // returns false if the partial capture never reaches 8192 bytes within 30 s, and every caller
    // asserts on that result.
    std::this_thread::sleep_for(kRecordFor);
    return wait_for_size(storage_dir() / "main" / ".partial" / (id + ".mkv"), 8192, 30s);
  }

  // Message log of the watcher client; the tests read it with wait_for, messages() and clear(),
  // and it spans the service's whole run.
  std::unique_ptr<TestClient> watch_;
  std::unique_ptr<TestClient> client_;
};

TEST_F(ServeRecording, StartAndStopOverMqtt) {
  auto serve = start();
  ASSERT_TRUE(serve->wait_running()) << serve->out();
  ASSERT_TRUE(wait_online()) << serve->out();

  client_->publish("framlet/main/v1/request/q1",
                   R"({"command":"start","recording_id":"r1","session_id":"s1","metadata":{"b":1,"a":{"z":0,"y":1}}})");
  // Waits for exactly one message on this reply topic, for up to 30 s.
  const auto start_reply = client_->wait_on("framlet/main/v1/reply/q1", 1, 30s);
  ASSERT_EQ(start_reply.size(), 1u);
  EXPECT_FALSE(start_reply[0].retain);
  // Keys of the result in byte order, "ok" first.
  EXPECT_TRUE(start_reply[0].payload.starts_with(R"({"ok":true,"result":{"already_recording":false,"elapsed_ms":)"))
      << start_reply[0].payload;
  // The metadata was sent with its keys out of order, "b" before "a" and "z" before "y"; the check
  // further down expects them back in sorted order.
  const auto started = nlohmann::json::parse(start_reply[0].payload)["result"];
  EXPECT_EQ(started["recording_id"], "r1");
  EXPECT_EQ(started["session_id"], "s1");
  EXPECT_EQ(started["max_duration_s"], 60);

  // The same start again is a success that says so.
  const auto again = request(*client_, "main", "q2", R"({"command":"start","recording_id":"r1"})");
  EXPECT_EQ(again["ok"], true) << again;
  EXPECT_EQ(again["result"]["already_recording"], true);

  ASSERT_TRUE(watch_->wait_for([](const std::vector<Message>& ms) {
    for (const auto& s : payloads_on(ms, "framlet/main/status"))
      if (s["state"] == "recording" && s["recording"]["recording_id"] == "r1") return true;
    return false;
  }));
  ASSERT_TRUE(record_a_while("r1"));

  const auto stop = request(*client_, "main", "q3", R"({"command":"stop","recording_id":"r1"})");
  ASSERT_EQ(stop["ok"], true) << stop;
  const auto& rec = stop["result"];
  EXPECT_EQ(rec["recording_id"], "r1");
  EXPECT_EQ(rec["camera"], "main");
  EXPECT_EQ(rec["session_id"], "s1");
  // Parsed JSON objects compare equal whatever their key order, so this checks the content; the
  // byte order of keys is checked only on the raw payloads.
  EXPECT_EQ(rec["metadata"], nlohmann::json::parse(R"({"a":{"y":1,"z":0},"b":1})"));
  EXPECT_EQ(rec["end_reason"], "stopped");
  EXPECT_EQ(rec["file"], "r1.mp4");
  EXPECT_EQ(rec["thumbnail"], "r1.jpg");
  EXPECT_EQ(rec["path"], (storage_dir() / "main" / "r1.mp4").string());
  EXPECT_GT(rec["duration_ms"].get<std::uint64_t>(), 1000u);
  EXPECT_GT(rec["bytes"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(rec["bytes"].get<std::uintmax_t>(), fs::file_size(storage_dir() / "main" / "r1.mp4"));
  for (const char* f : {"r1.mp4", "r1.jpg", "r1.json"}) EXPECT_TRUE(fs::exists(storage_dir() / "main" / f)) << f;
  // After finalisation the capture has left the work area, so nothing may remain in .partial.
  EXPECT_TRUE(fs::is_empty(storage_dir() / "main" / ".partial"));

  // Events: started, then finalized with the same recording; the status goes back to idle.
  ASSERT_TRUE(watch_->wait_for([&](const std::vector<Message>& ms) {
    return index_of(ms, [](const Message& m) { return is_event(m, "finalized", "r1"); }) != std::string::npos;
  }));
  // A single snapshot, so started_at and finalized_at are positions in the same vector.
  const auto ms = watch_->messages();
  const std::size_t started_at = index_of(ms, [](const Message& m) { return is_event(m, "started", "r1"); });
  const std::size_t finalized_at = index_of(ms, [](const Message& m) { return is_event(m, "finalized", "r1"); });
  ASSERT_NE(started_at, std::string::npos);
  EXPECT_LT(started_at, finalized_at);
  EXPECT_TRUE(ms[started_at].payload.starts_with(R"({"event":"started","camera":"main","recording_id":"r1","session_id":"s1",)"))
      << ms[started_at].payload;
  auto finalized = nlohmann::json::parse(ms[finalized_at].payload);
  // The finalized event must carry exactly the record that the stop reply returned.
  EXPECT_EQ(finalized["recording"], rec);
  ASSERT_TRUE(watch_->wait_for([](const std::vector<Message>& all) {
    const auto statuses = payloads_on(all, "framlet/main/status");
    // Only the most recent camera status counts; earlier ones from the recording phase would say
    // "recording".
    return !statuses.empty() && statuses.back()["state"] == "idle" && statuses.back()["recordings_stored"] == 1;
  })) << "no idle status after the stop";

  const auto list = request(*client_, "main", "q4", R"({"command":"list"})");
  ASSERT_EQ(list["ok"], true) << list;
  EXPECT_EQ(list["result"]["total"], 1);
  ASSERT_EQ(list["result"]["recordings"].size(), 1u);
  // The list entry must be identical to the stop reply's record, so the sidecar round-trips every
  // field.
  EXPECT_EQ(list["result"]["recordings"][0], rec);

  // No recording_id is given and no recording is running, so the service answers with a
  // not-recording error rather than a success.
  const auto stop_again = request(*client_, "main", "q5", R"({"command":"stop"})");
  EXPECT_EQ(stop_again["ok"], false);
  EXPECT_EQ(stop_again["error"]["code"], "not-recording");

  serve->signal(SIGTERM);
  EXPECT_EQ(serve->wait_exit(), 0);
}

TEST_F(ServeRecording, SigtermWhileRecordingFinalisesBeforeGoingOffline) {
  auto serve = start();
  ASSERT_TRUE(serve->wait_running()) << serve->out();
  ASSERT_TRUE(wait_online()) << serve->out();
  const auto started = request(*client_, "main", "q1", R"({"command":"start","recording_id":"r2"})");
  ASSERT_EQ(started["ok"], true) << started;
  ASSERT_TRUE(record_a_while("r2"));

  serve->signal(SIGTERM);
  EXPECT_EQ(serve->wait_exit(), 0) << serve->out();
  EXPECT_NE(find_line(serve->lines(), "framlet::app: stopped"), std::string::npos) << serve->out();

  ASSERT_TRUE(watch_->wait_for([](const std::vector<Message>& ms) {
    const auto all = payloads_on(ms, "framlet/service/status");
    return !all.empty() && all.back()["connected"] == false;
  }));
  const auto ms = watch_->messages();
  const std::size_t finalized = index_of(ms, [](const Message& m) { return is_event(m, "finalized", "r2"); });
  ASSERT_NE(finalized, std::string::npos);
  const auto event = nlohmann::json::parse(ms[finalized].payload);
  EXPECT_EQ(event["recording"]["end_reason"], "shutdown");
  EXPECT_EQ(event["recording"]["thumbnail"], nullptr);  // no thumbnail at shutdown
  // The camera's last status (idle) comes after the finalized event, and the
  // offline service status after both.
  std::size_t last_status = std::string::npos;
  // Keeps overwriting the index, so it ends at the last camera status in the snapshot.
  for (std::size_t i = 0; i < ms.size(); ++i)
    if (ms[i].topic == "framlet/main/status") last_status = i;
  // The first service status with connected false; the camera's final idle status must precede it.
  const std::size_t offline = index_of(ms, [](const Message& m) {
    return m.topic == "framlet/service/status" && nlohmann::json::parse(m.payload)["connected"] == false;
  });
  ASSERT_NE(last_status, std::string::npos);
  EXPECT_LT(finalized, last_status);
  EXPECT_EQ(nlohmann::json::parse(ms[last_status].payload)["state"], "idle");
  EXPECT_LT(last_status, offline);
  // The last will carries timestamp 0 (checked in the SIGKILL test), so a non-zero timestamp shows
  // that the service published this offline status itself.
  EXPECT_NE(nlohmann::json::parse(ms[offline].payload)["timestamp"], 0) << serve->out();  // not the last will

  const std::string sidecar = read_file(storage_dir() / "main" / "r2.json");
  EXPECT_NE(sidecar.find(R"("end_reason": "shutdown")"), std::string::npos) << sidecar;
  EXPECT_TRUE(fs::exists(storage_dir() / "main" / "r2.mp4"));
  EXPECT_FALSE(fs::exists(storage_dir() / "main" / "r2.jpg"));
  EXPECT_TRUE(fs::is_empty(storage_dir() / "main" / ".partial"));
}

TEST_F(ServeRecording, SigkillWhileRecordingThenRestartRecoversTheCapture) {
  auto serve = start("killed");
  ASSERT_TRUE(serve->wait_running()) << serve->out();
  ASSERT_TRUE(wait_online()) << serve->out();
  const auto started = request(*client_, "main", "q1", R"({"command":"start","recording_id":"r3"})");
  ASSERT_EQ(started["ok"], true) << started;
  ASSERT_TRUE(record_a_while("r3"));

  // The FFmpeg children are collected before the kill, because once the parent is dead its orphans
  // are reparented and no longer appear under its pid.
  std::vector<pid_t> captures;
  for (pid_t child : child_pids(serve->pid()))
    if (command_line(child).find("ffmpeg") != std::string::npos) captures.push_back(child);
  ASSERT_FALSE(captures.empty()) << "no FFmpeg child while recording";

  serve->signal(SIGKILL);
  // The test expects wait_exit to report death by signal as 128 plus the signal number, here 128 +
  // 9 = 137.
  EXPECT_EQ(serve->wait_exit(), 128 + SIGKILL);

  // The broker sends the last will: offline, no version, timestamp 0.
  ASSERT_TRUE(watch_->wait_for([](const std::vector<Message>& ms) {
    const auto all = payloads_on(ms, "framlet/service/status");
    return !all.empty() && all.back()["connected"] == false;
  }));
  // The wait above ensures at least one service status exists, so back() is the one the broker
  // sent after the kill.
  const auto will = payloads_on(watch_->messages(), "framlet/service/status").back();
  EXPECT_EQ(will["timestamp"], 0);
  EXPECT_FALSE(will.contains("version"));

  // The capture does not outlive the service.
  for (pid_t pid : captures) {
    // Each capture gets its own 10 s deadline, polled every 20 ms.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!process_dead(pid) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(process_dead(pid)) << "FFmpeg " << pid << " still runs: " << command_line(pid);
  }
  // The partial capture left behind by the kill is what the restarted service must recover.
  EXPECT_TRUE(fs::exists(storage_dir() / "main" / ".partial" / "r3.mkv"));

  // Emptying the log means the waits and indexes below see only messages from the restarted
  // service.
  watch_->clear();
  auto restarted = start("restarted");
  ASSERT_TRUE(restarted->wait_running()) << restarted->out();
  ASSERT_TRUE(wait_online()) << restarted->out();
  ASSERT_TRUE(watch_->wait_for(
      [&](const std::vector<Message>& ms) {
        return index_of(ms, [](const Message& m) { return is_event(m, "finalized", "r3"); }) != std::string::npos;
      },
      30s))
      << restarted->out();
  const auto ms = watch_->messages();
  // The wait above ensured a match exists, so index_of cannot return npos here.
  const auto event = nlohmann::json::parse(
      ms[index_of(ms, [](const Message& m) { return is_event(m, "finalized", "r3"); })].payload);
  EXPECT_EQ(event["recording"]["end_reason"], "recovered");
  EXPECT_GT(event["recording"]["duration_ms"].get<std::uint64_t>(), 0u);

  const auto list = request(*client_, "main", "q2", R"({"command":"list"})");
  ASSERT_EQ(list["ok"], true) << list;
  EXPECT_EQ(list["result"]["total"], 1);
  EXPECT_EQ(list["result"]["recordings"][0]["recording_id"], "r3");
  EXPECT_TRUE(fs::exists(storage_dir() / "main" / "r3.json"));
  // After recovery, both the capture and its partial sidecar are gone from .partial; only the
  // finished recording remains in the camera directory.
  EXPECT_FALSE(fs::exists(storage_dir() / "main" / ".partial" / "r3.mkv"));
  EXPECT_FALSE(fs::exists(storage_dir() / "main" / ".partial" / "r3.json"));

  restarted->signal(SIGTERM);
  EXPECT_EQ(restarted->wait_exit(), 0);
}

}  // namespace
}  // namespace framlet::test
