// What other programs leave in the storage directory while the service runs:
// links planted at the names of a recording's files are never written
// through, a FIFO never holds a request or the shutdown, and a camera
// directory that is a link is refused at the start.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "serve_fixture.hpp"

namespace framlet::test {
namespace {

namespace fs = std::filesystem;

class ServeStoreInput : public ServeTest {
 protected:
  void SetUp() override {
    write_config();
    client_ = std::make_unique<TestClient>(broker_.port(), "tester");
    client_->subscribe("framlet/+/v1/reply/+");
  }

  fs::path cam() const { return storage_dir() / "main"; }

  // Starts recording `id` and waits until its capture holds frames: the
  // start-up's clean-up is long over by then.
  void record(const std::string& id) {
    const auto started = request(*client_, "main", "start-" + id,
                                 R"({"command":"start","recording_id":")" + id + R"("})");
    ASSERT_EQ(started["ok"], true) << started;
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(wait_for_size(cam() / ".partial" / (id + ".mkv"), 8192, 30s));
  }

  std::unique_ptr<TestClient> client_;
};

TEST_F(ServeStoreInput, LinksPlantedWhileRecordingAreNeverWrittenThrough) {
  auto serve = start();
  ASSERT_TRUE(serve->wait_running()) << serve->out();
  ASSERT_TRUE(wait_online()) << serve->out();
  record("x1");

  const fs::path outside = tmp_ / "outside";
  for (const char* name : {"x1.json.tmp", "x1.mp4.tmp", "x1.jpg"}) {
    write_file(outside / name, "outside");
    fs::create_symlink(outside / name, cam() / name);
  }
  const auto stopped = request(*client_, "main", "stop-x1", R"({"command":"stop"})");
  ASSERT_EQ(stopped["ok"], true) << stopped;
  EXPECT_EQ(stopped["result"]["file"], "x1.mp4");
  EXPECT_EQ(stopped["result"]["thumbnail"], "x1.jpg");
  for (const char* name : {"x1.json.tmp", "x1.mp4.tmp", "x1.jpg"})
    EXPECT_EQ(read_file(outside / name), "outside") << name;
  // The recording is stored in files of its own.
  for (const char* name : {"x1.mp4", "x1.jpg", "x1.json"}) {
    EXPECT_EQ(fs::symlink_status(cam() / name).type(), fs::file_type::regular) << name;
    EXPECT_GT(fs::file_size(cam() / name), 0u) << name;
  }
  const auto got = request(*client_, "main", "get-x1", R"({"command":"get","recording_id":"x1"})");
  EXPECT_EQ(got["ok"], true) << got;

  serve->signal(SIGTERM);
  EXPECT_EQ(serve->wait_exit(), 0);
}

TEST_F(ServeStoreInput, AFifoAtTheSidecarsTemporaryHoldsNeitherTheStopNorTheShutdown) {
  auto serve = start();
  ASSERT_TRUE(serve->wait_running()) << serve->out();
  ASSERT_TRUE(wait_online()) << serve->out();
  record("x");
  ASSERT_EQ(::mkfifo((cam() / "x.json.tmp").c_str(), 0666), 0);

  const auto stopped = request(*client_, "main", "stop-x", R"({"command":"stop"})");
  ASSERT_EQ(stopped["ok"], true) << stopped;
  EXPECT_EQ(fs::symlink_status(cam() / "x.json").type(), fs::file_type::regular);
  const auto status = request(*client_, "main", "status", R"({"command":"status"})");
  EXPECT_EQ(status["ok"], true) << status;

  serve->signal(SIGTERM);
  EXPECT_EQ(serve->wait_exit(), 0) << serve->out();
}

TEST_F(ServeStoreInput, ACameraDirectoryThatIsALinkIsRefusedAtTheStart) {
  const fs::path elsewhere = tmp_ / "elsewhere";
  write_file(elsewhere / "keep.tmp", "not the store's");
  fs::create_directories(storage_dir());
  fs::create_directory_symlink(elsewhere, cam());

  auto serve = start();
  EXPECT_EQ(serve->wait_exit(), 1);
  const auto lines = serve->lines();
  ASSERT_EQ(lines.size(), 2u) << serve->out();
  EXPECT_TRUE(lines[1].ends_with("ERROR zorvi_framlet: cannot use storage.dir " + storage_dir().string() + ": " +
                                 cam().string() + " is a symbolic link"))
      << lines[1];
  EXPECT_EQ(read_file(elsewhere / "keep.tmp"), "not the store's");
  EXPECT_FALSE(fs::exists(elsewhere / ".partial"));
  EXPECT_EQ(serve->err(), "");
}

}  // namespace
}  // namespace framlet::test
