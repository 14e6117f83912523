#pragma once
// Helpers for the benchmarks that run the service binary itself: a scratch
// directory, stored recordings written as sidecars, the service as a child
// process with its log in a file (signalled and awaited with a time limit), a
// requester that times one request and its reply or keeps every reply with its
// arrival time, and a bare QoS 1 client that answers requests itself for the
// baseline. Benchmarks only: the clients run libmosquitto's own network thread.
#include <dirent.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "storage/sidecar.hpp"
#include "../tests/support/support.hpp"

namespace framlet::bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// A directory removed with its contents at the end, on tmpfs when there is one.
class Scratch {
 public:
  Scratch() {
    std::error_code ec;
    const fs::path base = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string tmpl = (base / "framlet-service-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) die("mkdtemp failed");
    path_ = tmpl;
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline void write_text(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) die("cannot write " + path.string());
}

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline constexpr std::uint64_t kStoredSince = 1'700'000'000'000;  // November 2023

// `count` finished recordings of `camera` under `root`, as sidecars and small
// video files, started one minute apart from `first_started_at_ms` (the oldest
// is rec-000000). The video is 1 KiB of filler, or a copy of `video` when given.
inline void store_recordings(const fs::path& root, const std::string& camera, int count,
                             std::uint64_t first_started_at_ms = kStoredSince, const fs::path& video = {}) {
  const fs::path dir = root / camera;
  fs::create_directories(dir / ".partial");
  const std::uint64_t bytes = video.empty() ? 1024 : static_cast<std::uint64_t>(fs::file_size(video));
  for (int i = 0; i < count; ++i) {
    Recording r;
    r.recording_id = fmt::format("rec-{:06}", i);
    r.camera = camera;
    r.session_id = fmt::format("session-{}", i % 100);
    r.started_at_ms = first_started_at_ms + static_cast<std::uint64_t>(i) * 60'000;
    r.ended_at_ms = r.started_at_ms + 50'000;
    r.duration_ms = 50'000;
    r.file = r.recording_id + ".mp4";
    r.bytes = bytes;
    r.end_reason = EndReason::Stopped;
    write_text(dir / (r.recording_id + ".json"), sidecar_text(r));
    if (video.empty()) write_text(dir / r.file, std::string(1024, 'v'));
    else fs::copy_file(video, dir / r.file, fs::copy_options::overwrite_existing);
  }
}

// `zorvi-framlet serve --config CONFIG` with its standard output in a file.
class ServiceProcess {
 public:
  ServiceProcess(const std::string& binary, const fs::path& config, const fs::path& log) : log_(log) {
    started_ = Clock::now();
    const std::expected<pid_t, int> pid = test::spawn_serve(binary, config, log_, "/dev/null");
    if (!pid) die("cannot start " + binary);
    pid_ = *pid;
  }
  ~ServiceProcess() { stop(SIGKILL); }
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  pid_t pid() const { return pid_; }
  Clock::time_point started() const { return started_; }

  // The moment the log first held `needle`, polled every millisecond.
  std::optional<Clock::time_point> wait_for(const std::string& needle, std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      if (read_text(log_).find(needle) != std::string::npos) return Clock::now();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::nullopt;
  }

  // Sends `sig` without waiting for anything.
  void send_signal(int sig) const {
    if (pid_ > 0) ::kill(pid_, sig);
  }

  // Reaps the process once it has ended, at most `limit` from now: its wait
  // status, or nothing while it still runs (the destructor kills it then).
  std::optional<int> wait_exit(Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    while (pid_ > 0) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return status;
      }
      if (Clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
  }

  // Sends `sig` and reaps the process.
  void stop(int sig = SIGTERM) {
    if (pid_ <= 0) return;
    // SIGTERM is caught only once the service waits for it.
    if (sig == SIGTERM) wait_for("framlet running", std::chrono::seconds(60));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ::kill(pid_, sig);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  // CPU time the process itself has used (every thread, user and system), in
  // seconds, from /proc; children are not counted. 0 once gone.
  double cpu_seconds() const {
    const std::string stat = read_text("/proc/" + std::to_string(pid_) + "/stat");
    const auto close = stat.rfind(')');  // the command name may hold blanks
    if (close == std::string::npos) return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {  // fields 14 and 15: utime, stime
      if (i == 14) utime = std::stoull(field);
      if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

  // Resident set size in KiB from /proc; 0 once gone.
  long rss_kib() const {
    const std::string status = read_text("/proc/" + std::to_string(pid_) + "/status");
    const auto at = status.find("VmRSS:");
    return at == std::string::npos ? 0 : std::strtol(status.c_str() + at + 6, nullptr, 10);
  }

 private:
  fs::path log_;
  pid_t pid_ = -1;
  Clock::time_point started_;
};

// One libmosquitto client with its own network thread; it can time a request
// and its reply, or echo every message on one filter back.
class MqttPeer {
 public:
  explicit MqttPeer(std::uint16_t port, const std::string& id) {
    mosquitto_lib_init();
    mosq_ = mosquitto_new(id.c_str(), true, this);
    if (mosq_ == nullptr) die("mosquitto_new failed");
    mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
    // Room for a burst of requests published at once.
    mosquitto_int_option(mosq_, MOSQ_OPT_SEND_MAXIMUM, 1000);
    mosquitto_message_callback_set(mosq_, &MqttPeer::on_message);
    mosquitto_subscribe_callback_set(mosq_, &MqttPeer::on_subscribe);
    if (mosquitto_connect(mosq_, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS) die("cannot connect to the broker");
    mosquitto_loop_start(mosq_);
  }
  ~MqttPeer() {
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, false);
    mosquitto_destroy(mosq_);
  }
  MqttPeer(const MqttPeer&) = delete;
  MqttPeer& operator=(const MqttPeer&) = delete;

  void subscribe(const std::string& filter) {
    std::unique_lock lock(mutex_);
    const int before = subscribed_;
    mosquitto_subscribe(mosq_, nullptr, filter.c_str(), 1);
    if (!changed_.wait_for(lock, std::chrono::seconds(10), [&] { return subscribed_ > before; }))
      die("no SUBACK for " + filter);
  }

  // Every message on `request_prefix` + id is answered, from the client's own
  // network thread, on `reply_prefix` + id with `payload` (changeable later).
  void answer(std::string request_prefix, std::string reply_prefix, std::string payload) {
    std::lock_guard lock(mutex_);
    answer_ = Answer{std::move(request_prefix), std::move(reply_prefix), std::move(payload)};
  }
  void set_answer_payload(std::string payload) {
    std::lock_guard lock(mutex_);
    if (answer_) answer_->payload = std::move(payload);
  }

  // From now on, counts the messages whose topic begins with `prefix`.
  void count_from_now(std::string prefix) {
    std::lock_guard lock(mutex_);
    counted_prefix_ = std::move(prefix);
    counted_ = 0;
  }
  int counted() {
    std::lock_guard lock(mutex_);
    return counted_;
  }

  // Publishes without waiting for anything (QoS 1).
  void publish(const std::string& topic, const std::string& payload) {
    mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, false);
  }

  // Publishes `payload` on `topic` and waits for a message on `reply_topic`;
  // gives the round trip in microseconds and the reply.
  std::pair<double, std::string> round_trip(const std::string& topic, const std::string& payload,
                                            const std::string& reply_topic) {
    auto got = try_round_trip(topic, payload, reply_topic, std::chrono::seconds(30));
    if (!got) die("no reply on " + reply_topic);
    return std::move(*got);
  }

  // The same, giving nothing when no reply comes within `limit`.
  std::optional<std::pair<double, std::string>> try_round_trip(const std::string& topic, const std::string& payload,
                                                               const std::string& reply_topic,
                                                               Clock::duration limit) {
    std::unique_lock lock(mutex_);
    waiting_for_ = reply_topic;
    reply_.reset();
    const auto start = Clock::now();
    mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, false);
    const bool came = changed_.wait_for(lock, limit, [&] { return reply_.has_value(); });
    waiting_for_.clear();
    if (!came) return std::nullopt;
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    return std::make_pair(us, std::move(*reply_));
  }

  // A message as it arrived, with the moment the network thread handed it over.
  struct Arrival {
    std::string topic;
    std::string payload;
    bool retained = false;
    Clock::time_point at;
  };

  // From now on, keeps every message whose topic begins with `prefix`, in the
  // order of arrival, for timing replies to requests published without waiting.
  void record_from_now(std::string prefix) {
    std::lock_guard lock(mutex_);
    recorded_prefix_ = std::move(prefix);
    arrivals_.clear();
  }
  std::vector<Arrival> arrivals() {
    std::lock_guard lock(mutex_);
    return arrivals_;
  }

  // The first kept message on `topic`, waiting at most `limit` for it.
  std::optional<Arrival> wait_arrival(const std::string& topic, Clock::duration limit) {
    std::unique_lock lock(mutex_);
    std::optional<Arrival> found;
    changed_.wait_for(lock, limit, [&] {
      for (const auto& a : arrivals_)
        if (a.topic == topic) {
          found = a;
          return true;
        }
      return false;
    });
    return found;
  }

 private:
  static void on_subscribe(mosquitto*, void* self, int, int, const int*) {
    auto& p = *static_cast<MqttPeer*>(self);
    std::lock_guard lock(p.mutex_);
    ++p.subscribed_;
    p.changed_.notify_all();
  }
  static void on_message(mosquitto* mosq, void* self, const mosquitto_message* m) {
    auto& p = *static_cast<MqttPeer*>(self);
    const std::string topic = m->topic;
    std::lock_guard lock(p.mutex_);
    if (p.answer_ && topic.starts_with(p.answer_->request_prefix)) {
      const std::string back = p.answer_->reply_prefix + topic.substr(p.answer_->request_prefix.size());
      const std::string& payload = p.answer_->payload;
      mosquitto_publish(mosq, nullptr, back.c_str(), static_cast<int>(payload.size()), payload.data(), 1, false);
      return;
    }
    if (!p.recorded_prefix_.empty() && topic.starts_with(p.recorded_prefix_)) {
      p.arrivals_.push_back(Arrival{topic,
                                    std::string(static_cast<const char*>(m->payload),
                                                static_cast<std::size_t>(m->payloadlen)),
                                    m->retain, Clock::now()});
      p.changed_.notify_all();
    }
    if (!p.counted_prefix_.empty() && topic.starts_with(p.counted_prefix_)) ++p.counted_;
    if (topic == p.waiting_for_) {
      p.reply_.emplace(static_cast<const char*>(m->payload), static_cast<std::size_t>(m->payloadlen));
      p.changed_.notify_all();
    }
  }

  mosquitto* mosq_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  int subscribed_ = 0;
  struct Answer {
    std::string request_prefix;
    std::string reply_prefix;
    std::string payload;
  };
  std::optional<Answer> answer_;
  std::string counted_prefix_;
  int counted_ = 0;
  std::string recorded_prefix_;
  std::vector<Arrival> arrivals_;
  std::string waiting_for_;
  std::optional<std::string> reply_;
};

// Median and 99th percentile of `v` (sorted in place).
struct Spread {
  double median = 0;
  double p99 = 0;
  double fastest = 0;
};
inline Spread spread(std::vector<double>& v) {
  std::sort(v.begin(), v.end());
  const auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<std::size_t>(q * (v.size() - 1) + 0.5))]; };
  return {at(0.5), at(0.99), v.front()};
}

