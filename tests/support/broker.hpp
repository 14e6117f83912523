#pragma once
// A real mosquitto broker for the tests, and a small client to talk to it.
//
// Broker writes a configuration into a temporary directory (one listener on
// 127.0.0.1 at a free port, no persistence unless asked, TCP_NODELAY,
// anonymous clients or one login, the service's packet limit), starts
// `mosquitto -c` as a child and returns once the port accepts connections. It
// stops the child by its PID (SIGTERM, then SIGKILL) and can start it again on
// the same port. The broker's own log, every line type, lands in a file the
// tests can read.
//
// TestClient is libmosquitto with its own network thread (fine in a test):
// it connects, subscribes and publishes, each call waiting for the broker's
// acknowledgement, and collects every message it receives.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mqtt/wire/wire.hpp"
#include "support.hpp"

struct mosquitto;
struct mosquitto_message;

namespace framlet::test {

// A TCP port on 127.0.0.1 that nothing listened on a moment ago.
std::uint16_t free_port();

struct BrokerOptions {
  // When set, only this user name with this password may connect.
  std::optional<std::pair<std::string, std::string>> login;
  // 0: a free port.
  std::uint16_t port = 0;
  // The broker logs every packet (for tests that check what it received).
  bool log_packets = true;
  // Retained messages outlive a restart (kept in the broker's directory).
  bool persistence = false;
  // Queues for slow subscribers deep enough that a burst is never cut short
  // by the broker itself: whatever is lost is the service's doing.
  bool deep_queues = false;
  // The broker disconnects a client that sends a larger packet, as a broker
  // that serves the service should (its own limit, kMaxPacketBytes); 0 lets
  // everything through, for tests of the service's own guard.
  std::size_t max_packet_bytes = kMaxPacketBytes;
};

class Broker {
 public:
  // Starts the broker; throws std::runtime_error when it does not come up.
  explicit Broker(BrokerOptions options = {});
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  std::uint16_t port() const { return port_; }
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Starts it again on the same port (after stop()).
  void start();
  // SIGTERM, then SIGKILL after 5 s; reaps the child.
  void stop();
  // The broker's log so far.
  std::string log() const;

 private:
  void write_config();

  BrokerOptions options_;
  TempDir dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

struct Message {
  std::string topic;
  std::string payload;
  bool retain = false;
  bool operator==(const Message&) const = default;
};

class TestClient {
 public:
  using Clock = std::chrono::steady_clock;

  // Connects (clean session, keep-alive 60 s) and waits for the CONNACK;
  // throws std::runtime_error when the broker refuses or does not answer.
  explicit TestClient(std::uint16_t port, std::string client_id = {});
  ~TestClient();
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  // Each waits for the broker's acknowledgement (SUBACK, PUBACK at QoS 1).
  void subscribe(const std::string& filter, int qos = 1);
  void publish(const std::string& topic, const std::string& payload, bool retain = false, int qos = 1);

  std::vector<Message> messages() const;
  // Waits until `done` holds for the messages received so far; false when
  // `limit` passes first.
  bool wait_for(const std::function<bool(const std::vector<Message>&)>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // The messages on `topic`, waiting until there are at least `count`.
  std::vector<Message> wait_on(const std::string& topic, std::size_t count = 1,
                               std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  void clear();

 private:
  static void on_connect(mosquitto*, void* self, int rc);
  static void on_subscribe(mosquitto*, void* self, int mid, int count, const int* granted);
  static void on_publish(mosquitto*, void* self, int mid);
  static void on_message(mosquitto*, void* self, const mosquitto_message* message);
  void wait_ack(int mid, const char* what);

  mosquitto* mosq_ = nullptr;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::optional<int> connack_;
  std::vector<int> acked_;
  std::vector<Message> messages_;
};

}  // namespace framlet::test
