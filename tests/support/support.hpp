#pragma once
// Helpers shared by the tests: temporary directories, files, running programs.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace framlet::test {

// Counts of milliseconds or seconds, as the configuration or a request may give
// them, from ordinary ones to counts no clock can add to now: the table of
// every place that turns a configured duration into a limit.
inline constexpr std::uint64_t kDurationCounts[] = {
    499, 500, 1500, std::uint64_t{1} << 53, (std::uint64_t{1} << 63) - 1, std::uint64_t{1} << 63, UINT64_MAX,
};

// A fresh directory under the system's temporary directory, removed with its
// contents when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

 private:
  std::filesystem::path path_;
};

// Writes `content` to `path`, creating the parent directories.
void write_file(const std::filesystem::path& path, std::string_view content);
// The whole content of `path` (empty when it cannot be read); /proc files too.
std::string read_file(const std::filesystem::path& path);
// The lines of `text` without their line breaks; a last line without one counts.
std::vector<std::string> lines_of(const std::string& text);
// Waits until `path` holds more than `bytes` bytes, or `limit` has passed.
bool wait_for_size(const std::filesystem::path& path, std::uint64_t bytes,
                   std::chrono::seconds limit = std::chrono::seconds(20));

// Polls `done` every 10 ms until it holds (true) or `limit` has passed (false).
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10));

struct RunResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

struct RunOptions {
  std::filesystem::path cwd;                      // empty: the current one
  std::map<std::string, std::string> set_env;     // added or replaced
  std::vector<std::string> unset_env;
  std::string stdin_text;
};

// Runs `argv` (argv[0] is the program path) to its end and collects its output.
RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {});

// True when `pid` is gone, or a zombie that nobody reaps (an orphan under a
// PID 1 that does not wait).
bool process_dead(pid_t pid);

// The path of the built zorvi-framlet binary.
std::string framlet_binary();

// Starts `binary serve --config CONFIG` with FRAMLET_LOG unset, so the
// configuration's own level applies, its standard output written to `out` (or
// to the descriptor `out_fd` when it is one) and its standard error to `err`
// (files truncated); the pid, or the error number of posix_spawn.
std::expected<pid_t, int> spawn_serve(const std::string& binary, const std::filesystem::path& config,
                                      const std::filesystem::path& out, const std::filesystem::path& err,
                                      int out_fd = -1);

}  // namespace framlet::test
