#pragma once
// Black-box tests of `zorvi-framlet serve`: the built binary run as a child
// with a configuration in a temporary directory, a real mosquitto, FFmpeg's
// test source and real files. ServeProcess starts it with its standard output
// and error in files, waits for log lines, sends signals and reaps it; ServeTest
// gives each test a broker, a directory and a configuration writer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "../support/broker.hpp"
#include "../support/support.hpp"
#include "storage/sidecar.hpp"

namespace framlet::test {

using namespace std::chrono_literals;

// Index of the first line at or after `from` that contains `needle`; npos when none.
inline std::size_t find_line(const std::vector<std::string>& lines, std::string_view needle, std::size_t from = 0) {
  for (std::size_t i = from; i < lines.size(); ++i)
    if (lines[i].find(needle) != std::string::npos) return i;
  return std::string::npos;
}

// The processes whose parent is `parent` (from /proc).
inline std::vector<pid_t> child_pids(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_file(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

// The command line of `pid` with blanks between the arguments; empty when gone.
inline std::string command_line(pid_t pid) {
  std::string raw = read_file("/proc/" + std::to_string(pid) + "/cmdline");
  for (char& c : raw)
    if (c == '\0') c = ' ';
  return raw;
}

// `zorvi-framlet serve --config CONFIG`, with FRAMLET_LOG unset so the
// configuration's own level applies.
class ServeProcess {
 public:
  // `out_fd`, when given, takes the place of the output file (out() is empty then).
  ServeProcess(const std::filesystem::path& config, const std::filesystem::path& out_dir,
               const std::string& tag = "serve", int out_fd = -1)
      : out_path_(out_dir / (tag + ".out")), err_path_(out_dir / (tag + ".err")) {
    const std::expected<pid_t, int> pid = spawn_serve(framlet_binary(), config, out_path_, err_path_, out_fd);
    if (!pid) throw std::runtime_error("could not start " + framlet_binary() + ": " + std::strerror(pid.error()));
    pid_ = *pid;
  }

  ~ServeProcess() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }
  ServeProcess(const ServeProcess&) = delete;
  ServeProcess& operator=(const ServeProcess&) = delete;

  pid_t pid() const { return pid_; }
  std::string out() const { return read_file(out_path_); }
  std::string err() const { return read_file(err_path_); }
  std::vector<std::string> lines() const { return lines_of(out()); }

  // Waits until standard output holds `needle` (true), or the process has
  // ended or `limit` has passed without it (false).
  bool wait_for_output(std::string_view needle, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (out().find(needle) != std::string::npos) return true;
      if (exited() || std::chrono::steady_clock::now() > deadline) return out().find(needle) != std::string::npos;
      std::this_thread::sleep_for(20ms);
    }
  }

  // Waits for the running line.
  bool wait_running(std::chrono::milliseconds limit = 20s) { return wait_for_output("framlet running", limit); }

  // Sends `number`. SIGINT and SIGTERM are sent only once the service
  // catches them (from the wait after its running line on; before that they
  // would end it at once by their default action).
  void signal(int number) {
    if (number == SIGINT || number == SIGTERM) {
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (!catches(number) && !exited() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    }
    ::kill(pid_, number);
  }

  // True when the process has a handler for `number` (SigCgt in /proc).
  bool catches(int number) const {
    const std::string status = read_file("/proc/" + std::to_string(pid_) + "/status");
    const auto at = status.find("SigCgt:");
    if (at == std::string::npos) return false;
    const unsigned long long mask = std::stoull(status.substr(at + 7), nullptr, 16);
    return (mask >> (number - 1)) & 1ULL;
  }

  // The exit status (128 + signal number when a signal ended it), or nullopt
  // while it still runs after `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!exited()) {
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(20ms);
    }
    return status_;
  }

 private:
  bool exited() {
    if (status_) return true;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return true;
  }

  std::filesystem::path out_path_;
  std::filesystem::path err_path_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

struct CameraSpec {
  std::string id;
  std::string source = "test";
};

// What a test may change in the generated configuration.
struct ServeSettings {
  std::vector<CameraSpec> cameras = {CameraSpec{"main"}};
  std::string broker;             // empty: the fixture's broker
  std::string storage_dir;        // empty: {tmp}/recordings
  std::string retention_extra;    // further lines under `retention:`, each indented by two blanks
  std::string client_id = "framlet-test";
  bool reload = true;
  std::uint64_t watch_interval_ms = 100;
  std::uint64_t max_duration_s = 60;
  std::string ffmpeg;  // empty: ffmpeg from PATH
};

class ServeTest : public ::testing::Test {
 protected:
  explicit ServeTest(BrokerOptions options = {}) : broker_(options) {}

  std::filesystem::path storage_dir() const { return tmp_ / "recordings"; }
  std::filesystem::path config_path() const { return tmp_ / "config.yaml"; }
  std::string broker_address() const { return "127.0.0.1:" + std::to_string(broker_.port()); }

