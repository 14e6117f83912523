// Bursts of requests published as fast as possible (QoS 1) at a service with
// four test cameras, against a mosquitto whose own queues are raised out of
// the way (max_queued_messages 100000, no in-flight limit), so whatever is lost
// is lost inside the service. Scenarios: 100, 200 and 500 status requests to
// one camera and spread over four; 200 and 500 requests over four cameras with
// one start (a fifth into the burst) and one stop (in its last tenth) per camera,
// and once more with 500 and the starts halfway in, where replies are dropped
// today.
// Every scenario gets a fresh broker, service and store, so its log counts are
// its own.
//
// One row per scenario: requests sent; replies a subscriber received (waiting
// until every request is answered or its drop logged, else until 3 s pass
// without anything new, up to 60 s while a stop may still be finalising);
// requests dropped at the door and replies dropped on the way out (the
// service's "dropping request on" and "dropped publication on .../v1/reply/"
// log lines); events and statuses dropped (the other "dropped
// publication on" lines); starts and stops carried out without their reply (a
// "started" or "finalized" event, or the recording's files in the store, but
// no reply); and whether each camera's retained status at the broker matches
// the state a status request gives afterwards. Losses are reported, not
// failed on: the table is the output.
//
//   burst_bench [SERVICE_BINARY]   (the freshly built one when not given)
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../tests/support/broker.hpp"
#include "service_bench.hpp"

namespace {

using namespace framlet::bench;
using framlet::test::Message;
using framlet::test::TestClient;
using namespace std::chrono_literals;

const std::vector<std::string> kCameras = {"cam1", "cam2", "cam3", "cam4"};
constexpr auto kQuiet = 3s;           // nothing new for this long: the burst is over
constexpr auto kStatusLimit = 30s;    // longest wait after a burst of status requests
constexpr auto kCommandLimit = 60s;   // longest wait after a burst with stops in it

struct Scenario {
  std::string name;
  int requests = 0;
  int cameras = 1;      // status requests go round-robin over the first `cameras`
  bool commands = false;  // one start and one stop per camera inside
  int start_percent = 20;  // where in the burst the starts go
};

struct Request {
  std::string camera;
  std::string id;
  std::string payload;
  enum class Kind { Status, Start, Stop } kind = Kind::Status;
  std::string recording_id;  // for a start or stop
};

std::string service_yaml(std::uint16_t port, const fs::path& dir) {
  std::string y = fmt::format("mqtt:\n  broker: 127.0.0.1:{}\n  client_id: framlet-burst\n", port);
  y += fmt::format("storage:\n  dir: \"{}\"\n  thumbnails: true\n", dir.string());
  y += "retention:\n  min_free_mb: 1\n  stop_below_free_mb: 1\n  max_age_days: 100000\n  max_total_mb: 1000000\n";
  y += "recording:\n  max_duration_s: 600\n";
  y += "reload:\n  enabled: false\n";
  y += "cameras:\n";
  for (const auto& c : kCameras)
    y += "  - id: " + c + "\n    source: test\n    width: 160\n    height: 120\n    fps: 5\n"
         "    preset: ultrafast\n    threads: 1\n";
  return y;
}

std::vector<Request> plan(const Scenario& s) {
  std::vector<Request> out;
  const std::string tag = s.name;
  for (int i = 0; i < s.requests; ++i) {
    Request r;
    r.camera = kCameras[static_cast<std::size_t>(i % s.cameras)];
    r.id = fmt::format("{}-{}", tag, i);
    r.payload = R"({"command":"status"})";
    out.push_back(std::move(r));
  }
  if (s.commands) {
    // Starts `start_percent` into the burst, stops in its last tenth.
    for (std::size_t c = 0; c < kCameras.size(); ++c) {
      const std::string rec = fmt::format("{}-{}", tag, kCameras[c]);
      Request& start = out[static_cast<std::size_t>(s.requests * s.start_percent / 100) + c];
      start.camera = kCameras[c];
      start.kind = Request::Kind::Start;
      start.recording_id = rec;
      start.payload = fmt::format(R"({{"command":"start","recording_id":"{}","max_duration_s":600}})", rec);
      Request& stop = out[static_cast<std::size_t>(s.requests) - s.requests / 10 + c];
      stop.camera = kCameras[c];
      stop.kind = Request::Kind::Stop;
      stop.recording_id = rec;
      stop.payload = fmt::format(R"({{"command":"stop","recording_id":"{}"}})", rec);
    }
  }
  return out;
}

// What the service's log says it dropped, by topic.
struct Drops {
  std::set<std::string> door;     // request topics
  std::set<std::string> replies;  // reply topics
  int events = 0;
  int statuses = 0;
  int other = 0;
  std::size_t lines = 0;  // every drop line, to notice change
};

Drops read_drops(const fs::path& log) {
  Drops d;
  const std::string text = read_text(log);
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + at, end - at);
    at = end + 1;
    constexpr std::string_view kDoor = "dropping request on ";
    constexpr std::string_view kOut = "dropped publication on ";
    if (const auto p = line.find(kDoor); p != std::string_view::npos) {
      std::string_view topic = line.substr(p + kDoor.size());
      topic = topic.substr(0, topic.find(':'));
      d.door.emplace(topic);
      ++d.lines;
    } else if (const auto q = line.find(kOut); q != std::string_view::npos) {
      std::string_view topic = line.substr(q + kOut.size());
      topic = topic.substr(0, topic.find(' '));
      if (topic.find("/v1/reply/") != std::string_view::npos) d.replies.emplace(topic);
      else if (topic.find("/v1/event/") != std::string_view::npos) ++d.events;
      else if (topic.ends_with("/status")) ++d.statuses;
      else ++d.other;
      ++d.lines;
    }
  }
  return d;
}

