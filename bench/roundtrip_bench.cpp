// Request round trip through the running service against its fair floor: a
// bare libmosquitto client that answers on its own network thread with a
// payload of exactly the service's reply size (the service's own reply
// bytes), so both legs of both sides cross the same broker twice with the
// same bytes. 1,000 sequential status requests and 1,000 list requests (100
// stored recordings); in every round both sides run once, the order rotating
// from round to round. Prints median, p99 and fastest of each side and the
// ratios. Then a burst: 500 status requests published at once, answered,
// dropped on the way in (the request queue is full) and dropped on the way
// out (the session's queue is full behind 100 replies awaiting their PUBACK).
//
//   roundtrip_bench [SERVICE_BINARY]   (the freshly built one when not given)
#include <cstdio>
#include <string>
#include <vector>

#include "../tests/support/broker.hpp"
#include "service_bench.hpp"

namespace {

using namespace framlet::bench;

constexpr int kRequests = 1'000;
constexpr int kWarmUp = 20;
constexpr int kStored = 100;
constexpr int kBurst = 500;
constexpr double kMedianGoal = 1.6;
constexpr double kP99Goal = 1.3;

void run(MqttPeer& client, MqttPeer& bare, const char* name, const std::string& payload) {
  // The bare side answers with the service's own reply bytes.
  auto [first_us, first_reply] =
      client.round_trip("framlet/main/v1/request/size", payload, "framlet/main/v1/reply/size");
  (void)first_us;
  if (first_reply.rfind("{\"ok\":true", 0) != 0) die(std::string(name) + " failed: " + first_reply);
  bare.set_answer_payload(first_reply);

  std::vector<double> service;
  std::vector<double> floor;
  for (int i = -kWarmUp; i < kRequests; ++i) {
    const std::string id = "q" + std::to_string(i + kWarmUp);
    double s_us = 0;
    double b_us = 0;
    const auto service_side = [&] {
      auto [us, reply] = client.round_trip("framlet/main/v1/request/" + id, payload, "framlet/main/v1/reply/" + id);
      if (reply.rfind("{\"ok\":true", 0) != 0) die(std::string(name) + " failed: " + reply);
      s_us = us;
    };
    const auto bare_side = [&] {
      auto [us, reply] = client.round_trip("bench/bare/request/" + id, payload, "bench/bare/reply/" + id);
      b_us = us;
    };
    if (i % 2 == 0) {
      service_side();
      bare_side();
    } else {
      bare_side();
      service_side();
    }
    if (i < 0) continue;
    service.push_back(s_us);
    floor.push_back(b_us);
  }
  const Spread s = spread(service);
  const Spread b = spread(floor);
  std::printf("%-7s reply %zu bytes\n", name, first_reply.size());
  std::printf("%-7s service: median %7.1f us  p99 %7.1f us  fastest %7.1f us\n", name, s.median, s.p99, s.fastest);
  std::printf("%-7s bare:    median %7.1f us  p99 %7.1f us  fastest %7.1f us\n", name, b.median, b.p99, b.fastest);
  const bool met = s.median <= kMedianGoal * b.median && s.p99 <= kP99Goal * b.p99;
  std::printf("%-7s service/bare: median %.2fx, p99 %.2fx, fastest %.2fx (goal %.1fx median, %.1fx p99: %s)\n", name,
              s.median / b.median, s.p99 / b.p99, s.fastest / b.fastest, kMedianGoal, kP99Goal,
              met ? "met" : "MISSED");
}

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Publishes kBurst status requests at once and waits until every one is
// answered, or dropped on the way in (the request queue) or out (the
// session's queue towards the broker), or nothing has come for two seconds.
void burst(MqttPeer& client, const fs::path& log) {
  const auto drops = [&log] {
    const std::string text = read_text(log);
    return std::make_pair(count_of(text, "dropping request on "), count_of(text, "dropped publication on "));
  };
  const auto before = drops();
  client.count_from_now("framlet/main/v1/reply/burst-");
  const auto start = Clock::now();
  for (int i = 0; i < kBurst; ++i)
    client.publish("framlet/main/v1/request/burst-" + std::to_string(i), R"({"command":"status"})");
  int answered = 0;
  std::pair<std::size_t, std::size_t> dropped;
  auto last_change = Clock::now();
  while (Clock::now() - last_change < std::chrono::seconds(2)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const int now_answered = client.counted();
    auto now = drops();
    now.first -= before.first;
    now.second -= before.second;
    if (now_answered != answered || now != dropped) last_change = Clock::now();
    answered = now_answered;
    dropped = now;
    if (static_cast<std::size_t>(answered) + dropped.first + dropped.second >= kBurst) break;
  }
  const double took = std::chrono::duration<double, std::milli>(last_change - start).count();
  std::printf("burst of %d status requests published at once: %d answered, %zu requests dropped, %zu replies "
              "dropped, last in %.0f ms\n",
              kBurst, answered, dropped.first, dropped.second, took);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string binary = argc > 1 ? argv[1] : FRAMLET_BINARY;
  framlet::test::BrokerOptions options;
  options.log_packets = false;
  framlet::test::Broker broker(options);
  Scratch scratch;
  store_recordings(scratch.path() / "recordings", "main", kStored);
  write_text(scratch.path() / "config.yaml", service_config(broker.port(), scratch.path() / "recordings", {"main"}));
  const fs::path log = scratch.path() / "service.log";
  ServiceProcess service(binary, scratch.path() / "config.yaml", log);
  if (!service.wait_for("connected to MQTT broker", std::chrono::seconds(30))) die(read_text(log));

  MqttPeer bare(broker.port(), "bench-bare");
  bare.answer("bench/bare/request/", "bench/bare/reply/", "");
  bare.subscribe("bench/bare/request/+");
  MqttPeer client(broker.port(), "bench-client");
  client.subscribe("framlet/main/v1/reply/+");
  client.subscribe("bench/bare/reply/+");
  // The service subscribes right after it connects; give it that moment.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  std::printf("%s\n%d sequential requests of each kind, %d stored recordings, each beside a bare client answering "
              "with the same bytes; sides alternate first\n",
              binary.c_str(), kRequests, kStored);
  run(client, bare, "status", R"({"command":"status"})");
  run(client, bare, "list", R"({"command":"list","limit":100})");
  burst(client, log);
  std::printf("service RSS after all of them: %.1f MB\n", static_cast<double>(service.rss_kib()) / 1024);
  service.stop();
  return 0;
}
