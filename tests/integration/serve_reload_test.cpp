// Live reload in the running service: a changed `retention` section is applied
// and wakes the sweeper at once; a changed restart-only section is only
// reported; a file that does not parse keeps the running configuration.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>

#include "serve_fixture.hpp"

namespace framlet::test {
namespace {

namespace fs = std::filesystem;

class ServeReload : public ServeTest {
 protected:
  void SetUp() override {
    write_config();
    serve_ = start();
    ASSERT_TRUE(serve_->wait_running()) << serve_->out();
    ASSERT_TRUE(wait_online()) << serve_->out();
    // The watcher takes its first stamp before the running line; a new write
    // must differ in length or modification time from it.
    std::this_thread::sleep_for(50ms);
  }
  void TearDown() override {
    if (!serve_) return;
    serve_->signal(SIGTERM);
    EXPECT_EQ(serve_->wait_exit(), 0);
  }

  std::unique_ptr<ServeProcess> serve_;
};

TEST_F(ServeReload, RetentionChangeIsAppliedAndWakesTheSweeper) {
  auto watch = watcher();
  TestClient client(broker_.port(), "tester");
  client.subscribe("framlet/+/v1/reply/+");
  ASSERT_EQ(request(client, "main", "q1", R"({"command":"start","recording_id":"old"})")["ok"], true);
  std::this_thread::sleep_for(2000ms);
  ASSERT_EQ(request(client, "main", "q2", R"({"command":"stop"})")["ok"], true);
  ASSERT_TRUE(fs::exists(storage_dir() / "main" / "old.mp4"));

  // A free-space minimum no disk meets, and no minimum age: the next sweep
  // evicts the recording. The periodic sweep is 300 s away, so only the
  // reload's wake-up can make it happen now.
  ServeSettings greedy;
  greedy.retention_extra = "  min_free_mb: 1000000000\n  min_keep_minutes: 0\n";
  std::string text = config_text(greedy);
  // config_text already sets min_free_mb 1: drop that line in favour of ours.
  text.erase(text.find("  min_free_mb: 1\n"), std::string("  min_free_mb: 1\n").size());
  write_file(config_path(), text);

  ASSERT_TRUE(serve_->wait_for_output("framlet::app: retention policy reloaded", 10s)) << serve_->out();
  ASSERT_TRUE(watch->wait_for(
      [](const std::vector<Message>& ms) {
        for (const auto& e : payloads_on(ms, "framlet/main/v1/event/recording"))
          if (e["event"] == "evicted" && e["recording_id"] == "old") return true;
        return false;
      },
      15s))
      << serve_->out();
  for (const auto& e : payloads_on(watch->messages(), "framlet/main/v1/event/recording"))
    if (e["event"] == "evicted") {
      EXPECT_EQ(e["reason"], "min-free") << e;
    }
  EXPECT_FALSE(fs::exists(storage_dir() / "main" / "old.mp4"));
  EXPECT_FALSE(fs::exists(storage_dir() / "main" / "old.json"));
  EXPECT_EQ(find_line(serve_->lines(), "restart the service"), std::string::npos) << serve_->out();
}

TEST_F(ServeReload, RestartOnlySectionIsReportedNotApplied) {
  ServeSettings changed;
  changed.client_id = "framlet-renamed";
  write_file(config_path(), config_text(changed));
  ASSERT_TRUE(serve_->wait_for_output(
      "WARN framlet::app: config changed in [\"mqtt\"]; restart the service to apply it", 10s))
      << serve_->out();
  EXPECT_EQ(find_line(serve_->lines(), "retention policy reloaded"), std::string::npos);

  // The session keeps its client id.
  TestClient client(broker_.port(), "tester");
  client.subscribe("framlet/service/status");
  const auto status = client.wait_on("framlet/service/status");
  ASSERT_FALSE(status.empty());
  EXPECT_EQ(nlohmann::json::parse(status.back().payload)["service_id"], "framlet-test");
}

TEST_F(ServeReload, SyntaxErrorKeepsTheRunningConfiguration) {
  write_file(config_path(), config_text({}) + "cameras: [\n");
  ASSERT_TRUE(serve_->wait_for_output(
      "WARN framlet::app: config not reloaded, keeping the running one: ", 10s))
      << serve_->out();
  const auto lines = serve_->lines();
  const std::size_t warn = find_line(lines, "config not reloaded");
  EXPECT_NE(lines[warn].find(config_path().string()), std::string::npos) << lines[warn];

  // The service still answers.
  TestClient client(broker_.port(), "tester");
  client.subscribe("framlet/+/v1/reply/+");
  const auto status = request(client, "main", "q1", R"({"command":"status"})");
  EXPECT_EQ(status["ok"], true) << status;

  // The next good file is compared with the last good one.
  ServeSettings changed;
  changed.retention_extra = "  sweep_interval_s: 60\n";
  write_file(config_path(), config_text(changed));
  ASSERT_TRUE(serve_->wait_for_output("framlet::app: retention policy reloaded", 10s)) << serve_->out();
}

// A configuration replaced by a FIFO that nobody writes: the reload refuses it
// without waiting, the service goes on answering, and SIGTERM still ends it.
TEST_F(ServeReload, AFifoInTheConfigurationsPlaceIsRefusedAndHoldsNothing) {
  const fs::path fifo = tmp_ / "next.yaml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::rename(fifo, config_path());
  ASSERT_TRUE(serve_->wait_for_output("WARN framlet::app: config not reloaded, keeping the running one: could not "
                                      "read " + config_path().string() + ": not a regular file or directory",
                                      10s))
      << serve_->out();

  TestClient client(broker_.port(), "tester");
  client.subscribe("framlet/+/v1/reply/+");
  EXPECT_EQ(request(client, "main", "q1", R"({"command":"status"})")["ok"], true);

  serve_->signal(SIGTERM);
  EXPECT_EQ(serve_->wait_exit(10s), 0) << serve_->out();
  serve_.reset();
}

}  // namespace
}  // namespace framlet::test
