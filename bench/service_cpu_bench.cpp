// CPU of `zorvi-framlet serve` itself with four test cameras (640x480 at 15
// fps): first while idle, then while all four record, each phase for
// SECONDS seconds. Its FFmpeg children are not counted. Goal while
// recording: under 0.5% of one core.
//
//   service_cpu_bench [SECONDS [SERVICE_BINARY]]   (30 s, the freshly built binary)
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../tests/support/broker.hpp"
#include "service_bench.hpp"

namespace {

using namespace framlet::bench;

constexpr double kGoalPercent = 0.5;

double phase(const char* name, const ServiceProcess& service, int seconds) {
  const double before = service.cpu_seconds();
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const double used = service.cpu_seconds() - before;
  const double percent = used / wall * 100;
  std::printf("%-9s %.1f s: %.3f s CPU = %.2f%% of one core\n", name, wall, used, percent);
  return percent;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  const std::string binary = argc > 2 ? argv[2] : FRAMLET_BINARY;
  framlet::test::BrokerOptions options;
  options.log_packets = false;
  framlet::test::Broker broker(options);
  Scratch scratch;
  const std::vector<std::string> cameras = {"cam1", "cam2", "cam3", "cam4"};
  write_text(scratch.path() / "config.yaml", service_config(broker.port(), scratch.path() / "recordings", cameras));
  ServiceProcess service(binary, scratch.path() / "config.yaml", scratch.path() / "service.log");
  if (!service.wait_for("connected to MQTT broker", std::chrono::seconds(30))) die(read_text(scratch.path() / "service.log"));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  std::printf("%s\nserve with 4 test cameras (640x480 at 15 fps), the service process alone\n", binary.c_str());
  phase("idle", service, seconds);

  MqttPeer client(broker.port(), "bench-client");
  client.subscribe("framlet/+/v1/reply/+");
  for (const auto& c : cameras) {
    auto [us, reply] = client.round_trip("framlet/" + c + "/v1/request/start", R"({"command":"start"})",
                                         "framlet/" + c + "/v1/reply/start");
    if (reply.rfind("{\"ok\":true", 0) != 0) die(c + " did not start: " + reply);
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));  // past the captures' start-up
  const double recording = phase("recording", service, seconds);
  std::printf("recording: goal under %.1f%% of one core: %s\n", kGoalPercent, recording < kGoalPercent ? "met" : "MISSED");
  for (const auto& c : cameras)
    client.round_trip("framlet/" + c + "/v1/request/stop", R"({"command":"stop"})", "framlet/" + c + "/v1/reply/stop");
  service.stop();
  return 0;
}
