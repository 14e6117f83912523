#pragma once
// libmosquitto driven from the runtime, for the session alone (not part of
// the module's public surface).
//
// One thread: the service runs the loop on the runtime's request thread, and
// the library's client is only used there: by the pump (next_event, linger)
// and, through the lane, by the other tasks of that same thread when they
// publish (try_hand_over). On any other executor the lane stays closed and
// only the pump calls it. The library's own thread is never started. The
// loop waits on a dup() of the library's socket (the library closes its own
// descriptor whenever it likes), calls loop_read when it is readable,
// loop_write while the library has bytes to send, and loop_misc once a
// second for keep-alive. The library's callbacks run inside those
// calls and only record what happened; nothing calls back into the library
// from them. The loop makes every connection attempt itself (connect, run
// by next_event while the link is down): the broker's name is resolved anew
// on the blocking pool (resolve_host) and the library gets a numeric
// address, since its own lookup blocks. Commands move from our bounded queue
// into the library only while connected and within the in-flight limit
// (InFlight): the library's own queue is unbounded.
//
// The waits are persistent: one on the socket's readability, one on its
// writability while the library has bytes to send, one timer and one on the
// notification that the command queue, the table's marks and the link
// state's changes wake. Each is started once and started again only
// after it has completed (the timer also when its deadline moves); its
// completion records what happened and resumes the parked pump directly
// (ParkingSpot). Nothing is cancelled and collected on every turn, as a wait
// for the first of several operations would do.
//
// Retained publications marked in the table (those that found the queue
// full, and every entry after a new connection) are sent again from it, in
// their latest form, once nothing queued is left ahead of them, at most as
// many at a time as the in-flight limit admits. The DISCONNECT go_offline
// asks for (LinkState) is no command of the queue: the loop sends it itself,
// after them, once nothing queued or marked is left.
//
// The lane (RequestThreadLane) is the one place where a task reaches into
// another task's state: a publication made by a request task goes straight
// into the pump's library client, in the caller's turn, instead of through
// the queue and a turn of the pump, a hop every reply would otherwise pay.
// It is safe without a lock because the lane only lets through callers on
// the loop's own thread, so no call through it overlaps a call of the pump,
// and the loop closes it when it goes; and it keeps the queue's order,
// because it takes a publication only when nothing waits in the queue.
#include <mosquitto.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "mqtt/client/client.hpp"
#include "mqtt/client/error.hpp"
#include "mqtt/client/in_flight.hpp"
#include "runtime/channel.hpp"
#include "runtime/notify.hpp"
#include "runtime/parking_spot.hpp"
#include "runtime/runtime.hpp"

namespace framlet::detail {

class EventLoop;

// How publish reaches the event loop without the queue. The loop opens it
// when it runs on a runtime's request thread; only code on that same thread
// gets through, so nothing of the loop is ever touched from another thread.
class RequestThreadLane {
 public:
  // On the loop's request thread: EventLoop::try_hand_over. Anywhere else,
  // or once the loop is gone: false, and `command` is untouched.
  bool try_hand_over(SessionCommand& command) const;

 private:
  friend class EventLoop;
  std::atomic<const Runtime*> owner_{nullptr};
  EventLoop* loop_ = nullptr;  // read and written only on the owner's request thread
};

struct LoopOptions {
  std::string host;  // a BrokerAddress::host, as configured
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

class EventLoop final : public std::enable_shared_from_this<EventLoop> {
 public:
  using Clock = std::chrono::steady_clock;

  // Creates the library's client; call it on the strand that will drive the
  // loop. On a runtime's request thread it opens `lane`. Entries of
  // `retained` marked unsent go out once the queue is empty (its marks wake
  // the loop); once none is left either, and `link` asks for it, the
  // DISCONNECT. Fails with a description when the library cannot create a
  // client.
  static std::expected<std::shared_ptr<EventLoop>, MqttError> create(const boost::asio::any_io_executor& strand,
                                                                      LoopOptions options,
                                                                      Receiver<SessionCommand> commands,
                                                                      std::shared_ptr<RequestThreadLane> lane,
                                                                      std::shared_ptr<RetainedTable> retained,
                                                                      std::shared_ptr<LinkState> link);
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Drives the library until it has something to report. Asked while
  // disconnected, it starts a new connection attempt (connect: the name
  // resolved on the blocking pool, then the broker's addresses in turn). Once
  // our DISCONNECT
  // is out, DisconnectSent follows the events still pending, and comes again
  // at every later call. Between two events it lets the other tasks of its
  // thread run, so a burst of requests reaches the dispatcher one by one.
  Awaitable<LoopEvent> next_event();

