// Resident set size of `zorvi-framlet serve` with four test cameras: sampled
// while idle, then while all four record, each phase for
// FRAMLET_BENCH_SECONDS seconds (default 10; the figure a deployment cares
// about wants 600). Prints the first, median and last sample and the largest
// of each phase, so growth over the run shows as last above first.
//
//   memory_bench [SERVICE_BINARY]   (the freshly built one when not given)
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../tests/support/broker.hpp"
#include "service_bench.hpp"

namespace {

using namespace framlet::bench;

constexpr auto kSamplePeriod = std::chrono::milliseconds(250);

void sample(const char* phase, const ServiceProcess& service, int seconds) {
  std::vector<double> kib;
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    kib.push_back(static_cast<double>(service.rss_kib()));
    std::this_thread::sleep_for(kSamplePeriod);
  }
  if (kib.empty()) die("no samples");
  const double first = kib.front();
  const double last = kib.back();
  const Spread s = spread(kib);
  std::printf("%-9s RSS over %d s (%zu samples): first %.1f MB, median %.1f MB, last %.1f MB, largest %.1f MB\n",
              phase, seconds, kib.size(), first / 1024, s.median / 1024, last / 1024, kib.back() / 1024);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string binary = argc > 1 ? argv[1] : FRAMLET_BINARY;
  const char* env = std::getenv("FRAMLET_BENCH_SECONDS");
  const int seconds = env != nullptr ? std::max(1, std::atoi(env)) : 10;
  framlet::test::BrokerOptions options;
  options.log_packets = false;
  framlet::test::Broker broker(options);
  Scratch scratch;
  const std::vector<std::string> cameras = {"cam1", "cam2", "cam3", "cam4"};
  write_text(scratch.path() / "config.yaml", service_config(broker.port(), scratch.path() / "recordings", cameras));
  ServiceProcess service(binary, scratch.path() / "config.yaml", scratch.path() / "service.log");
  if (!service.wait_for("connected to MQTT broker", std::chrono::seconds(30))) die(read_text(scratch.path() / "service.log"));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  std::printf("serve with 4 test cameras (640x480 at 15 fps), sampled every %lld ms\n",
              static_cast<long long>(kSamplePeriod.count()));
  sample("idle", service, seconds);

  MqttPeer client(broker.port(), "bench-client");
  client.subscribe("framlet/+/v1/reply/+");
  for (const auto& c : cameras) {
    auto [us, reply] = client.round_trip("framlet/" + c + "/v1/request/start", R"({"command":"start"})",
                                         "framlet/" + c + "/v1/reply/start");
    if (reply.rfind("{\"ok\":true", 0) != 0) die(c + " did not start: " + reply);
  }
  sample("recording", service, seconds);
  for (const auto& c : cameras)
    client.round_trip("framlet/" + c + "/v1/request/stop", R"({"command":"stop"})", "framlet/" + c + "/v1/reply/stop");
  sample("after", service, std::min(seconds, 5));
  std::printf("(the service alone; its FFmpeg children are not counted)\n");
  service.stop();
  return 0;
}
