// A store whose file system turns read-only, as the kernel does to a failing
// card: a delete is answered as failed and the recording stays, a sweep
// evicts nothing it could not remove, and once the file system is writable
// again everything is as before. The store lives on a tmpfs of its own, which
// needs the right to mount: without it the test is skipped.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "serve_fixture.hpp"

namespace framlet::test {
namespace {

namespace fs = std::filesystem;

// A tmpfs mounted over `dir` for the life of the object.
class TmpfsMount {
 public:
  explicit TmpfsMount(fs::path dir) : dir_(std::move(dir)) {
    fs::create_directories(dir_);
    mounted_ = ::mount("framlet-test", dir_.c_str(), "tmpfs", 0, "size=64m") == 0;
    if (!mounted_) error_ = std::strerror(errno);
  }
  ~TmpfsMount() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  bool remount(bool read_only) const {
    return ::mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT | (read_only ? MS_RDONLY : 0), "size=64m") == 0;
  }

 private:
  fs::path dir_;
  bool mounted_ = false;
  std::string error_;
};

class ServeReadOnly : public ServeTest {};

TEST_F(ServeReadOnly, ADeleteOrSweepOnAReadOnlyStoreFailsAndTheRecordingStays) {
  TmpfsMount mount(storage_dir());
  if (!mount.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << mount.error();
  const fs::path cam = storage_dir() / "main";
  write_old_recordings(cam, 20);

  ServeSettings settings;
  settings.retention_extra = "  max_age_days: 14\n  min_keep_minutes: 0\n";
  write_config(settings);
  auto watch = watcher();
  std::unique_ptr<ServeProcess> serve;
  ASSERT_TRUE(start_online(serve));
  const auto replies = reply_client();
  TestClient& client = *replies;

  ASSERT_TRUE(mount.remount(true));
  const nlohmann::json reply = request(client, "main", "d", R"({"command":"delete","recording_id":"old1000"})");
  ASSERT_EQ(reply["ok"], false) << reply.dump();
  EXPECT_EQ(reply["error"]["code"], "io-error");
  EXPECT_NE(reply["error"]["message"].get<std::string>().find("Read-only file system (os error 30)"),
            std::string::npos)
      << reply.dump();
  // A live edit that makes every recording due: nothing can go, so nothing is evicted.
  settings.retention_extra = "  max_age_days: 1\n  min_keep_minutes: 0\n";
  write_config(settings);
  ASSERT_TRUE(serve->wait_for_output("retention policy reloaded")) << serve->out();
  const nlohmann::json swept = request(client, "main", "s", R"({"command":"sweep"})");
  ASSERT_EQ(swept["ok"], true) << swept.dump();
  EXPECT_TRUE(swept["result"]["evicted"].empty()) << swept.dump();
  const nlohmann::json page = request(client, "main", "l", R"({"command":"list","limit":500})");
  EXPECT_EQ(page["result"]["total"], 20) << page.dump();
  for (const auto& event : payloads_on(watch->messages(), "framlet/main/v1/event/recording"))
    ADD_FAILURE() << "announced: " << event.dump();

  serve->signal(SIGTERM);
  EXPECT_EQ(serve->wait_exit(30s), 0) << serve->out();
  ASSERT_TRUE(mount.remount(false));
  for (int i = 0; i < 20; ++i) {
    const std::string id = "old" + std::to_string(1000 + i);
    EXPECT_TRUE(fs::exists(cam / (id + ".json"))) << id;
    EXPECT_TRUE(fs::exists(cam / (id + ".mp4"))) << id;
  }
}

}  // namespace
}  // namespace framlet::test