  // After DisconnectSent: ends our side of the connection and reads until the
  // broker closes its side, at most `limit`. Closing with the broker's last
  // acknowledgements unread would reset the connection, and a broker that sees
  // the reset before it has read our DISCONNECT publishes the last will.
  Awaitable<void> linger(Clock::duration limit);

  // Called on the loop's own thread, from another task: gives `command` to
  // the library now when the link is up, nothing waits in the queue ahead of
  // it and it stays within the in-flight limit; what the library cannot write
  // at once is written by the pump's waits. False, with `command` untouched,
  // otherwise.
  bool try_hand_over(SessionCommand& command);

 private:
  enum class Link { Down, Connecting, Up, Closing, Closed };
  using Wait = boost::asio::posix::descriptor_base::wait_type;

  EventLoop(const boost::asio::any_io_executor& strand, LoopOptions options, Receiver<SessionCommand> commands);

  Awaitable<void> connect();
  LoopEvent take_event();
  void handle_completed_waits();
  void read();
  void pass_on_queued();
  void give_to_library(SessionCommand& command);
  void resend_unsent();
  void disconnect_when_asked();
  bool can_take() const;
  void on_tick();
  void after_call(int rc, int err);
  void fail(std::string text);
  void close_link();
  void teardown();
  void refresh_log_callback();

  // The persistent waits.
  void arm();
  void start_socket_wait(Wait type);
  void start_timer(Clock::time_point at);
  void start_command_wait();

  // Library callbacks (inside our own calls of the library).
  static void on_connect(mosquitto*, void* self, int rc);
  static void on_disconnect(mosquitto*, void* self, int rc);
  static void on_message(mosquitto*, void* self, const mosquitto_message* message);
  static void on_publish(mosquitto*, void* self, int mid);
  static void on_log(mosquitto*, void* self, int level, const char* text);

  boost::asio::any_io_executor strand_;
  LoopOptions options_;
  Receiver<SessionCommand> commands_;
  Notify work_arrived_;  // a command queued, an entry marked or the link state changed
  std::shared_ptr<RequestThreadLane> lane_;
  std::shared_ptr<RetainedTable> retained_;
  std::shared_ptr<LinkState> link_state_;  // where go_offline asks for the DISCONNECT
  mosquitto* mosq_ = nullptr;
  std::optional<boost::asio::posix::stream_descriptor> socket_;  // our dup() of the library's socket
  std::optional<boost::asio::posix::stream_descriptor> closing_;  // socket_ once our DISCONNECT is out
  boost::asio::steady_timer timer_;
  Link link_ = Link::Down;
  std::deque<LoopEvent> events_;
  std::optional<SessionCommand> held_;  // taken from the queue, waiting for the in-flight limit
  InFlight in_flight_{static_cast<std::size_t>(kMaxInflight)};
  Clock::time_point deadline_{};
  Clock::time_point next_tick_{};
  std::vector<std::string> addresses_;
  std::size_t next_address_ = 0;
  bool log_callback_ = false;

  // Which waits are pending, and what the completed ones reported.
  bool read_armed_ = false;
  bool write_armed_ = false;
  bool timer_armed_ = false;
  bool command_armed_ = false;
  bool readable_ = false;
  bool writable_ = false;
  bool ticked_ = false;
  // A socket wait or a timer wait of an earlier generation is stale: its
  // socket is gone, or its deadline was moved.
  std::uint64_t socket_generation_ = 0;
  std::uint64_t timer_generation_ = 0;
  std::shared_ptr<ParkingSpot> pump_;  // where the pump waits
  bool returned_since_park_ = false;
};

}  // namespace framlet::detail
