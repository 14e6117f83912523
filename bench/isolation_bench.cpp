// Whether one camera's slow work, a shutdown and a large sweep stay contained,
// measured on the service binary behind a mosquitto whose own queues are
// raised out of the way (max_queued_messages 100000, no in-flight limit), so
// whatever stalls or is lost is the service's doing. Three tables:
//
// 1. Slow camera: four test cameras; "slow" runs FFmpeg behind a script that
//    sleeps 20 s before each of its remuxes. A 3 s recording on "slow" is
//    stopped; while it finalises, 100 stops go to "slow" (one every 50 ms, a
//    client retrying) and a status to each other camera every 100 ms for 15 s.
//    Prints the statuses' latency (publish to reply) and what became of the
//    100 stops, beside the same load with the plain FFmpeg (the stop then
//    finalises in ~0.3 s). Quiet and slow runs alternate, two of each, each
//    with a fresh broker and service, since the machine is shared and noisy.
// 2. Shutdown: one camera whose remux sleeps 8 s; a recording is stopped,
//    thirty start/stop pairs are queued behind it, then SIGTERM. Prints the
//    time to exit (given up after 120 s with SIGKILL), the exit status,
//    whether a recording started after "shutting down", and how many of the
//    61 requests were answered before the offline status.
// 3. Sweep: 1,000 stored recordings 10 days old, then the retention's age
//    lowered to one day in the watched file. Prints the "evicted" events and
//    their order, the WARN lines about drops, and the retained
//    recordings_stored against the live figure, after the sweep and after a
//    recording is made and deleted.
//
// Figures only: losses and stalls are printed, never failed on.
//
//   isolation_bench [SERVICE_BINARY]   (the freshly built one when not given)
#include <sys/wait.h>

#include <cstdio>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../tests/support/broker.hpp"
#include "../tests/support/support.hpp"
#include "service_bench.hpp"

