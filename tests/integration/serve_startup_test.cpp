// `zorvi-framlet serve` from start to stop: the start-up order up to the
// running line, the start-up failures, and one service per storage directory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "serve_fixture.hpp"

namespace framlet::test {
namespace {

namespace fs = std::filesystem;

class ServeStartup : public ServeTest {};

TEST_F(ServeStartup, StartsInOrderAnnouncesItselfAndStopsOnSigterm) {
  ServeSettings settings;
  settings.cameras = {CameraSpec{"main"}, CameraSpec{"door"}};
  write_config(settings);
  auto watch = watcher();
  auto serve = start();
  ASSERT_TRUE(serve->wait_running()) << serve->out() << serve->err();

  const auto lines = serve->lines();
  const std::string dir = storage_dir().string();
  const std::size_t start_line = find_line(lines, "zorvi_framlet: zorvi-framlet 0.1.0 using " + config_path().string());
  const std::size_t warn_main = find_line(lines, "framlet::app: using ffmpeg's test pattern, not a real camera camera=main");
  const std::size_t warn_door = find_line(lines, "framlet::app: using ffmpeg's test pattern, not a real camera camera=door");
  // watch_interval_ms 100 is raised to the 500 ms floor.
  const std::size_t watching = find_line(lines, "watching " + config_path().string() + " every 500ms for changes");
  // The running line lists the cameras sorted, the directory bare.
  const std::size_t running =
      find_line(lines, "framlet::app: framlet running cameras=[\"door\", \"main\"] dir=" + dir);
  ASSERT_NE(running, std::string::npos) << serve->out();
  EXPECT_EQ(start_line, 0u) << serve->out();
  EXPECT_LT(start_line, warn_main) << serve->out();
  EXPECT_LT(warn_main, warn_door) << serve->out();
  EXPECT_LT(warn_door, watching) << serve->out();
  EXPECT_LT(watching, running) << serve->out();
  EXPECT_TRUE(lines[running].ends_with("dir=" + dir)) << lines[running];

  EXPECT_TRUE(fs::is_directory(storage_dir() / "main" / ".partial"));
  EXPECT_TRUE(fs::is_directory(storage_dir() / "door" / ".partial"));

  // Online status, cameras in configuration order; both cameras' statuses.
  const auto online = watch->wait_on("framlet/service/status");
  ASSERT_FALSE(online.empty());
  const auto status = nlohmann::json::parse(online.back().payload);
  EXPECT_EQ(status["service_id"], "framlet-test");
  EXPECT_EQ(status["connected"], true);
  EXPECT_EQ(status["version"], "0.1.0");
  EXPECT_EQ(status["cameras"], nlohmann::json::parse(R"(["main","door"])"));
  for (const char* camera : {"main", "door"}) {
    const auto camera_status = watch->wait_on(std::string("framlet/") + camera + "/status");
    ASSERT_FALSE(camera_status.empty()) << camera;
    EXPECT_EQ(nlohmann::json::parse(camera_status.back().payload)["state"], "idle");
  }
  // Both statuses are retained: a client that comes later gets them at once.
  TestClient late(broker_.port(), "late");
  late.subscribe("framlet/+/status");
  ASSERT_TRUE(late.wait_for([](const std::vector<Message>& ms) { return ms.size() >= 3; })) << "retained statuses";
  for (const auto& m : late.messages()) EXPECT_TRUE(m.retain) << m.topic;

  serve->signal(SIGTERM);
  EXPECT_EQ(serve->wait_exit(), 0);
  const auto after = serve->lines();
  const std::size_t received = find_line(after, "zorvi_framlet: received SIGTERM", running);
  const std::size_t shutting = find_line(after, "framlet::app: shutting down", running);
  const std::size_t stopped = find_line(after, "framlet::app: stopped", running);
  ASSERT_NE(stopped, std::string::npos) << serve->out();
  EXPECT_LT(received, shutting);
  EXPECT_LT(shutting, stopped);
  EXPECT_EQ(stopped, after.size() - 1) << serve->out();
  EXPECT_EQ(serve->err(), "");

  // The clean disconnect leaves the offline status (with version), not the last will.
  ASSERT_TRUE(watch->wait_for([](const std::vector<Message>& ms) {
    const auto all = payloads_on(ms, "framlet/service/status");
    return !all.empty() && all.back()["connected"] == false;
  }));
  const auto last = payloads_on(watch->messages(), "framlet/service/status").back();
  EXPECT_EQ(last["version"], "0.1.0");
  EXPECT_NE(last["timestamp"], 0);
}

TEST_F(ServeStartup, WithoutReloadNoWatcherRuns) {
  ServeSettings settings;
  settings.reload = false;
  write_config(settings);
  auto serve = start();
  ASSERT_TRUE(serve->wait_running()) << serve->out();
  EXPECT_EQ(find_line(serve->lines(), "for changes"), std::string::npos) << serve->out();
  serve->signal(SIGTERM);
  EXPECT_EQ(serve->wait_exit(), 0);
}

TEST_F(ServeStartup, FailuresEndTheStartWithNothingStarted) {
  test::write_file(tmp_ / "a-file", "not a directory");
  struct Case {
    const char* name;
    std::string broker;  // empty: the fixture's
    std::string dir;
    std::string error;   // the ERROR line's message begins with this
    bool dir_created;
  };
  const std::string missing = (tmp_ / "never-made").string();
  const Case cases[] = {
      {"bad broker", "ws://127.0.0.1:1", missing,
       "mqtt.broker: broker scheme \"ws\" is not supported: this build has no TLS or WebSocket transport compiled in",
       false},
      {"bad port", "127.0.0.1:70000", missing, "mqtt.broker: invalid broker port \"70000\"", false},
      // The broker address is checked first: the storage directory is never looked at.
      {"both bad", "tls://x", (tmp_ / "a-file").string() + "/sub", "mqtt.broker: ", false},
      {"dir is a file", "", (tmp_ / "a-file").string(), "cannot use storage.dir " + (tmp_ / "a-file").string() + ": ",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServeSettings settings;
    settings.broker = c.broker;
    settings.storage_dir = c.dir;
    write_config(settings);
    auto serve = start(std::string("fail-") + c.name);
    EXPECT_EQ(serve->wait_exit(), 1);
    const auto lines = serve->lines();
    ASSERT_EQ(lines.size(), 2u) << serve->out();
    EXPECT_NE(lines[0].find("zorvi_framlet: zorvi-framlet 0.1.0 using "), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("ERROR zorvi_framlet: " + c.error), std::string::npos) << lines[1];
    EXPECT_EQ(serve->err(), "");
    EXPECT_EQ(fs::exists(missing), c.dir_created);
  }
  // No start got as far as the MQTT session.
  EXPECT_EQ(broker_.log().find(" as framlet-test"), std::string::npos) << broker_.log();
}

TEST_F(ServeStartup, SecondServiceOnTheSameDirectoryIsRefusedAndTouchesNothing) {
  write_config();
  auto watch = watcher();
  auto first = start("first");
  ASSERT_TRUE(first->wait_running()) << first->out();
  ASSERT_TRUE(wait_online()) << first->out();
  TestClient client(broker_.port(), "tester");
  client.subscribe("framlet/+/v1/reply/+");
  const auto started = request(client, "main", "s1", R"({"command":"start","recording_id":"r1"})");
  ASSERT_EQ(started["ok"], true) << started;
  const fs::path capture = storage_dir() / "main" / ".partial" / "r1.mkv";
  // On a loaded machine FFmpeg may open its output after the start-up grace.
  for (int i = 0; i < 500 && !fs::exists(capture); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(fs::exists(capture));

  // Another client id, so the broker does not take the first one's session away.
  ServeSettings other;
  other.client_id = "framlet-second";
  write_file(tmp_ / "second.yaml", config_text(other));
  ServeProcess second(tmp_ / "second.yaml", tmp_.path(), "second");
  EXPECT_EQ(second.wait_exit(), 1);
  const auto lines = second.lines();
  ASSERT_EQ(lines.size(), 2u) << second.out();
  EXPECT_TRUE(lines[1].ends_with("ERROR zorvi_framlet: cannot use storage.dir " + storage_dir().string() + ": " +
                                 storage_dir().string() + " is in use by another zorvi-framlet"))
      << lines[1];
  EXPECT_EQ(broker_.log().find(" as framlet-second"), std::string::npos);

  // The first service's capture went on untouched and finishes normally.
  EXPECT_TRUE(fs::exists(capture));
  std::this_thread::sleep_for(2500ms);
  const auto stopped = request(client, "main", "s2", R"({"command":"stop"})");
  ASSERT_EQ(stopped["ok"], true) << stopped;
  EXPECT_EQ(stopped["result"]["end_reason"], "stopped");
  EXPECT_GT(stopped["result"]["duration_ms"].get<std::uint64_t>(), 1000u);
  EXPECT_EQ(find_line(first->lines(), "recovered"), std::string::npos) << first->out();

  first->signal(SIGTERM);
  EXPECT_EQ(first->wait_exit(), 0);
  // The claim ends with the process: the next service may take the directory.
  auto third = start("third");
  EXPECT_TRUE(third->wait_running()) << third->out();
  third->signal(SIGTERM);
  EXPECT_EQ(third->wait_exit(), 0);
}

// The configuration is read within 1 MiB and without waiting: a file without
// end, one too large and a FIFO nobody writes each end the start at once with
// a configuration error, before anything else.
TEST_F(ServeStartup, AConfigurationWithoutEndOrWriterEndsTheStartAtOnce) {
  const fs::path large = tmp_ / "large.yaml";
  write_file(large, config_text({}) + std::string(std::size_t{1} << 20, '\n'));
  const fs::path fifo = tmp_ / "fifo.yaml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    fs::path config;
    std::string reason;
  };
  const Case cases[] = {
      {"/dev/zero", "the file is larger than 1 MiB"},
      {large, "the file is larger than 1 MiB"},
      {fifo, "No such device or address (os error 6)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    ServeProcess serve(c.config, tmp_.path(), c.config.filename().string());
    EXPECT_EQ(serve.wait_exit(10s), 1);
    EXPECT_EQ(serve.err(), "configuration error: could not read " + c.config.string() + ": " + c.reason + "\n");
    EXPECT_EQ(serve.out(), "");
  }
}

}  // namespace
}  // namespace framlet::test