std::optional<nlohmann::json> parse(const std::string& text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

// What the subscriber has seen so far.
struct Seen {
  std::set<std::string> replies;                        // reply topics
  std::set<std::string> started;                        // "camera/recording_id"
  std::set<std::string> ended;                          // finalized (or failed)
  std::set<std::string> failed;
  std::size_t messages = 0;
};

void take(Seen& seen, const std::vector<Message>& all) {
  for (std::size_t i = seen.messages; i < all.size(); ++i) {
    const Message& m = all[i];
    if (m.topic.find("/v1/reply/") != std::string::npos) {
      seen.replies.insert(m.topic);
    } else if (m.topic.ends_with("/v1/event/recording")) {
      const auto j = parse(m.payload);
      if (!j || !j->is_object()) continue;
      const std::string event = j->value("event", "");
      const std::string camera = j->value("camera", "");
      std::string rec;
      if (event == "finalized" && j->contains("recording") && (*j)["recording"].is_object())
        rec = (*j)["recording"].value("recording_id", "");
      else
        rec = j->value("recording_id", "");
      if (event == "started") seen.started.insert(camera + "/" + rec);
      if (event == "finalized") seen.ended.insert(camera + "/" + rec);
      if (event == "failed") {
        seen.ended.insert(camera + "/" + rec);
        seen.failed.insert(camera + "/" + rec);
      }
    }
  }
  seen.messages = all.size();
}

bool has_files(const fs::path& store, const std::string& camera, const std::string& rec, bool finished_only) {
  std::error_code ec;
  const fs::path dir = store / camera;
  if (fs::exists(dir / (rec + ".json"), ec) || fs::exists(dir / (rec + ".mp4"), ec) ||
      fs::exists(dir / (rec + ".mkv"), ec))
    return true;
  return !finished_only && fs::exists(dir / ".partial" / (rec + ".mkv"), ec);
}

struct Row {
  std::string name;
  int sent = 0;
  int answered = 0;
  std::size_t door = 0;
  std::size_t replies_dropped = 0;
  int events_dropped = 0;
  int statuses_dropped = 0;
  int starts_without_reply = 0;
  int stops_without_reply = 0;
  int commands = 0;
  double last_reply_ms = 0;
  bool waited_out = false;
  std::string retained_vs_live;
  std::vector<std::string> notes;
};

// The "state" of each camera's retained status at the broker, from a fresh
// subscriber.
std::map<std::string, std::string> retained_states(std::uint16_t port) {
  TestClient fresh(port);
  fresh.subscribe("framlet/+/status");
  fresh.wait_for(
      [](const std::vector<Message>& all) {
        std::size_t n = 0;
        for (const auto& m : all) n += m.retain ? 1 : 0;
        return n >= kCameras.size();
      },
      2s);
  std::this_thread::sleep_for(100ms);
  std::map<std::string, std::string> out;
  for (const auto& m : fresh.messages()) {
    if (!m.retain) continue;
    const auto j = parse(m.payload);
    if (j && j->is_object()) out[j->value("camera", "?")] = j->value("state", "?");
  }
  return out;
}

Row run(const Scenario& s, const std::string& binary) {
  framlet::test::BrokerOptions options;
  options.log_packets = false;
  options.deep_queues = true;
  framlet::test::Broker broker(options);
  Scratch scratch;
  const fs::path store = scratch.path() / "recordings";
  write_text(scratch.path() / "config.yaml", service_yaml(broker.port(), store));
  const fs::path log = scratch.path() / "service.log";
  ServiceProcess service(binary, scratch.path() / "config.yaml", log);
  if (!service.wait_for("connected to MQTT broker", 30s)) die(read_text(log));

  TestClient watcher(broker.port());
  watcher.subscribe("framlet/+/v1/reply/+");
  watcher.subscribe("framlet/+/v1/event/recording");
  MqttPeer sender(broker.port(), "burst-sender-" + s.name);
  // The service subscribes right after it connects, and publishes each
  // camera's first status: give it that moment.
  std::this_thread::sleep_for(1s);
  const Drops before = read_drops(log);

  const std::vector<Request> requests = plan(s);
  const auto start = Clock::now();
  for (const auto& r : requests) sender.publish("framlet/" + r.camera + "/v1/request/" + r.id, r.payload);

  const auto reply_of = [](const Request& r) { return "framlet/" + r.camera + "/v1/reply/" + r.id; };
  const auto request_of = [](const Request& r) { return "framlet/" + r.camera + "/v1/request/" + r.id; };

  Seen seen;
  Drops drops;
  auto last_change = Clock::now();
  const auto limit = start + (s.commands ? kCommandLimit : kStatusLimit);
  std::size_t last_count = 0;
  bool waited_out = false;
  for (;;) {
    watcher.wait_for(
        [&](const std::vector<Message>& all) {
          take(seen, all);
          return false;
        },
        50ms);
    drops = read_drops(log);
    const std::size_t count = seen.messages + drops.lines;
    const auto now = Clock::now();
    if (count != last_count) {
      last_count = count;
      last_change = now;
    }
    // Every request accounted for: answered, or dropped going in or out.
    bool all_accounted = true;
    bool stop_pending = false;
    for (const auto& r : requests) {
      const bool accounted =
          seen.replies.contains(reply_of(r)) || drops.door.contains(request_of(r)) || drops.replies.contains(reply_of(r));
      if (!accounted) all_accounted = false;
      // A stop whose recording started and has not ended may still be finalising.
      const std::string key = r.camera + "/" + r.recording_id;
      if (r.kind == Request::Kind::Stop && !seen.ended.contains(key) && !accounted &&
          (seen.started.contains(key) || has_files(store, r.camera, r.recording_id, false)))
        stop_pending = true;
    }
    // A finalized event goes out beside the stop's reply: a moment for it.
    if (all_accounted && !stop_pending && now - last_change >= (s.commands ? 1000ms : 200ms)) break;
    if (now - last_change >= kQuiet && !stop_pending) break;
    if (now >= limit) {
      waited_out = true;
      break;
    }
  }

  Row row;
  row.name = s.name;
  row.sent = static_cast<int>(requests.size());
  row.waited_out = waited_out;
  for (const auto& r : requests)
    if (seen.replies.contains(reply_of(r))) ++row.answered;
  for (const auto& t : drops.door)
    if (!before.door.contains(t)) ++row.door;
  for (const auto& t : drops.replies)
    if (!before.replies.contains(t)) ++row.replies_dropped;
  row.events_dropped = drops.events - before.events;
  row.statuses_dropped = drops.statuses - before.statuses;
  if (drops.other != before.other) row.notes.push_back(fmt::format("{} other drops", drops.other - before.other));
  row.last_reply_ms = std::chrono::duration<double, std::milli>(last_change - start).count();

  for (const auto& r : requests) {
    if (r.kind == Request::Kind::Status) continue;
    ++row.commands;
    const std::string key = r.camera + "/" + r.recording_id;
    const bool replied = seen.replies.contains(reply_of(r));
    if (r.kind == Request::Kind::Start) {
      const bool effect = seen.started.contains(key) || has_files(store, r.camera, r.recording_id, false);
      if (effect && !replied) ++row.starts_without_reply;
      if (!effect) row.notes.push_back("start " + key + " had no effect");
    } else {
      const bool effect = seen.ended.contains(key) || has_files(store, r.camera, r.recording_id, true);
      if (effect && !replied) ++row.stops_without_reply;
      if (!effect) row.notes.push_back("stop " + key + " had no effect (yet)");
      if (seen.failed.contains(key)) row.notes.push_back("recording " + key + " failed");
    }
  }

  // Retained status at the broker against the live state.
  const auto retained = retained_states(broker.port());
  std::vector<std::string> mismatches;
  for (const auto& c : kCameras) {
    const std::string id = "live-" + s.name + "-" + c;
    sender.publish("framlet/" + c + "/v1/request/" + id, R"({"command":"status"})");
    const auto got = watcher.wait_on("framlet/" + c + "/v1/reply/" + id, 1, 10s);
    std::string live = "(no reply)";
    if (!got.empty()) {
      const auto j = parse(got.front().payload);
      if (j && j->is_object() && j->contains("result") && (*j)["result"].is_object())
        live = (*j)["result"].value("state", "?");
    }
    const auto r = retained.find(c);
    const std::string kept = r == retained.end() ? "(none)" : r->second;
    if (kept != live) mismatches.push_back(fmt::format("{} retained {} live {}", c, kept, live));
  }
  row.retained_vs_live = mismatches.empty() ? "yes" : "no";
  for (auto& m : mismatches) row.notes.push_back(std::move(m));
  service.stop();
  return row;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string binary = argc > 1 ? argv[1] : FRAMLET_BINARY;
  const std::vector<Scenario> scenarios = {
      {"status100x1", 100, 1, false}, {"status200x1", 200, 1, false}, {"status500x1", 500, 1, false},
      {"status100x4", 100, 4, false}, {"status200x4", 200, 4, false}, {"status500x4", 500, 4, false},
      {"cmd200x4", 200, 4, true},     {"cmd500x4", 500, 4, true},
      {"cmd500x4mid", 500, 4, true, 50},
  };
  std::printf("%s\nbursts published at once (QoS 1), broker queues raised; fresh broker, service and store per "
              "scenario; 4 test cameras 160x120 at 5 fps\n",
              binary.c_str());
  std::printf("statusNxC: N status requests over C cameras; cmdNx4: N requests over 4 cameras with one start "
              "(20%% into the burst) and one stop (last 10%%) per camera; mid: the starts 50%% into it\n\n");
  std::vector<Row> rows;
  for (const auto& s : scenarios) {
    rows.push_back(run(s, binary));
    std::fflush(stdout);
  }
  std::printf("%-12s %5s %8s %9s %10s %8s %8s %15s %9s %9s\n", "scenario", "sent", "answered", "door-drop",
              "reply-drop", "ev-drop", "st-drop", "done-no-reply", "ret=live", "settle-ms");
  for (const auto& r : rows) {
    const std::string no_reply =
        r.commands == 0 ? "-" : fmt::format("{}/{} st+{}/{} sp", r.starts_without_reply, r.commands / 2,
                                            r.stops_without_reply, r.commands / 2);
    std::printf("%-12s %5d %8d %9zu %10zu %8d %8d %15s %9s %9.0f%s\n", r.name.c_str(), r.sent, r.answered, r.door,
                r.replies_dropped, r.events_dropped, r.statuses_dropped, no_reply.c_str(), r.retained_vs_live.c_str(),
                r.last_reply_ms, r.waited_out ? " (waited out)" : "");
  }
  std::printf("\ndone-no-reply: starts/stops whose effect (event or files) happened without a reply arriving; "
              "settle-ms: from the first publish to the last reply, event or drop line seen (polled every 50 ms)\n");
  for (const auto& r : rows)
    for (const auto& n : r.notes) std::printf("  %s: %s\n", r.name.c_str(), n.c_str());
  return 0;
}