namespace {

using namespace framlet::bench;
using namespace std::chrono_literals;
using Arrival = MqttPeer::Arrival;

// Thrown where a run cannot go on, so the broker, the service and the scratch
// directory are taken down on the way out (die() would leave them running).
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

constexpr unsigned kWidth = 320;
constexpr unsigned kHeight = 240;
constexpr char kSlow[] = "slow";

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

std::optional<nlohmann::json> parse(const std::string& text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

std::string request_topic(const std::string& camera, const std::string& id) {
  return "framlet/" + camera + "/v1/request/" + id;
}
std::string reply_topic(const std::string& camera, const std::string& id) {
  return "framlet/" + camera + "/v1/reply/" + id;
}

std::size_t count_of(std::string_view text, std::string_view needle, std::size_t from = 0) {
  std::size_t n = 0;
  for (auto at = text.find(needle, from); at != std::string_view::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The log's lines holding every one of `needles`.
std::vector<std::string> lines_with(const std::string& text, std::initializer_list<std::string_view> needles) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    bool all = true;
    for (auto n : needles) all = all && line.find(n) != std::string::npos;
    if (all) out.push_back(line);
  }
  return out;
}

// FFmpeg behind a script that sleeps before each remux into `camera`'s
// directory. The service runs one program for every camera's captures and
// tools; a remux is told apart by its last argument, the output
// ".../{camera}/{id}.mp4.tmp".
std::string slow_ffmpeg(const fs::path& dir, const std::string& camera, int seconds) {
  const fs::path script = dir / "slow-ffmpeg.sh";
  write_text(script, fmt::format("#!/bin/bash\nout=\"${{@: -1}}\"\ncase \"$out\" in */{}/*.mp4.tmp) sleep {} ;; esac\n"
                                 "exec ffmpeg \"$@\"\n",
                                 camera, seconds));
  fs::permissions(script, fs::perms::owner_all);
  return script.string();
}

// One broker, store and service, fresh for every run so its log and its
// retained messages are its own.
class Rig {
 public:
  Rig() : broker_(broker_options()) {}

  std::uint16_t port() const { return broker_.port(); }
  const fs::path& dir() const { return scratch_.path(); }
  fs::path store() const { return dir() / "recordings"; }
  fs::path config() const { return dir() / "config.yaml"; }
  std::string log() const { return read_text(dir() / "service.log"); }
  ServiceProcess& service() { return *service_; }

  void write_config(const std::vector<std::string>& cameras, const ServiceOptions& options) const {
    write_text(config(), service_config(port(), store(), cameras, options));
  }

  // Starts the service on the written configuration and waits for its
  // running line and its broker connection.
  void start(const std::string& binary) {
    service_.emplace(binary, config(), dir() / "service.log");
    if (!service_->wait_for("framlet running", 30s) || !service_->wait_for("connected to MQTT broker", 30s))
      throw Failure("the service did not come up:\n" + log());
  }

  // SIGTERM, then SIGKILL when the exit takes longer than `limit`.
  void finish(Clock::duration limit = 15s) {
    if (!service_) return;
    service_->send_signal(SIGTERM);
    service_->wait_exit(limit);
    kill();
  }
  // SIGKILL to a service still running (its captures die with it).
  void kill() { service_.reset(); }

 private:
  static framlet::test::BrokerOptions broker_options() {
    framlet::test::BrokerOptions o;
    o.log_packets = false;
    o.deep_queues = true;
    return o;
  }

  framlet::test::Broker broker_;
  Scratch scratch_;
  std::optional<ServiceProcess> service_;  // last: gone before the broker and the directory
};

// Waits until the service answers on `camera`: it subscribes only once it is
// connected, and a request published before that reaches nobody.
void wait_ready(MqttPeer& peer, const std::string& camera) {
  for (int i = 0; i < 20; ++i) {
    const std::string id = fmt::format("ready-{}", i);
    if (peer.try_round_trip(request_topic(camera, id), R"({"command":"status"})", reply_topic(camera, id), 500ms))
      return;
  }
  throw Failure("the service does not answer on " + camera);
}

// The reply's text, or why there was none.
std::string ask(MqttPeer& peer, const std::string& camera, const std::string& id, const std::string& payload,
                Clock::duration limit) {
  auto got = peer.try_round_trip(request_topic(camera, id), payload, reply_topic(camera, id), limit);
  return got ? got->second : "(no reply)";
}

bool ok(const std::string& reply) { return reply.starts_with(R"({"ok":true)"); }

std::string start_payload(const std::string& recording_id) {
  return fmt::format(R"({{"command":"start","recording_id":"{}"}})", recording_id);
}
constexpr char kStop[] = R"({"command":"stop"})";
constexpr char kStatus[] = R"({"command":"status"})";

// ---------------------------------------------------------------------------
// 1. Slow camera

const std::vector<std::string> kLoadCameras = {kSlow, "cam1", "cam2", "cam3"};
constexpr int kRetries = 100;          // stops to "slow", one every kRetryEvery
constexpr auto kRetryEvery = 50ms;
constexpr auto kStatusEvery = 100ms;   // to each other camera
constexpr auto kLoadFor = 15s;
constexpr auto kSettleFor = 15s;       // longest wait for answers after the load
constexpr int kSlowRemuxS = 20;

struct LoadRun {
  bool slow = false;
  int status_sent = 0;
  std::vector<double> status_ms;  // the answered ones, publish to reply
  std::size_t status_refused = 0;
  int retry_answered = 0;
  std::size_t retry_refused = 0;
  std::optional<double> stop_ms;  // the finalising stop, publish to reply
};

// Publishes the load of one run and gives each status's reply topic with its
// publish time.
std::map<std::string, Clock::time_point> publish_load(MqttPeer& peer) {
  std::map<std::string, Clock::time_point> sent;
  const auto begin = Clock::now();
  const int ticks = static_cast<int>(kLoadFor / kRetryEvery);
  const int status_tick = static_cast<int>(kStatusEvery / kRetryEvery);
  for (int tick = 0; tick < ticks; ++tick) {
    std::this_thread::sleep_until(begin + tick * kRetryEvery);
    if (tick < kRetries) peer.publish(request_topic(kSlow, fmt::format("retry-{}", tick)), kStop);
    if (tick % status_tick != 0) continue;
    for (std::size_t c = 1; c < kLoadCameras.size(); ++c) {
      const std::string id = fmt::format("status-{}", tick / status_tick);
      sent[reply_topic(kLoadCameras[c], id)] = Clock::now();
      peer.publish(request_topic(kLoadCameras[c], id), kStatus);
    }
  }
  return sent;
}

// Takes the replies that arrived so far into `run`.
void take_replies(LoadRun& run, const std::vector<Arrival>& all, const std::map<std::string, Clock::time_point>& sent,
                  Clock::time_point stop_at) {
  run.status_ms.clear();
  run.retry_answered = 0;
  run.stop_ms.reset();
  const std::string retry_prefix = reply_topic(kSlow, "retry-");
  for (const auto& a : all) {
    if (const auto s = sent.find(a.topic); s != sent.end()) run.status_ms.push_back(ms_between(s->second, a.at));
    else if (a.topic.starts_with(retry_prefix)) ++run.retry_answered;
    else if (a.topic == reply_topic(kSlow, "stop-r1")) run.stop_ms = ms_between(stop_at, a.at);
  }
}

void take_refusals(LoadRun& run, const std::string& log) {
  run.retry_refused = count_of(log, "dropping request on framlet/slow/v1/request/retry-");
  run.status_refused = count_of(log, "dropping request on framlet/cam");
}

bool all_accounted(const LoadRun& run) {
  return run.stop_ms && static_cast<int>(run.status_ms.size() + run.status_refused) >= run.status_sent &&
         run.retry_answered + static_cast<int>(run.retry_refused) >= kRetries;
}

LoadRun load_run(const std::string& binary, bool slow) {
  Rig rig;
  ServiceOptions options{.width = kWidth, .height = kHeight};
  if (slow) options.ffmpeg = slow_ffmpeg(rig.dir(), kSlow, kSlowRemuxS);
  rig.write_config(kLoadCameras, options);
  rig.start(binary);
  MqttPeer peer(rig.port(), slow ? "isolation-slow" : "isolation-quiet");
  peer.subscribe("framlet/+/v1/reply/+");
  wait_ready(peer, kSlow);
  const std::string started = ask(peer, kSlow, "start-r1", start_payload("r1"), 10s);
  if (!ok(started)) throw Failure("the recording on slow did not start: " + started);
  std::this_thread::sleep_for(3s);

  peer.record_from_now("framlet/");
  const auto stop_at = Clock::now();
  peer.publish(request_topic(kSlow, "stop-r1"), kStop);
  const auto sent = publish_load(peer);

  LoadRun run;
  run.slow = slow;
  run.status_sent = static_cast<int>(sent.size());
  // Until every request is answered or refused; once the finalising stop is
  // answered, three quiet seconds also end it.
  const auto load_end = Clock::now();
  std::size_t seen = 0;
  auto last_change = load_end;
  for (;;) {
    const auto all = peer.arrivals();
    take_replies(run, all, sent, stop_at);
    take_refusals(run, rig.log());
    const auto now = Clock::now();
    if (all.size() != seen) {
      seen = all.size();
      last_change = now;
    }
    if (all_accounted(run) || now - load_end >= kSettleFor || (run.stop_ms && now - last_change >= 3s)) break;
    std::this_thread::sleep_for(50ms);
  }
  rig.finish();
  return run;
}

void print_load_run(int round, const LoadRun& run) {
  const char* side = run.slow ? "slow " : "quiet";
  std::vector<double> ms = run.status_ms;
  std::printf("run %d %s: the stop of slow's recording answered %s\n", round, side,
              run.stop_ms ? fmt::format("after {:.0f} ms", *run.stop_ms).c_str() : "never (waited out)");
  std::printf("run %d %s: other cameras' statuses: %d sent, %zu answered, %zu refused at the door\n", round, side,
              run.status_sent, ms.size(), run.status_refused);
  if (!ms.empty()) {
    const Spread s = spread(ms);
    std::printf("run %d %s: their latency: fastest %.1f ms, median %.1f ms, worst %.1f ms\n", round, side, s.fastest,
                s.median, ms.back());
  }
  const int unanswered = kRetries - run.retry_answered - static_cast<int>(run.retry_refused);
  std::printf("run %d %s: the %d stops to slow: %d answered, %zu refused at the door, %d unanswered\n", round, side,
              kRetries, run.retry_answered, run.retry_refused, unanswered);
}

// The pooled statuses of one side; fastest and median, or nothing when none
// was answered.
std::optional<Spread> print_side(const char* side, const std::vector<LoadRun>& runs, bool slow) {
  std::vector<double> ms;
  int sent = 0;
  for (const auto& r : runs) {
    if (r.slow != slow) continue;
    ms.insert(ms.end(), r.status_ms.begin(), r.status_ms.end());
    sent += r.status_sent;
  }
  if (ms.empty()) {
    std::printf("%s side: none of %d statuses answered\n", side, sent);
    return std::nullopt;
  }
  const Spread s = spread(ms);
  std::printf("%s side: %zu of %d statuses answered: fastest %.1f ms, median %.1f ms\n", side, ms.size(), sent,
              s.fastest, s.median);
  return s;
}

void slow_camera_table(const std::string& binary) {
  std::printf("== 1. Slow camera\n");
  std::printf("four test cameras %ux%u (slow, cam1, cam2, cam3); a 3 s recording on slow is stopped, and while it "
              "finalises 100 stops go to slow (one every 50 ms) and a status to each other camera every 100 ms for "
              "15 s\n",
              kWidth, kHeight);
  std::printf("slow side: slow's remux sleeps %d s first; quiet side: the plain ffmpeg; runs alternate, fresh broker "
              "and service each\n",
              kSlowRemuxS);
  std::vector<LoadRun> runs;
  for (int round = 1; round <= 4; ++round) {
    runs.push_back(load_run(binary, round % 2 == 0));
    print_load_run(round, runs.back());
    std::fflush(stdout);
  }
  const auto quiet = print_side("quiet", runs, false);
  const auto slow = print_side("slow ", runs, true);
  if (quiet && slow)
    std::printf("slow/quiet: median %.2fx, fastest %.2fx\n", slow->median / quiet->median,
                slow->fastest / quiet->fastest);
  std::printf("(latencies of answered statuses only, publish to reply)\n\n");
}

// ---------------------------------------------------------------------------
// 2. Shutdown

constexpr int kPairs = 30;
constexpr int kShutdownRemuxS = 8;
constexpr auto kExitLimit = 120s;

struct ShutdownRun {
  std::optional<double> exit_s;  // nothing: killed after kExitLimit
  int wait_status = 0;
  std::optional<std::size_t> started_after;  // nothing: no "shutting down" line
  int replied_before_offline = 0;
  int replied_after_offline = 0;
  std::string offline = "never";  // how the offline status came
};

// The 61 request ids in the order sent: the first stop, then the pairs.
std::vector<std::pair<std::string, std::string>> shutdown_requests() {
  std::vector<std::pair<std::string, std::string>> out = {{"stop-r0", kStop}};
  for (int i = 1; i <= kPairs; ++i) {
    const std::string rec = fmt::format("r{}", i);
    out.emplace_back("start-" + rec, start_payload(rec));
    out.emplace_back("stop-" + rec, kStop);
  }
  return out;
}

bool is_offline(const Arrival& a) {
  if (a.topic != "framlet/service/status" || a.retained) return false;
  const auto j = parse(a.payload);
  return j && j->contains("connected") && (*j)["connected"] == false;
}

void count_replies(ShutdownRun& run, const std::vector<Arrival>& all, const std::set<std::string>& replies) {
  bool offline = false;
  for (const auto& a : all) {
    if (!offline && is_offline(a)) {
      offline = true;
      // The last will carries no version and timestamp 0.
      run.offline = a.payload.find("\"version\"") != std::string::npos ? "published by the service" : "the last will";
    }
    if (replies.contains(a.topic)) ++(offline ? run.replied_after_offline : run.replied_before_offline);
  }
}

ShutdownRun shutdown_run(const std::string& binary) {
  Rig rig;
  ServiceOptions options{.width = kWidth, .height = kHeight};
  options.ffmpeg = slow_ffmpeg(rig.dir(), kSlow, kShutdownRemuxS);
  rig.write_config({kSlow}, options);
  rig.start(binary);
  MqttPeer peer(rig.port(), "isolation-shutdown");
  peer.record_from_now("framlet/");
  peer.subscribe("framlet/+/v1/reply/+");
  peer.subscribe("framlet/service/status");
  wait_ready(peer, kSlow);
  const std::string started = ask(peer, kSlow, "start-r0", start_payload("r0"), 10s);
  if (!ok(started)) throw Failure("the recording on slow did not start: " + started);
  std::this_thread::sleep_for(3s);

  const auto requests = shutdown_requests();
  std::set<std::string> replies;
  for (const auto& [id, payload] : requests) replies.insert(reply_topic(kSlow, id));
  peer.publish(request_topic(kSlow, requests.front().first), requests.front().second);
  std::this_thread::sleep_for(500ms);
  for (std::size_t i = 1; i < requests.size(); ++i) peer.publish(request_topic(kSlow, requests[i].first), requests[i].second);
  std::this_thread::sleep_for(500ms);

  ShutdownRun run;
  const auto term_at = Clock::now();
  rig.service().send_signal(SIGTERM);
  if (const auto status = rig.service().wait_exit(kExitLimit)) {
    run.exit_s = ms_between(term_at, Clock::now()) / 1000;
    run.wait_status = *status;
  }
  rig.kill();  // when it still runs; the broker then sends its last will
  std::this_thread::sleep_for(1s);  // for the offline status or the will to land
  count_replies(run, peer.arrivals(), replies);

  const std::string log = rig.log();
  if (const auto at = log.find("shutting down"); at != std::string::npos)
    run.started_after = count_of(log, "recording started", at);
  return run;
}

std::string exit_text(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("killed by signal {}", WTERMSIG(status));
  return "unknown";
}

void shutdown_table(const std::string& binary) {
  std::printf("== 2. Shutdown\n");
  std::printf("one test camera %ux%u whose remux sleeps %d s: start r0, 3 s, stop it; 0.5 s later %d start/stop "
              "pairs queued; 0.5 s later SIGTERM\n",
              kWidth, kHeight, kShutdownRemuxS, kPairs);
  const ShutdownRun run = shutdown_run(binary);
  if (run.exit_s) {
    std::printf("SIGTERM to exit: %.2f s\n", *run.exit_s);
    std::printf("exit: %s\n", exit_text(run.wait_status).c_str());
  } else {
    std::printf("SIGTERM to exit: did not exit within %lld s: killed with SIGKILL\n",
                static_cast<long long>(kExitLimit.count()));
    std::printf("exit: none (killed)\n");
  }
  if (run.started_after)
    std::printf("\"recording started\" lines after \"shutting down\": %zu\n", *run.started_after);
  else
    std::printf("\"recording started\" lines after \"shutting down\": no \"shutting down\" line\n");
  std::printf("offline status: %s\n", run.offline.c_str());
  std::printf("of the %d requests, answered before the offline status: %d (after it: %d)\n\n", 1 + 2 * kPairs,
              run.replied_before_offline, run.replied_after_offline);
}

// ---------------------------------------------------------------------------
// 3. Sweep

constexpr int kStored = 1'000;
constexpr char kSweepCamera[] = "main";
constexpr std::uint64_t kDayMs = 86'400'000;

std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// A one-second MP4 of FFmpeg's test pattern, copied for every stored recording.
fs::path small_video(const fs::path& dir) {
  const fs::path video = dir / "small.mp4";
  const auto made = framlet::test::run({"/usr/bin/env", "ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi",
                                        "-i", "testsrc=size=160x120:rate=5", "-t", "1", "-c:v", "libx264", "-pix_fmt",
                                        "yuv420p", "-f", "mp4", "-y", video.string()});
  if (made.status != 0) throw Failure("ffmpeg could not make a small video: " + made.err);
  return video;
}

// The evicted recordings' ids in the order their events came.
std::vector<std::string> evicted_ids(const std::vector<Arrival>& all) {
  std::vector<std::string> out;
  const std::string topic = fmt::format("framlet/{}/v1/event/recording", kSweepCamera);
  for (const auto& a : all) {
    if (a.topic != topic) continue;
    const auto j = parse(a.payload);
    if (j && j->value("event", "") == "evicted") out.push_back(j->value("recording_id", ""));
  }
  return out;
}

// Waits for the sweep's events: all of them, or five seconds without a new one
// once the reload is logged, at most a minute.
std::vector<std::string> wait_evictions(Rig& rig, MqttPeer& peer) {
  const auto begin = Clock::now();
  std::size_t seen = 0;
  auto last_change = begin;
  for (;;) {
    auto ids = evicted_ids(peer.arrivals());
    const auto now = Clock::now();
    if (ids.size() != seen) {
      seen = ids.size();
      last_change = now;
    }
    const bool reloaded = rig.log().find("retention policy reloaded") != std::string::npos;
    if (ids.size() >= kStored || (reloaded && now - last_change >= 5s) || now - begin >= 60s) return ids;
    std::this_thread::sleep_for(50ms);
  }
}

// recordings_stored as a number, or "-" when absent.
std::string stored_text(const std::optional<nlohmann::json>& object) {
  if (!object || !object->contains("recordings_stored")) return "-";
  return (*object)["recordings_stored"].dump();
}

// The retained camera status as a fresh subscriber reads it.
std::string retained_stored(std::uint16_t port, int round) {
  MqttPeer fresh(port, fmt::format("isolation-fresh-{}", round));
  const std::string topic = fmt::format("framlet/{}/status", kSweepCamera);
  fresh.record_from_now(topic);
  fresh.subscribe(topic);
  const auto got = fresh.wait_arrival(topic, 3s);
  if (!got) return "(none retained)";
  if (!got->retained) return "(no retained one; a live one came)";
  return stored_text(parse(got->payload));
}

std::string live_stored(MqttPeer& peer, int round) {
  const std::string reply = ask(peer, kSweepCamera, fmt::format("live-{}", round), kStatus, 10s);
  const auto j = parse(reply);
  if (!j || !j->contains("result")) return reply;
  return stored_text((*j)["result"]);
}

void print_stored(const char* when, Rig& rig, MqttPeer& peer, int round) {
  // A status published by the last change is given a moment to land.
  std::this_thread::sleep_for(1s);
  const std::string retained = retained_stored(rig.port(), round);
  const std::string live = live_stored(peer, round);
  std::printf("recordings_stored %s: retained %s, live %s\n", when, retained.c_str(), live.c_str());
}

// Where the events leave eviction order (oldest first: ascending ids), as text.
std::string order_text(const std::vector<std::string>& ids) {
  for (std::size_t i = 1; i < ids.size(); ++i)
    if (ids[i] <= ids[i - 1]) return fmt::format("no (event {} is {} after {})", i + 1, ids[i], ids[i - 1]);
  return "yes";
}

// Makes a short recording and deletes it; the replies' outcome as text.
std::string record_and_delete(MqttPeer& peer) {
  const std::string started = ask(peer, kSweepCamera, "start-short", start_payload("short"), 10s);
  if (!ok(started)) return "start failed: " + started;
  std::this_thread::sleep_for(3s);
  const std::string stopped = ask(peer, kSweepCamera, "stop-short", kStop, 30s);
  if (!ok(stopped)) return "stop failed: " + stopped;
  const std::string deleted =
      ask(peer, kSweepCamera, "delete-short", R"({"command":"delete","recording_id":"short"})", 10s);
  return ok(deleted) ? "recorded 3 s and deleted" : "delete failed: " + deleted;
}

void sweep_table(const std::string& binary) {
  std::printf("== 3. Sweep\n");
  Rig rig;
  const std::uint64_t first = now_ms() - 10 * kDayMs - static_cast<std::uint64_t>(kStored) * 60'000;
  store_recordings(rig.store(), kSweepCamera, kStored, first, small_video(rig.dir()));
  ServiceOptions options{.max_age_days = 14, .min_keep_minutes = 0, .watch_interval_ms = 500,
                         .width = kWidth, .height = kHeight};
  rig.write_config({kSweepCamera}, options);
  rig.start(binary);
  MqttPeer peer(rig.port(), "isolation-sweep");
  peer.record_from_now("framlet/");
  peer.subscribe("framlet/+/v1/reply/+");
  peer.subscribe("framlet/+/v1/event/recording");
  wait_ready(peer, kSweepCamera);
  std::printf("%d stored recordings (sidecars and a %ju-byte MP4 each), 10 days old; retention max_age_days 14, "
              "min_keep_minutes 0, the file watched every 500 ms; then max_age_days 1 written into it\n",
              kStored, static_cast<std::uintmax_t>(fs::file_size(rig.dir() / "small.mp4")));

  options.max_age_days = 1;
  rig.write_config({kSweepCamera}, options);
  const auto ids = wait_evictions(rig, peer);
  const std::set<std::string> distinct(ids.begin(), ids.end());
  std::printf("\"evicted\" events received: %zu of %d (%zu distinct)\n", ids.size(), kStored, distinct.size());
  std::printf("in eviction order (oldest first): %s\n", ids.empty() ? "-" : order_text(ids).c_str());
  const auto dropped = lines_with(rig.log(), {" WARN ", "dropped"});
  std::size_t events = 0;
  std::size_t statuses = 0;
  for (const auto& line : dropped) {
    if (line.find("/v1/event/") != std::string::npos) ++events;
    else if (line.find("/status ") != std::string::npos) ++statuses;
  }
  std::printf("WARN lines with \"dropped\" in the log: %zu (%zu on an event topic, %zu on a status topic, %zu "
              "other)\n",
              dropped.size(), events, statuses, dropped.size() - events - statuses);
  if (!dropped.empty()) std::printf("  first: %s\n", dropped.front().c_str());
  print_stored("after the sweep", rig, peer, 1);
  std::printf("then: %s\n", record_and_delete(peer).c_str());
  print_stored("after the delete", rig, peer, 2);
  rig.finish();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string binary = argc > 1 ? argv[1] : FRAMLET_BINARY;
  std::printf("%s\nbroker queues raised (max_queued_messages 100000, max_inflight_messages 0), TCP_NODELAY\n\n",
              binary.c_str());
  try {
    std::fflush(stdout);
    slow_camera_table(binary);
    std::fflush(stdout);
    shutdown_table(binary);
    std::fflush(stdout);
    sweep_table(binary);
  } catch (const Failure& failure) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", failure.what());
    return 1;
  }
  return 0;
}
