#pragma once
// The broker's side of one connection at a time, just enough of it: CONNECT
// gets an accepting CONNACK and PINGREQ a PINGRESP; nothing else is answered,
// so no PUBACK comes unless the test sends one. Every PUBLISH is recorded,
// and where the first DISCONNECT came among them. Its reading can be held
// back, and its receive buffer is small, so that the session's writes stop
// part way. The test may end the connection; the session's next one is
// served the same way.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "loopback.hpp"

namespace framlet::test {

class ThinBroker {
 public:
  struct Received {
    std::string topic;
    std::string payload;
    std::uint16_t packet_id = 0;
    bool retain = false;
  };

  ThinBroker() = default;
  ThinBroker(const ThinBroker&) = delete;
  ThinBroker& operator=(const ThinBroker&) = delete;

  std::uint16_t port() const { return server_.port(); }
  void hold_reading(bool hold) { held_ = hold; }

  std::vector<Received> publishes() const;
  std::size_t publish_count() const;
  // What a real broker would keep: the payload of the last retained PUBLISH
  // of each topic.
  std::map<std::string, std::string> retained() const;
  // How many PUBLISH packets came before the first DISCONNECT; nullopt before it.
  std::optional<std::size_t> disconnect_after() const;
  // The most publications that ever awaited their PUBACK at once.
  std::size_t most_unacknowledged() const;

  // Ends the current connection without a word, as a broken link would.
  void drop_connection();
  // A PUBACK for each of the next `count` publications not acknowledged yet,
  // while a connection is served.
  void acknowledge(std::size_t count);

 private:
  void serve(int conn, const std::stop_token& stop);
  // Handles the first whole packet of `in`; false when there is none yet.
  bool take_packet(std::string& in);
  void send_locked(const char* bytes, std::size_t size);

  std::atomic<bool> held_{false};
  mutable std::mutex mutex_;
  int conn_ = -1;
  std::vector<Received> publishes_;
  std::size_t acked_ = 0;
  std::size_t most_unacknowledged_ = 0;
  std::optional<std::size_t> disconnect_after_;
  // Last: its thread stops before the state it serves goes.
  LoopbackServer server_{[this](int conn, const std::stop_token& stop) { serve(conn, stop); }, 4096};
};

}  // namespace framlet::test
