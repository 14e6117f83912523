// The store over 100,000 recordings of one camera, each with its sidecar and
// thumbnail on disk:
// - load_index against the bare work it cannot avoid (list the directory,
//   read every file, parse it with the JSON reader);
// - index_list with a session filter;
// - a sweep's hold of the store's lock: the candidates taken from the index,
//   whose footprints were measured when indexed, and plan_evictions over
//   them; and the disk figures it measures without the lock.
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "bench.hpp"
#include "sidecar_baseline.hpp"
#include "json/reader.hpp"
#include "retention/planner.hpp"
#include "storage/files.hpp"
#include "storage/sidecar.hpp"
#include "storage/store.hpp"

namespace {

namespace fs = std::filesystem;

// Sets the index size for every figure: one sidecar and one thumbnail per recording, so 200,000
// files in all.
constexpr int kRecordings = 100'000;
// Recording i joins session i % 1,000, so each session holds 100 recordings; "session-7" matches i
// = 7, 1,007, …, 99,007.
constexpr int kSessions = 1'000;
constexpr std::uint64_t kStart = 1'700'000'000'000;
// Milliseconds in a minute: every timestamp and duration below is in milliseconds.
constexpr std::uint64_t kMinute = 60'000;

// The directory and everything in it go when the benchmark ends.
class ScratchDir {
 public:
  // Exits on failure: nothing after this can run without the directory.
  ScratchDir() {
    // tmpfs when there is one: creating 200,000 files on a loaded disk takes
    // minutes, and every figure below is compared on the same files anyway.
    std::error_code ec;
    const fs::path base = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string tmpl = (base / "framlet-store-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    // mkdtemp has replaced the XXXXXX in place, so tmpl now names the created directory.
    path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    // Errors are swallowed through ec so that cleanup cannot throw from a destructor.
    fs::remove_all(path_, ec);
  }
  // Copying is refused: two copies would each remove the same tree.
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void write_all(const fs::path& path, const std::string& content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // The whole content is written in one call; a short write counts as a failure and ends the run.
  if (fd < 0 || ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
    std::perror(path.c_str());
    std::exit(1);
  }
  ::close(fd);
}

// Builds a recording that is fully determined by i. For example, i = 3 gives "rec-000003" in
// "session-3", starting 33 minutes after kStart and ending 10 minutes later.
framlet::Recording recording(int i) {
  framlet::Recording r;
  r.recording_id = fmt::format("rec-{:06}", i);
  r.camera = "main";
  r.session_id = fmt::format("session-{}", i % kSessions);
  // Only even recordings carry metadata, so half of the sidecars are larger.
  if (i % 2 == 0) r.metadata = nlohmann::json{{"operator", "bench"}, {"sequence", i}, {"tags", {"a", "b"}}};
  r.started_at_ms = kStart + static_cast<std::uint64_t>(i) * 11 * kMinute;
  r.ended_at_ms = r.started_at_ms + 10 * kMinute;
  r.duration_ms = 10 * kMinute - 40;
  r.file = r.recording_id + ".mp4";
  r.thumbnail = r.recording_id + ".jpg";
  // Every recording claims 30 MiB, so the 100,000 claim about 3,000,000 MB together; max_total_mb
  // is set against this figure.
  r.bytes = 30u << 20;
  r.end_reason = framlet::EndReason::MaxDuration;
  return r;
}

}  // namespace

int main() {
  ScratchDir scratch;
  const fs::path root = scratch.path();
  const fs::path dir = root / "main";
  fs::create_directories(dir / ".partial");
  for (int i = 0; i < kRecordings; ++i) {
    const framlet::Recording r = recording(i);
    write_all(dir / (r.recording_id + ".json"), framlet::sidecar_text(r));
    write_all(dir / *r.thumbnail, "jpeg");
  }
  // Writes a 1 MiB capture into the work area, so the disk figures have a partial file to count.
  write_all(dir / ".partial" / "rec-100000.mkv", std::string(1 << 20, 'm'));
  std::printf("%d sidecars and thumbnails in %s\n", kRecordings, dir.c_str());

  const std::vector<std::string> cameras = {"main"};
  std::size_t loaded = 0;
  const auto load = framlet::bench::measure(5, [&] {
    auto store = framlet::load_index(root, cameras);
    // A failed load counts as 0 loaded, which the printout shows.
    loaded = store ? store->recording_count("main") : 0;
    framlet::bench::keep(store);
  });
  std::size_t parsed = 0;
  // Runs over the same directory as load_index, so both read identical files.
  const auto bare = framlet::bench::measure(5, [&] { parsed = framlet::bench::bare_read_and_parse(dir); });
  std::printf("loaded %zu recordings, bare parse read %zu sidecars\n", loaded, parsed);
  framlet::bench::print("load_index, 100,000 sidecars", load);
  framlet::bench::print("bare read + JSON reader, same files", bare);
  // Compares medians, not fastest runs, so one lucky run cannot meet the goal.
  std::printf("load_index / bare: %.2fx (goal within 1.5x: %s)\n", load.median_ms / bare.median_ms,
              load.median_ms < 1.5 * bare.median_ms ? "met" : "MISSED");

  // Loaded once more, outside any timing, and kept open for the queries below.
  auto opened = framlet::load_index(root, cameras);
  if (!opened) {
    std::fprintf(stderr, "load_index: %s\n", opened.error().message().c_str());
    return 1;
  }
  const framlet::Store& store = *opened;

  framlet::RecordingPage page;
  const auto by_session = framlet::bench::measure(15, [&] {
    // The arguments are camera, session, since, until and limit; the limit of 500 is above the 100
    // matches, so every match is returned.
    page = store.index_list("main", "session-7", std::nullopt, std::nullopt, 500);
    framlet::bench::keep(page);
  });
  std::printf("session filter: %llu matches, %zu returned\n", static_cast<unsigned long long>(page.total),
              page.recordings.size());
  framlet::bench::print("index_list, session filter over 100,000", by_session, 50);

  // The start of recording 50,000. Recordings 50,000 to 99,999 start at or after it, so 50,000
  // match; no limit is given, so all are returned.
  const std::uint64_t since = kStart + 50'000 * 11 * kMinute;
  const auto by_time = framlet::bench::measure(15, [&] {
    page = store.index_list("main", std::nullopt, since, std::nullopt, std::nullopt);
    framlet::bench::keep(page);
  });
  std::printf("time filter: %llu matches, %zu returned\n", static_cast<unsigned long long>(page.total),
              page.recordings.size());
  framlet::bench::print("index_list, since filter over 100,000 (50,000 match)", by_time, 50);

  framlet::RetentionConfig config;
  config.max_age_days = 800;        // the recordings span about 764 days
  config.max_total_mb = 2'900'000;  // a little under what the recordings take
  // Eleven minutes after the last recording's start, 1,100,000 minutes after kStart, so the oldest
  // recording is about 764 days old.
  const std::uint64_t now = kStart + kRecordings * 11 * kMinute;
  std::vector<framlet::RetentionCandidate> candidates;
  const auto gather = framlet::bench::measure(15, [&] {
    candidates = store.eviction_candidates();
    framlet::bench::keep(candidates);
  });
  framlet::bench::print("eviction_candidates over 100,000 (from the index)", gather, 50);

  framlet::DiskFacts disk;
  const auto measuring = framlet::bench::measure(15, [&] {
    disk = framlet::measure_disk(root, store.camera_ids());
    framlet::bench::keep(disk);
  });
  framlet::bench::print("measure_disk (without the lock)", measuring, 50);

  std::vector<framlet::Eviction> plan;
  const auto planning = framlet::bench::measure(15, [&] {
    // Plans over the candidates gathered above, so this figure leaves out gathering.
    plan = framlet::plan_evictions(candidates, disk, config, now);
    framlet::bench::keep(plan);
  });
  framlet::bench::print("plan_evictions over those 100,000 candidates", planning, 50);

  const auto hold = framlet::bench::measure(15, [&] {
    // Gathers and plans together, as a sweep does while it holds the lock; measure_disk stays
    // outside, as it does in a sweep.
    plan = framlet::plan_evictions(store.eviction_candidates(), disk, config, now);
    framlet::bench::keep(plan);
  });
  std::printf("plan: %zu evictions\n", plan.size());
  framlet::bench::print("one sweep's hold of the lock: eviction_candidates + plan_evictions", hold, 50);
  return 0;
}
