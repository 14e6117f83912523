// Finalisation of a 10-second test recording (remux, probe, thumbnail, sidecar,
// work-file removal) beside the same three FFmpeg/FFprobe commands run bare.
// The goal: finalising costs at most 1.1 times the bare commands.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "bench.hpp"
#include "ffmpeg/ffmpeg.hpp"
#include "recorder/recorder.hpp"
#include "storage/files.hpp"
#include "storage/store.hpp"

// Declared here so posix_spawnp can hand the benchmark's own environment, including PATH, to each
// tool it starts.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace framlet;

// Runs `program args` to its end with every stream on the null device; its exit code.
int run_bare(const std::string& program, const std::vector<std::string>& args) {
  // posix_spawnp takes non-const char pointers, so the program name and the arguments are copied
  // into strings this function owns, and argv points into those copies; the list must end with
  // nullptr.
  std::vector<char*> argv;
  std::string name = program;
  argv.push_back(name.data());
  std::vector<std::string> copies = args;
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // stdin is opened read-only and stdout and stderr write-only on /dev/null, which keeps the
  // tools' output out of the printed figures.
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  pid_t pid = -1;
  const int err = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // A spawn that fails, for instance because the program is not on PATH, returns -1, as an
  // abnormal exit does; callers only test for 0.
  if (err != 0) return -1;
  int status = 0;
  // waitpid is retried until it reports the child, as when a signal interrupts the wait.
  while (waitpid(pid, &status, 0) < 0) {
  }
  // A child killed by a signal also gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Prints what failed and ends the whole benchmark with status 1.
void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "finalise_bench: %s\n", what);
  std::exit(1);
}

}  // namespace

int main() {
  // The process id in the name keeps two benchmarks running at once out of each other's
  // directories.
  const fs::path root = fs::temp_directory_path() / ("finalise-bench-" + std::to_string(::getpid()));
  fs::create_directories(root);
  const fs::path sample = root / "sample.mkv";
  // Both measurements start from this one sample: 10 s of 640x480 test pattern at 15 fps, H.264 in
  // Matroska.
  check(run_bare("ffmpeg", {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=640x480:rate=15",
                            "-t", "10", "-c:v", "libx264", "-preset", "veryfast", "-f", "matroska", "-y",
                            sample.string()}) == 0,
        "could not make the sample capture");

  const std::vector<std::string> cameras{"cam"};
  auto loaded = load_index(root / "store", cameras);
  check(loaded.has_value(), "could not open the store");
  SharedStore store(std::move(*loaded));
  const fs::path camera_dir = root / "store" / "cam";
  const fs::path work = camera_dir / ".partial";
  RecorderSettings settings;

  // measure runs the work once untimed and then 15 times, so ids r0 to r15 are used; a fresh id
  // each time keeps copy_file from meeting a file left by an earlier run.
  int round = 0;
  const bench::Figures finalised = bench::measure(15, [&] {
    const std::string id = "r" + std::to_string(round++);
    const RecordingFiles files = recording_files(root / "store", "cam", id);
    const fs::path& mkv = files.capture;
    const fs::path& json = files.pending;
    fs::copy_file(sample, mkv);
    Pending pending{.recording_id = id, .camera = "cam", .session_id = std::nullopt, .metadata = std::nullopt,
                    .started_at_ms = wall_clock_ms()};
    check(write_sidecar(json, pending).has_value(), "could not write the Pending sidecar");
    // Each run gets its own io_context, and run() returns once the coroutine has finished; the
    // handler counts a run as stored only when no exception was thrown and the reply holds a
    // value.
    asio::io_context ioc;
    bool stored = false;
    asio::co_spawn(asio::make_strand(ioc),
                   finalise_recording(EndedCapture{.files = files, .pending = pending, .ended_at_ms = wall_clock_ms()},
                                      settings, store),
                   [&](std::exception_ptr e, StopReply reply) { stored = !e && reply.has_value(); });
    ioc.run();
    check(stored, "finalisation failed");
  });

  const fs::path bare = root / "bare";
  fs::create_directories(bare);
  const bench::Figures direct = bench::measure(15, [&] {
    const fs::path mkv = bare / "in.mkv";
    // copy_file does not overwrite an existing file by default, so the previous run's input is
    // removed first.
    fs::remove(mkv);
    fs::copy_file(sample, mkv);
    check(run_bare("ffmpeg", remux_args(mkv, bare / "out.mp4.tmp")) == 0, "bare remux failed");
    fs::rename(bare / "out.mp4.tmp", bare / "out.mp4");
    check(run_bare("ffprobe", probe_args(bare / "out.mp4")) == 0, "bare probe failed");
    check(run_bare("ffmpeg", thumbnail_args(bare / "out.mp4", VideoDuration{1, 0}, bare / "out.jpg")) == 0,
          "bare thumbnail failed");
  });

  bench::print("finalise_recording, 10 s capture", finalised);
  bench::print("remux + probe + thumbnail run bare", direct);
  // For example, medians of 1100 ms and 1000 ms give 1.100, which still meets the goal because the
  // test is <=.
  const double ratio = finalised.median_ms / direct.median_ms;
  std::printf("ratio %.3f, goal <= 1.10: %s\n", ratio, ratio <= 1.10 ? "met" : "MISSED");

  std::error_code ec;
  // The error_code overload keeps a failed cleanup from throwing, so the exit status is 0 either
  // way.
  fs::remove_all(root, ec);
  return 0;
}
