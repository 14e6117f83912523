// The service with DEBUG logging and its standard output in a pipe that
// nobody reads for a while (a stalled journal, a terminal on hold): requests
// are answered and a recording is finalised meanwhile, and once the pipe is
// read again one WARN line says how many lines were lost.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "serve_fixture.hpp"

namespace framlet::test {
namespace {

const std::string kDropped = " log lines: standard output was not taking them";

// The read end of the service's standard output; reading starts only when
// the test says so, and then goes on until the write end is closed.
class StalledPipe {
 public:
  StalledPipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    in_ = fds[0];
    out_ = fds[1];
  }
  ~StalledPipe() {
    close_write_end();
    if (reader_.joinable()) reader_.join();
    ::close(in_);
  }
  int write_end() const { return out_; }
  // Ours, once the service holds its copy.
  void close_write_end() {
    if (out_ >= 0) ::close(std::exchange(out_, -1));
  }
  void start_reading() {
    reader_ = std::thread([this] {
      char buf[65536];
      for (;;) {
        const ssize_t n = ::read(in_, buf, sizeof buf);
        if (n > 0) {
          std::lock_guard lock(mutex_);
          text_.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          return;
        }
      }
    });
  }
  std::string text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  int in_ = -1;
  int out_ = -1;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::string text_;
};

class ServeLogging : public ServeTest {};

TEST_F(ServeLogging, StalledReaderOfStandardOutputStopsNothing) {
  // About 450 bytes of DEBUG lines each: together they overrun the pipe and
  // the backlog behind it.
  constexpr int kRequests = 1000;
  ServeSettings settings;
  settings.max_duration_s = 3;
  write_file(config_path(), config_text(settings) + "logging:\n  level: debug\n");
  StalledPipe pipe;
  auto serve = std::make_unique<ServeProcess>(config_path(), tmp_.path(), "serve", pipe.write_end());
  pipe.close_write_end();
  ASSERT_TRUE(wait_online(30s)) << serve->err();

  auto watch = watcher();
  TestClient client(broker_.port(), "tester");
  client.subscribe("framlet/+/v1/reply/+");
  const auto started = request(client, "main", "go", R"({"command":"start","recording_id":"r1"})");
  ASSERT_TRUE(started.is_object());
  ASSERT_EQ(started["ok"], true) << started.dump();

  int answered = 0;
  for (int i = 0; i < kRequests; ++i) {
    const auto status = request(client, "main", "s" + std::to_string(i), R"({"command":"status"})", 10s);
    if (!status.is_object() || status["ok"] != true) break;
    ++answered;
  }
  const bool finalised = watch->wait_for(
      [](const std::vector<Message>& ms) {
        for (const auto& event : payloads_on(ms, "framlet/main/v1/event/recording"))
          if (event["event"] == "finalized" && event["recording"]["end_reason"] == "max-duration") return true;
        return false;
      },
      30s);

  // The reader comes back: what waited comes out, with the count of what was lost.
  pipe.start_reading();
  std::uint64_t dropped = 0;
  const bool reported = eventually(
      [&] {
        const std::string text = pipe.text();
        const auto at = text.find(kDropped);
        if (at == std::string::npos) return false;
        const auto from = text.rfind("dropped ", at);
        dropped = std::stoull(text.substr(from + 8, at - from - 8));
        return true;
      },
      20s);
  std::printf("requests answered %d of %d, recording finalised %s, lines dropped %llu\n", answered, kRequests,
              finalised ? "yes" : "no", static_cast<unsigned long long>(dropped));
  EXPECT_EQ(answered, kRequests);
  EXPECT_TRUE(finalised);
  EXPECT_TRUE(reported);
  EXPECT_GT(dropped, 0u);

  serve->signal(SIGTERM);
  EXPECT_EQ(serve->wait_exit(30s), 0);
  EXPECT_TRUE(eventually([&] { return pipe.text().find("stopped") != std::string::npos; }, 10s));
  int warns = 0;
  for (const auto& line : lines_of(pipe.text())) warns += line.find(kDropped) != std::string::npos ? 1 : 0;
  EXPECT_EQ(warns, 1) << "one WARN for one stall";
}

TEST_F(ServeLogging, ExitIsNotHeldByAReaderThatNeverComesBack) {
  ServeSettings settings;
  write_file(config_path(), config_text(settings) + "logging:\n  level: debug\n");
  StalledPipe pipe;
  auto serve = std::make_unique<ServeProcess>(config_path(), tmp_.path(), "serve", pipe.write_end());
  pipe.close_write_end();
  ASSERT_TRUE(wait_online(30s)) << serve->err();
  TestClient client(broker_.port(), "tester");
  client.subscribe("framlet/+/v1/reply/+");
  // Enough lines to fill the pipe and leave some waiting behind it.
  for (int i = 0; i < 300; ++i)
    ASSERT_TRUE(request(client, "main", "s" + std::to_string(i), R"({"command":"status"})", 10s).is_object()) << i;

  const auto began = std::chrono::steady_clock::now();
  serve->signal(SIGTERM);
  EXPECT_EQ(serve->wait_exit(30s), 0) << serve->err();
  std::printf("exit %lld ms after SIGTERM with nobody reading\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - began)
                                         .count()));
}

}  // namespace
}  // namespace framlet::test
