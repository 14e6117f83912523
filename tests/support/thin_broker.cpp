/*
 * Records the broker's side of a test MQTT session. serve runs on the loopback server's thread for
 * each connection, gathers what arrives into a buffer and hands each whole packet to take_packet,
 * which answers CONNECT and PINGREQ and records PUBLISH and the first DISCONNECT. The test thread
 * reads the records and calls acknowledge or drop_connection. Every one of them shares publishes_,
 * acked_, conn_ and the counters under mutex_, while held_ is atomic and read without it.
 */
#include "thin_broker.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

namespace framlet::test {

using namespace std::chrono_literals;

std::vector<ThinBroker::Received> ThinBroker::publishes() const {
  std::lock_guard lock(mutex_);
  return publishes_;
}

std::size_t ThinBroker::publish_count() const {
  std::lock_guard lock(mutex_);
  return publishes_.size();
}

std::map<std::string, std::string> ThinBroker::retained() const {
  std::lock_guard lock(mutex_);
  std::map<std::string, std::string> out;
  for (const auto& p : publishes_) {
    // Later retained publications of a topic overwrite earlier ones, since publishes_ keeps
    // arrival order.
    if (p.retain) out[p.topic] = p.payload;
  }
  return out;
}

std::optional<std::size_t> ThinBroker::disconnect_after() const {
  std::lock_guard lock(mutex_);
  return disconnect_after_;
}

std::size_t ThinBroker::most_unacknowledged() const {
  std::lock_guard lock(mutex_);
  return most_unacknowledged_;
}

void ThinBroker::drop_connection() {
  std::lock_guard lock(mutex_);
  if (conn_ >= 0) ::shutdown(conn_, SHUT_RDWR);
}

void ThinBroker::acknowledge(std::size_t count) {
  std::lock_guard lock(mutex_);
  if (conn_ < 0) return;
  // acked_ walks publishes_ in order and stops when count runs out or every recorded publication
  // is acknowledged: with 5 recorded, acked_ at 3 and count 4, two PUBACKs go out and acked_ ends
  // at 5.
  for (; count > 0 && acked_ < publishes_.size(); --count, ++acked_) {
    const std::uint16_t id = publishes_[acked_].packet_id;
    const char puback[] = {0x40, 0x02, static_cast<char>(id >> 8), static_cast<char>(id & 0xff)};
    send_locked(puback, sizeof puback);
  }
}

void ThinBroker::serve(int conn, const std::stop_token& stop) {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock so that drop_connection and acknowledge act on the connection now served.
    conn_ = conn;
  }
  std::string in;
  while (!stop.stop_requested()) {
    // While held, nothing is read, so the small receive buffer fills and the client's writes stop
    // part way.
    if (held_) {
      std::this_thread::sleep_for(5ms);
      continue;
    }
    if (!readable_within(conn, 20ms)) continue;
    char buf[65536];
    const ssize_t n = ::read(conn, buf, sizeof buf);
    // End of stream or an error, including after drop_connection's shutdown, ends this connection.
    if (n <= 0) break;
    in.append(buf, static_cast<std::size_t>(n));
    // One read may carry several packets or only part of one; what is left stays in `in` for the
    // next read.
    while (take_packet(in)) {
    }
  }
  std::lock_guard lock(mutex_);
  // Reset so that replies from the test thread are no longer sent on a connection that is not
  // served.
  conn_ = -1;
}

bool ThinBroker::take_packet(std::string& in) {
  std::size_t length = 0;
  std::size_t at = 1;
  // The remaining length takes seven bits per byte, lowest first, while the high bit is set: bytes
  // 0xC1 0x02 give 0x41 + (2 << 7) = 321.
  for (int shift = 0;; shift += 7, ++at) {
    if (at >= in.size()) return false;
    const auto byte = static_cast<unsigned char>(in[at]);
    length |= static_cast<std::size_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) break;
  }
  ++at;
  // Nothing is consumed until the whole body has arrived.
  if (in.size() < at + length) return false;
  const auto header = static_cast<unsigned char>(in[0]);
  const std::string body = in.substr(at, length);
  in.erase(0, at + length);
  std::lock_guard lock(mutex_);
  switch (header >> 4) {
    case 1: {  // CONNECT
      const char connack[] = {0x20, 0x02, 0x00, 0x00};
      send_locked(connack, sizeof connack);
      break;
    }
    case 3: {  // PUBLISH
      const std::size_t topic_length = (static_cast<unsigned char>(body[0]) << 8) | static_cast<unsigned char>(body[1]);
      Received r;
      r.topic = body.substr(2, topic_length);
      std::size_t rest = 2 + topic_length;
      // Bits 1 and 2 of the header are the QoS. When they are nonzero, a two-byte packet id
      // follows the topic.
      if (((header >> 1) & 3) > 0) {
        r.packet_id = static_cast<std::uint16_t>((static_cast<unsigned char>(body[rest]) << 8) |
                                                 static_cast<unsigned char>(body[rest + 1]));
        rest += 2;
      }
      r.payload = body.substr(rest);
      r.retain = (header & 1) != 0;
      publishes_.push_back(std::move(r));
      // publishes_.size() - acked_ is how many await their PUBACK now: 7 received with 3
      // acknowledged gives 4.
      most_unacknowledged_ = std::max(most_unacknowledged_, publishes_.size() - acked_);
      break;
    }
    case 14:  // DISCONNECT
      if (!disconnect_after_) disconnect_after_ = publishes_.size();
      break;
    case 12: {  // PINGREQ
      const char pingresp[] = {static_cast<char>(0xd0), 0x00};
      send_locked(pingresp, sizeof pingresp);
      break;
    }
    default:
      break;
  }
  return true;
}

// The caller must hold mutex_. The result of the write is ignored.
void ThinBroker::send_locked(const char* bytes, std::size_t size) {
  if (conn_ >= 0) (void)::write(conn_, bytes, size);
}

}  // namespace framlet::test