  std::string config_text(const ServeSettings& s) const {
    std::string y;
    y += "mqtt:\n  broker: \"" + (s.broker.empty() ? broker_address() : s.broker) + "\"\n";
    y += "  client_id: " + s.client_id + "\n";
    y += "storage:\n  dir: \"" + (s.storage_dir.empty() ? storage_dir().string() : s.storage_dir) + "\"\n";
    y += "retention:\n  min_free_mb: 1\n  stop_below_free_mb: 1\n" + s.retention_extra;
    y += "recording:\n  max_duration_s: " + std::to_string(s.max_duration_s) + "\n";
    if (!s.ffmpeg.empty()) y += "ffmpeg:\n  ffmpeg: \"" + s.ffmpeg + "\"\n";
    y += "cameras:\n";
    for (const auto& c : s.cameras) y += "  - id: " + c.id + "\n    source: " + c.source + "\n    width: 320\n    height: 240\n";
    y += "reload:\n  enabled: " + std::string(s.reload ? "true" : "false") +
         "\n  watch_interval_ms: " + std::to_string(s.watch_interval_ms) + "\n";
    return y;
  }

  void write_config(const ServeSettings& s = {}) { write_file(config_path(), config_text(s)); }

  std::unique_ptr<ServeProcess> start(const std::string& tag = "serve") {
    return std::make_unique<ServeProcess>(config_path(), tmp_.path(), tag);
  }

  // Waits until the service's online status reaches the broker: its request
  // subscription is in place by then (the session subscribes before it
  // announces), so requests published from now on are heard.
  bool wait_online(std::chrono::milliseconds limit = 20s) {
    TestClient probe(broker_.port());
    probe.subscribe("framlet/service/status");
    return probe.wait_for(
        [](const std::vector<Message>& ms) {
          for (const auto& m : ms)
            if (nlohmann::json::parse(m.payload)["connected"] == true) return true;
          return false;
        },
        limit);
  }

  // Publishes `payload` on framlet/{camera}/v1/request/{id} and gives the
  // parsed reply from framlet/{camera}/v1/reply/{id}; null when none came.
  nlohmann::json request(TestClient& client, const std::string& camera, const std::string& id,
                         const std::string& payload, std::chrono::milliseconds limit = 30s) {
    const std::string reply_topic = "framlet/" + camera + "/v1/reply/" + id;
    client.publish("framlet/" + camera + "/v1/request/" + id, payload);
    const auto got = client.wait_on(reply_topic, 1, limit);
    if (got.empty()) return nullptr;
    return nlohmann::json::parse(got.front().payload);
  }

  // Starts the service into `serve` and waits until it runs and its online
  // status has reached the broker.
  ::testing::AssertionResult start_online(std::unique_ptr<ServeProcess>& serve, const std::string& tag = "serve") {
    serve = start(tag);
    if (!serve->wait_running()) return ::testing::AssertionFailure() << "not running:\n" << serve->out();
    if (!wait_online()) return ::testing::AssertionFailure() << "not online:\n" << serve->out();
    return ::testing::AssertionSuccess();
  }

  // A client subscribed to every reply of the service.
  std::unique_ptr<TestClient> reply_client() {
    auto c = std::make_unique<TestClient>(broker_.port(), "tester");
    c->subscribe("framlet/+/v1/reply/+");
    return c;
  }

  // A client subscribed to every topic of the service.
  std::unique_ptr<TestClient> watcher() {
    auto c = std::make_unique<TestClient>(broker_.port());
    c->subscribe("framlet/#");
    return c;
  }

  TempDir tmp_;
  Broker broker_;
};

// `count` stored recordings of the camera of `camera_dir` that ended about
// ten days ago, each a sidecar and a 10-byte video, with ids `prefix`{first
// + i}; gives their ids, oldest first.
inline std::vector<std::string> write_old_recordings(const std::filesystem::path& camera_dir, int count,
                                                     const std::string& prefix = "old", int first = 1000) {
  std::filesystem::create_directories(camera_dir);
  const std::uint64_t now_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  std::vector<std::string> ids;
  for (int i = 0; i < count; ++i) {
    Recording r;
    r.recording_id = prefix + std::to_string(first + i);
    r.camera = camera_dir.filename().string();
    r.started_at_ms = now_ms - 10 * 86'400'000ULL + static_cast<std::uint64_t>(i) * 1000;
    r.ended_at_ms = r.started_at_ms + 500;
    r.duration_ms = 500;
    r.file = r.recording_id + ".mp4";
    r.bytes = 10;
    r.end_reason = EndReason::Stopped;
    write_file(camera_dir / r.file, std::string(10, 'v'));
    write_file(camera_dir / (r.recording_id + ".json"), sidecar_text(r));
    ids.push_back(r.recording_id);
  }
  return ids;
}

// The payloads on `topic` among `messages`, parsed, in arrival order.
inline std::vector<nlohmann::json> payloads_on(const std::vector<Message>& messages, const std::string& topic) {
  std::vector<nlohmann::json> out;
  for (const auto& m : messages)
    if (m.topic == topic) out.push_back(nlohmann::json::parse(m.payload));
  return out;
}

}  // namespace framlet::test
