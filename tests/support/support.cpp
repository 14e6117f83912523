/*
 * Provides the shared test helpers: a temporary directory removed with its contents, whole-file
 * reads and writes, polling waits, and child processes. A child is either run to completion with
 * its output captured, or spawned as a background service. run() forks and execs with pipes for
 * all three standard streams, and reads stdout and stderr together until both close. spawn_serve()
 * uses posix_spawn and leaves the child to the caller, who can check it with process_dead().
 */
#include "support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace framlet::test {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "framlet-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so tmpl then holds the created directory's name.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make everything removable again (tests may drop write bits).
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Owner permissions are added to real directories only, so remove_all can enter and empty each
    // one; errors go into ec and are ignored.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
  }
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& path, std::string_view content) {
  // Missing parent directories are created, and an existing file is truncated.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!f) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const std::filesystem::path& path) {
  // A file that cannot be opened gives an empty string.
  std::ifstream f(path, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // getline drops each newline, so "a\nb\n" gives {"a", "b"}, and a last line without a newline is
  // kept.
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

bool wait_for_size(const std::filesystem::path& path, std::uint64_t bytes, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    // The test is strictly greater, so a file of exactly `bytes` keeps the wait going.
    if (!ec && size > bytes) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  // done() is called before the deadline check, so a true first call succeeds even with a zero
  // limit.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

RunResult run(const std::vector<std::string>& argv, const RunOptions& options) {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    std::string key = kv.substr(0, kv.find('='));
    // Variables named in set_env or unset_env are dropped from the copy; set_env entries are
    // appended afterwards, so each of their keys appears once.
    bool drop = options.set_env.count(key) > 0;
    for (auto& u : options.unset_env) drop = drop || u == key;
    if (!drop) env.push_back(kv);
  }
  for (auto& [k, v] : options.set_env) env.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& a : argv_copy) args.push_back(a.data());
  args.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  // The pipes are close-on-exec, so only the duplicated standard descriptors survive the exec. 126
  // marks a failed chdir and 127 a failed exec; execve needs a path, not a name to look up.
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (!options.stdin_text.empty()) {
    // The whole input goes in one write before any output is read; closing in[1] afterwards gives
    // the child end of file.
    const ssize_t n = ::write(in[1], options.stdin_text.data(), options.stdin_text.size());
    (void)n;
  }
  ::close(in[1]);
  RunResult result;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_fds = 2;
  // Both pipes are polled together until each reaches end of file, so a child filling one pipe
  // never blocks on it.
  while (open_fds > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  // A signal gives 128 plus its number; for example, SIGKILL (9) becomes 137.
  result.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return result;
}

bool process_dead(pid_t pid) {
  // ESRCH means there is no such process; any other kill error, such as missing permission, counts
  // as alive.
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  // The state letter follows the last ')', because the command name may itself hold parentheses. A
  // zombie "Z" counts as dead, as does an unreadable stat line.
  return close == std::string::npos || line.substr(close + 2, 1) == "Z";
}

std::string framlet_binary() { return FRAMLET_BINARY; }

std::expected<pid_t, int> spawn_serve(const std::string& binary, const std::filesystem::path& config,
                                      const std::filesystem::path& out, const std::filesystem::path& err,
                                      int out_fd) {
  std::vector<std::string> args = {binary, "serve", "--config", config.string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, "FRAMLET_LOG=", 12) != 0) envp.push_back(*e);
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  else posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  // posix_spawn does not search PATH. stdout goes to out_fd when one is given, otherwise to `out`,
  // and stderr goes to `err`, both truncated; a nonzero result is returned as the error.
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(rc);
  return pid;
}

}  // namespace framlet::test