// What a benchmark changes in service_config; the defaults keep age out of
// retention, the file unwatched, and the cameras at their built-in size.
struct ServiceOptions {
  std::uint64_t max_age_days = 100000;
  std::optional<std::uint64_t> min_keep_minutes{};
  std::uint64_t watch_interval_ms = 0;  // 0: reload disabled
  std::string ffmpeg{};                 // empty: the built-in "ffmpeg"
  unsigned width = 0;                   // 0: the built-in size
  unsigned height = 0;
};

// The configuration of a service on `port` with `cameras` test cameras.
inline std::string service_config(std::uint16_t port, const fs::path& dir, const std::vector<std::string>& cameras,
                                  const ServiceOptions& options = {}) {
  std::string y = fmt::format("mqtt:\n  broker: 127.0.0.1:{}\n  client_id: framlet-bench\n", port);
  y += fmt::format("storage:\n  dir: \"{}\"\n", dir.string());
  y += fmt::format("retention:\n  min_free_mb: 1\n  stop_below_free_mb: 1\n  max_age_days: {}\n  max_total_mb: 1000000\n",
                   options.max_age_days);
  if (options.min_keep_minutes) y += fmt::format("  min_keep_minutes: {}\n", *options.min_keep_minutes);
  if (options.watch_interval_ms == 0) y += "reload:\n  enabled: false\n";
  else y += fmt::format("reload:\n  enabled: true\n  watch_interval_ms: {}\n", options.watch_interval_ms);
  if (!options.ffmpeg.empty()) y += fmt::format("ffmpeg:\n  ffmpeg: \"{}\"\n", options.ffmpeg);
  y += "cameras:\n";
  for (const auto& c : cameras) {
    y += "  - id: " + c + "\n    source: test\n";
    if (options.width != 0) y += fmt::format("    width: {}\n    height: {}\n", options.width, options.height);
  }
  return y;
}

}  // namespace framlet::bench
