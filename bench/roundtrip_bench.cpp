// Request round trip through the running service: 1,000 sequential status
// requests and 1,000 list requests (100 stored recordings), each interleaved
// with a bare QoS 1 echo through the same broker, so both sides see the same
// broker and machine load. Prints median, p99 and fastest of each side.
#include <cstdio>
#include <string>
#include <vector>

#include "../tests/support/broker.hpp"
#include "service_bench.hpp"

namespace {

using namespace framlet::bench;

constexpr int kRequests = 1'000;
constexpr int kStored = 100;

void run(MqttPeer& client, const char* name, const std::string& payload) {
  std::vector<double> service;
  std::vector<double> echo;
  for (int i = -20; i < kRequests; ++i) {  // the first 20 of each warm up
    const std::string id = "q" + std::to_string(i + 100);
    auto [s_us, reply] = client.round_trip("framlet/main/v1/request/" + id, payload, "framlet/main/v1/reply/" + id);
    if (reply.rfind("{\"ok\":true", 0) != 0) die(std::string(name) + " failed: " + reply);
    auto [e_us, echoed] = client.round_trip("bench/echo/request/" + id, payload, "bench/echo/reply/" + id);
    if (i < 0) continue;
    service.push_back(s_us);
    echo.push_back(e_us);
  }
  const Spread s = spread(service);
  const Spread e = spread(echo);
  std::printf("%-7s service: median %7.1f us  p99 %7.1f us  fastest %7.1f us\n", name, s.median, s.p99, s.fastest);
  std::printf("%-7s echo:    median %7.1f us  p99 %7.1f us  fastest %7.1f us\n", name, e.median, e.p99, e.fastest);
  std::printf("%-7s service/echo: median %.2fx, p99 %.2fx (goal within 1.3x: %s)\n", name, s.median / e.median,
              s.p99 / e.p99, s.median <= 1.3 * e.median && s.p99 <= 1.3 * e.p99 ? "met" : "MISSED");
}

}  // namespace

int main() {
  framlet::test::BrokerOptions options;
  options.log_packets = false;
  framlet::test::Broker broker(options);
  Scratch scratch;
  store_recordings(scratch.path() / "recordings", "main", kStored);
  write_text(scratch.path() / "config.yaml", service_config(broker.port(), scratch.path() / "recordings", {"main"}));
  ServiceProcess service(FRAMLET_BINARY, scratch.path() / "config.yaml", scratch.path() / "service.log");
  if (!service.wait_for("connected to MQTT broker", std::chrono::seconds(30))) die(read_text(scratch.path() / "service.log"));

  MqttPeer echo(broker.port(), "bench-echo");
  echo.echo("bench/echo/request/", "bench/echo/reply/");
  echo.subscribe("bench/echo/request/+");
  MqttPeer client(broker.port(), "bench-client");
  client.subscribe("framlet/main/v1/reply/+");
  client.subscribe("bench/echo/reply/+");
  // The service subscribes right after it connects; give it that moment.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  std::printf("%d sequential requests of each kind, %d stored recordings, each beside a bare QoS 1 echo\n", kRequests,
              kStored);
  run(client, "status", R"({"command":"status"})");
  run(client, "list", R"({"command":"list","limit":100})");
  service.stop();
  return 0;
}
