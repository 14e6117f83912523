// Resident set size and CPU of `zorvi-framlet serve` with four test cameras
// (its FFmpeg children not counted): sampled while idle, then while all four
// record, each phase for FRAMLET_BENCH_SECONDS seconds (default 10; the RSS
// figure a deployment cares about wants 600, the CPU figure at least 60, as
// the kernel counts it in 10 ms ticks). Prints the first, median and last RSS
// sample and the largest of each phase, so growth over the run shows as last
// above first, and the share of one core the phase used. Goal while
// recording: under 0.5% of one core.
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

constexpr double kRecordingCpuGoal = 0.5;  // percent of one core

// Samples the phase; gives the share of one core it used, in percent.
double sample(const char* phase, const ServiceProcess& service, int seconds) {
  std::vector<double> kib;
  const double cpu_before = service.cpu_seconds();
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    kib.push_back(static_cast<double>(service.rss_kib()));
    std::this_thread::sleep_for(kSamplePeriod);
  }
  const double cpu = service.cpu_seconds() - cpu_before;
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  if (kib.empty()) die("no samples");
  const double first = kib.front();
  const double last = kib.back();
  const Spread s = spread(kib);
  std::printf("%-9s RSS over %d s (%zu samples): first %.1f MB, median %.1f MB, last %.1f MB, largest %.1f MB\n",
              phase, seconds, kib.size(), first / 1024, s.median / 1024, last / 1024, kib.back() / 1024);
  const double percent = cpu / wall * 100;
  std::printf("%-9s CPU %.2f s over %.1f s = %.2f%% of one core\n", phase, cpu, wall, percent);
  return percent;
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
  std::this_thread::sleep_for(std::chrono::seconds(3));  // past the captures' start-up
  const double recording = sample("recording", service, seconds);
  std::printf("recording CPU: goal under %.1f%% of one core: %s\n", kRecordingCpuGoal,
              recording < kRecordingCpuGoal ? "met" : "MISSED");
  for (const auto& c : cameras)
    client.round_trip("framlet/" + c + "/v1/request/stop", R"({"command":"stop"})", "framlet/" + c + "/v1/reply/stop");
  sample("after", service, std::min(seconds, 5));
  std::printf("(the service alone; its FFmpeg children are not counted)\n");
  service.stop();
  return 0;
}
