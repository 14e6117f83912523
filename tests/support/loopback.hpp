#pragma once
// A TCP server on 127.0.0.1 for tests that play a broker by hand: it listens
// on a free port and runs one thread that accepts connections and hands each
// one, in turn, to `serve` on that thread. Every connection stays open until
// the server goes, whatever `serve` does with it, so a server that answers
// nothing holds its client on an open connection. The destructor asks the
// thread to stop (through the stop token `serve` gets), joins it, then closes
// the listener and every connection.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <thread>
#include <vector>

namespace framlet::test {

// True when `fd` has something to read within `limit`.
bool readable_within(int fd, std::chrono::milliseconds limit);

class LoopbackServer {
 public:
  using Serve = std::function<void(int fd, const std::stop_token& stop)>;

  // Listens, with a receive buffer of `receive_buffer` bytes when it is above
  // 0 (the connections inherit it); throws std::runtime_error when it cannot.
  explicit LoopbackServer(Serve serve, int receive_buffer = 0);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // The port it listens on.
  std::uint16_t port() const { return port_; }
  // Connections accepted so far.
  int accepted() const { return accepted_.load(); }

 private:
  void accept_loop(const std::stop_token& stop);

  Serve serve_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::vector<int> connections_;  // only touched by the thread, then by the destructor after it ended
  std::jthread thread_;
};

}  // namespace framlet::test
