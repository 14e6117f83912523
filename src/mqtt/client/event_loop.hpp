#pragma once
// libmosquitto driven from one strand, for the pump alone (not part of the
// module's public surface).
//
// The library is used without its own thread: the loop waits on a dup() of
// the library's socket (the library closes its own descriptor whenever it
// likes), calls loop_read when it is readable, loop_write while the library
// has bytes to send, and loop_misc once a second for keep-alive. The library's
// callbacks run inside those calls and only record what happened; nothing
// calls back into the library from them. Names are resolved on the blocking
// pool and the library gets a numeric address, since its own lookup blocks.
// Requests move from our bounded queue into the library only while connected
// and while fewer than kMaxInflight QoS 1 publications await their PUBACK:
// the library's own queue is unbounded.
#include <mosquitto.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "mqtt/client/client.hpp"
#include "runtime/channel.hpp"
#include "runtime/notify.hpp"
#include "runtime/runtime.hpp"

namespace framlet::mqtt {

struct LoopOptions {
  std::string host;  // as configured; brackets around an IPv6 address are dropped for the lookup
  std::uint16_t port = kDefaultBrokerPort;
  std::string client_id;
  std::optional<Credentials> credentials;
  Publication will;
  std::chrono::seconds keep_alive{30};
  // From the start of the TCP connection to the CONNACK.
  std::chrono::steady_clock::duration connect_timeout = std::chrono::seconds(5);
};

struct LoopEvent {
  enum class Kind {
    Connected,        // the broker accepted the connection
    Message,          // an incoming PUBLISH: topic, payload and retain flag
    DisconnectSent,   // our DISCONNECT went out; the loop is done
    ConnectionError,  // the attempt failed or the connection broke: text
  };
  Kind kind = Kind::Connected;
  std::string topic;
  std::string payload;
  std::string text;
  bool retained = false;  // a Message the broker flagged as retained
};

// The WARN line of a publication that is not sent.
void warn_dropped(std::string_view topic, std::string_view why);
// Why a publication whose packet would pass kMaxPacketBytes is not sent.
std::string oversize_text(std::size_t packet_bytes);

class EventLoop {
 public:
  using Clock = std::chrono::steady_clock;

  // Creates the library's client; call it on the strand that will drive the
  // loop. Fails with a description when the library cannot create a client.
  static std::expected<std::unique_ptr<EventLoop>, std::string> create(const boost::asio::any_io_executor& strand,
                                                                       LoopOptions options,
                                                                       Receiver<MqttRequest> requests);
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Drives the library until it has something to report. Asked while
  // disconnected, it starts a new connection attempt. After DisconnectSent it
  // must not be asked again.
  Awaitable<LoopEvent> next_event();

  // After DisconnectSent: ends our side of the connection and reads until the
  // broker closes its side, at most `limit`. Closing with the broker's last
  // acknowledgements unread would reset the connection, and a broker that sees
  // the reset before it has read our DISCONNECT publishes the last will.
  Awaitable<void> linger(Clock::duration limit);

 private:
  enum class Link { Down, Connecting, Up, Closing, Closed };

  EventLoop(const boost::asio::any_io_executor& strand, LoopOptions options, Receiver<MqttRequest> requests);

  Awaitable<void> connect();
  void feed();
  void apply(MqttRequest& request);
  bool can_take() const;
  void on_tick();
  void after_call(int rc, int err);
  void fail(std::string text);
  void teardown();
  void refresh_log_callback();

  // Library callbacks (inside our own calls of the library).
  static void on_connect(mosquitto*, void* self, int rc);
  static void on_disconnect(mosquitto*, void* self, int rc);
  static void on_message(mosquitto*, void* self, const mosquitto_message* message);
  static void on_publish(mosquitto*, void* self, int mid);
  static void on_log(mosquitto*, void* self, int level, const char* text);

  boost::asio::any_io_executor strand_;
  LoopOptions options_;
  Receiver<MqttRequest> requests_;
  Notify request_arrived_;
  mosquitto* mosq_ = nullptr;
  std::optional<boost::asio::posix::stream_descriptor> socket_;  // our dup() of the library's socket
  std::optional<boost::asio::posix::stream_descriptor> closing_;  // socket_ once our DISCONNECT is out
  boost::asio::steady_timer timer_;
  Link link_ = Link::Down;
  std::deque<LoopEvent> events_;
  std::optional<MqttRequest> held_;  // taken from the queue, waiting for the in-flight limit
  int inflight_ = 0;
  std::unordered_set<int> awaiting_ack_;
  Clock::time_point deadline_{};
  Clock::time_point next_tick_{};
  std::vector<std::string> addresses_;
  std::size_t next_address_ = 0;
  bool log_callback_ = false;
};

}  // namespace framlet::mqtt
