// Start-up with 100,000 stored recordings: the time from exec of
// `zorvi-framlet serve` to its "framlet running" line, beside the bare work
// any loader must do on the same files (list the directory, read every
// sidecar, parse it with the JSON reader). The two are interleaved, five
// rounds each after one warm-up; fastest and median of each are printed.
#include <dirent.h>

#include <cstdio>
#include <string>
#include <vector>

#include "../tests/support/broker.hpp"
#include "json/reader.hpp"
#include "service_bench.hpp"
#include "sidecar_baseline.hpp"

namespace {

using namespace framlet::bench;

constexpr int kStored = 100'000;
constexpr int kRounds = 5;

double bare_read_and_parse_ms(const fs::path& dir, std::size_t& parsed) {
  const auto start = Clock::now();
  parsed = bare_read_and_parse(dir);
  if (parsed == 0) die("cannot list " + dir.string());
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double service_start_ms(const fs::path& scratch, int round) {
  const fs::path log = scratch / ("service-" + std::to_string(round) + ".log");
  ServiceProcess service(FRAMLET_BINARY, scratch / "config.yaml", log);
  const auto running = service.wait_for("framlet running", std::chrono::seconds(300));
  if (!running) die("no running line: " + read_text(log));
  const double ms = std::chrono::duration<double, std::milli>(*running - service.started()).count();
  service.stop();
  return ms;
}

void print_side(const char* name, std::vector<double>& ms) {
  const Spread s = spread(ms);
  std::printf("%-34s fastest %8.1f ms, median %8.1f ms (%zu runs)\n", name, s.fastest, s.median, ms.size());
}

}  // namespace

int main() {
  framlet::test::BrokerOptions options;
  options.log_packets = false;
  framlet::test::Broker broker(options);
  Scratch scratch;
  const fs::path root = scratch.path() / "recordings";
  std::printf("writing %d recordings...\n", kStored);
  store_recordings(root, "main", kStored);
  write_text(scratch.path() / "config.yaml", service_config(broker.port(), root, {"main"}));

  std::size_t parsed = 0;
  bare_read_and_parse_ms(root / "main", parsed);
  service_start_ms(scratch.path(), 0);
  std::vector<double> bare;
  std::vector<double> serve;
  for (int round = 1; round <= kRounds; ++round) {
    serve.push_back(service_start_ms(scratch.path(), round));
    bare.push_back(bare_read_and_parse_ms(root / "main", parsed));
  }
  std::printf("%d stored recordings (%zu sidecars parsed by the bare side); the log is polled every 1 ms\n", kStored,
              parsed);
  print_side("exec to \"framlet running\"", serve);
  print_side("bare read + JSON reader", bare);
  return 0;
}
