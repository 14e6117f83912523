#include "mqtt/client/event_loop.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "logging/log.hpp"
#include "mqtt/client/log_target.hpp"
#include "mqtt/client/reasons.hpp"
#include "runtime/blocking.hpp"
#include "text/text.hpp"
#include "units/units.hpp"

namespace framlet::detail {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

}  // namespace

bool RequestThreadLane::try_hand_over(SessionCommand& command) const {
  const Runtime* here = Runtime::current_request_thread();
  if (here == nullptr || owner_.load(std::memory_order_acquire) != here || loop_ == nullptr) return false;
  return loop_->try_hand_over(command);
}

std::expected<std::shared_ptr<EventLoop>, MqttError> EventLoop::create(const asio::any_io_executor& strand,
                                                                      LoopOptions options,
                                                                      Receiver<SessionCommand> commands,
                                                                      std::shared_ptr<RequestThreadLane> lane,
                                                                      std::shared_ptr<RetainedTable> retained,
                                                                      std::shared_ptr<LinkState> link) {
  static std::once_flag init;
  std::call_once(init, [] { ::mosquitto_lib_init(); });
  std::shared_ptr<EventLoop> loop(new EventLoop(strand, std::move(options), std::move(commands)));
  if (loop->mosq_ == nullptr) {
    return std::unexpected(MqttError("cannot create the MQTT client: " + text::os_error_text(errno)));
  }
  if (retained) {
    retained->set_notify(loop->work_arrived_);
    loop->retained_ = std::move(retained);
  }
  if (link) {
    // Wakes the pump when go_offline asks for the DISCONNECT (and, needlessly
    // but harmlessly, when the pump itself reports a change of the link).
    link->add_notify(loop->work_arrived_);
    loop->link_state_ = std::move(link);
  }
  if (const Runtime* session = Runtime::current_request_thread(); session != nullptr && lane != nullptr) {
    lane->loop_ = loop.get();
    lane->owner_.store(session, std::memory_order_release);
    loop->lane_ = std::move(lane);
  }
  return loop;
}

EventLoop::EventLoop(const asio::any_io_executor& strand, LoopOptions options, Receiver<SessionCommand> commands)
    : strand_(strand),
      options_(std::move(options)),
      commands_(std::move(commands)),
      timer_(strand),
      pump_(ParkingSpot::create(strand)) {
  commands_.set_notify(work_arrived_);
  mosq_ = ::mosquitto_new(options_.client_id.c_str(), /*clean_session=*/true, this);
  if (mosq_ == nullptr) return;
  ::mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  // The library holds back what passes its own limit in an unbounded queue;
  // ours agrees with it, so it never has to.
  ::mosquitto_int_option(mosq_, MOSQ_OPT_SEND_MAXIMUM, kMaxInflight);
  // Without it a request and its reply wait on Nagle's algorithm (~40 ms).
  ::mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
  if (options_.credentials) {
    const std::string password = options_.credentials->password.value_or("");
    ::mosquitto_username_pw_set(mosq_, options_.credentials->username.c_str(), password.c_str());
  }
  const Publication& will = options_.will;
  ::mosquitto_will_set(mosq_, will.topic.c_str(), static_cast<int>(will.payload.size()), will.payload.data(), will.qos,
                       will.retain);
  ::mosquitto_connect_callback_set(mosq_, &EventLoop::on_connect);
  ::mosquitto_disconnect_callback_set(mosq_, &EventLoop::on_disconnect);
  ::mosquitto_message_callback_set(mosq_, &EventLoop::on_message);
  ::mosquitto_publish_callback_set(mosq_, &EventLoop::on_publish);
}

EventLoop::~EventLoop() {
  if (link_state_) link_state_->remove_notify(work_arrived_);
  if (lane_) {
    lane_->owner_.store(nullptr, std::memory_order_release);
    lane_->loop_ = nullptr;
  }
  // The waits end with what they wait on, the socket, the timer and the
  // queue's notification (the receiving end of the queue is the
  // notification's last owner besides this loop); a handler already on its
  // way finds the loop gone.
  socket_.reset();
  closing_.reset();
  if (mosq_ != nullptr) ::mosquitto_destroy(mosq_);
}

Awaitable<LoopEvent> EventLoop::next_event() {
  for (;;) {
    if (!events_.empty() || link_ == Link::Closed) {
      // Between two events the other tasks of this thread run: the
      // dispatcher takes each request out before the next one is handed on.
      if (std::exchange(returned_since_park_, true)) co_await asio::post(strand_, asio::use_awaitable);
      co_return take_event();
    }
    if (link_ == Link::Down) {
      co_await connect();
      continue;
    }
    handle_completed_waits();
    pass_on_queued();
    // Bytes the library may not have read yet are read before any wait.
    if (!events_.empty() || !socket_ || readable_) continue;
    arm();
    returned_since_park_ = false;
    co_await pump_->async_park(asio::use_awaitable);
  }
}

// The oldest event; once the link is closed and none is left, DisconnectSent.
LoopEvent EventLoop::take_event() {
  if (events_.empty()) {
    LoopEvent done;
    done.kind = LoopEvent::Kind::DisconnectSent;
    return done;
  }
  LoopEvent event = std::move(events_.front());
  events_.pop_front();
  return event;
}

// Reads, writes and ticks for what the waits reported since the last turn.
void EventLoop::handle_completed_waits() {
  if (std::exchange(readable_, false) && socket_) read();
  if (std::exchange(writable_, false) && socket_ && ::mosquitto_want_write(mosq_)) {
    const int rc = ::mosquitto_loop_write(mosq_, 1);
    after_call(rc, errno);
  }
  if (std::exchange(ticked_, false)) on_tick();
}

void EventLoop::read() {
  errno = 0;
  const int rc = ::mosquitto_loop_read(mosq_, 1);
  const int err = errno;
  if (rc != MOSQ_ERR_SUCCESS) {
    after_call(rc, err);
    return;
  }
  if (!socket_) return;
  // The library reads only as many packets as it has messages in flight and
  // stops early at EAGAIN; the wait on the socket ends only at new data (the
  // reactor is edge-triggered). So whatever may be left is read next round.
  // An EAGAIN can also come from the acknowledgement the library wrote
  // meanwhile: then only the socket knows.
  if (err != EAGAIN && err != EWOULDBLOCK) {
    readable_ = true;
  } else if (::mosquitto_want_write(mosq_)) {
    int waiting = 0;
    if (::ioctl(socket_->native_handle(), FIONREAD, &waiting) == 0 && waiting > 0) readable_ = true;
  }
}

void EventLoop::arm() {
  if (socket_) {
    if (!read_armed_) start_socket_wait(Wait::wait_read);
    if (!write_armed_ && ::mosquitto_want_write(mosq_)) start_socket_wait(Wait::wait_write);
  }
  const auto at = link_ == Link::Connecting ? std::min(next_tick_, deadline_) : next_tick_;
  if (!timer_armed_ || at != timer_.expiry()) start_timer(at);
  if (!command_armed_ && can_take()) start_command_wait();
}

void EventLoop::start_socket_wait(Wait type) {
  const bool read = type == Wait::wait_read;
  (read ? read_armed_ : write_armed_) = true;
  // Every outcome counts as readiness: the library's next call on the socket
  // finds out what it was.
  socket_->async_wait(type, [weak = weak_from_this(), generation = socket_generation_, read](boost::system::error_code) {
    const auto self = weak.lock();
    if (!self || generation != self->socket_generation_) return;  // the loop or that socket is gone
    (read ? self->read_armed_ : self->write_armed_) = false;
    (read ? self->readable_ : self->writable_) = true;
    self->pump_->resume();
  });
}

void EventLoop::start_timer(Clock::time_point at) {
  timer_.expires_at(at);  // a wait still pending ends as cancelled, and is stale
  timer_armed_ = true;
  timer_.async_wait([weak = weak_from_this(), generation = ++timer_generation_](boost::system::error_code) {
    const auto self = weak.lock();
    if (!self || generation != self->timer_generation_) return;
    self->timer_armed_ = false;
    self->ticked_ = true;
    self->pump_->resume();
  });
}

void EventLoop::start_command_wait() {
  command_armed_ = true;
  auto woken = [weak = weak_from_this()](boost::system::error_code ec) {
    const auto self = weak.lock();
    if (!self) return;
    self->command_armed_ = false;
    if (!ec) self->pump_->resume();  // pass_on_queued() looks at the queue itself
  };
  work_arrived_.async_wait(std::nullopt, asio::bind_executor(strand_, std::move(woken)));
}

bool EventLoop::try_hand_over(SessionCommand& command) {
  if (link_ != Link::Up || held_ || commands_.size() != 0 || !in_flight_.admits(command)) return false;
  give_to_library(command);
  // A broken link is the pump's to report; bytes the library could not
  // write at once wait for the socket.
  if (!events_.empty() || link_ == Link::Closed) {
    pump_->resume_later();
  } else {
    arm();
  }
  return true;
}

Awaitable<void> EventLoop::connect() {
  // Named first: g++ 12 mishandles a capturing lambda temporary in a co_await operand.
  auto lookup = [host = options_.host] { return resolve_host(host); };
  auto resolved = co_await run_blocking(std::move(lookup));
  if (!resolved) {
    fail(resolved.error().message());
    co_return;
  }
  if (*resolved != addresses_) {
    addresses_ = std::move(*resolved);
    next_address_ = 0;
  }
  refresh_log_callback();

  std::string last_error;
  for (std::size_t i = 0; i < addresses_.size(); ++i) {
    const std::size_t index = (next_address_ + i) % addresses_.size();
    errno = 0;
    const int rc = ::mosquitto_connect_async(mosq_, addresses_[index].c_str(), options_.port,
                                             static_cast<int>(options_.keep_alive.count()));
    const int err = errno;
    if (rc != MOSQ_ERR_SUCCESS) {
      last_error = connection_error_text(rc, err);
      continue;
    }
    const int fd = ::fcntl(::mosquitto_socket(mosq_), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
      last_error = io_error_text(errno);
      break;
    }
    next_address_ = index;
    socket_.emplace(strand_, fd);
    link_ = Link::Connecting;
    const auto now = Clock::now();
    deadline_ = now + options_.connect_timeout;
    next_tick_ = now + 1s;
    co_return;
  }
  fail(std::move(last_error));
}

// Whether the pump may take the next command from the queue now.
bool EventLoop::can_take() const { return link_ == Link::Up && (!held_ || in_flight_.admits(*held_)); }

// Moves commands from the queue into the library while the link and the
// in-flight limit allow; with the queue empty, the unsent retained ones, and
// once none is left either, the DISCONNECT go_offline asked for.
void EventLoop::pass_on_queued() {
  while (link_ == Link::Up) {
    if (!held_) {
      auto next = commands_.try_receive();
      if (!next) {
        resend_unsent();
        disconnect_when_asked();
        return;
      }
      held_.emplace(std::move(*next));
    }
    if (!in_flight_.admits(*held_)) return;
    SessionCommand command = std::move(*held_);
    held_.reset();
    give_to_library(command);
  }
}

// With nothing queued ahead, a newer form of the same topic cannot be passed.
// Only as many as the in-flight limit admits are taken from the table at a
// time (what the library holds back past it would be lost at the
// DISCONNECT); the rest stay marked until PUBACKs make room, and each then
// goes in the form it has by that time.
void EventLoop::resend_unsent() {
  if (!retained_) return;
  while (link_ == Link::Up && retained_->has_unsent() && in_flight_.has_room()) {
    for (Publication& publication : retained_->take_unsent(in_flight_.room())) {
      SessionCommand command = std::move(publication);
      give_to_library(command);
      if (link_ != Link::Up) return;  // what is left goes with the next announcement
    }
  }
}

// The session's end, once go_offline has asked for it and the queue and the
// marks are empty: the broker has then been handed the latest form of every
// retained topic, and the offline status, before the DISCONNECT.
void EventLoop::disconnect_when_asked() {
  if (link_ != Link::Up || held_ || !link_state_ || !link_state_->disconnect_asked()) return;
  if (commands_.size() != 0 || (retained_ && retained_->has_unsent())) return;
  link_ = Link::Closing;
  // Calls on_disconnect(0) at once when the packet could be written whole.
  const int rc = ::mosquitto_disconnect(mosq_);
  const int err = errno;
  if (rc != MOSQ_ERR_SUCCESS) after_call(rc, err);
}

// Publications reach this only through publish, which holds them to the
// packet limit, or from the retained table, whose entries the session holds
// to it too: the loop does not check again.
void EventLoop::give_to_library(SessionCommand& command) {
  if (auto* publication = std::get_if<Publication>(&command)) {
    int mid = 0;
    const int rc = ::mosquitto_publish(mosq_, &mid, publication->topic.c_str(),
                                       static_cast<int>(publication->payload.size()), publication->payload.data(),
                                       publication->qos, publication->retain);
    const int err = errno;
    if (refused_command(rc)) {
      warn_dropped(publication->topic, ::mosquitto_strerror(rc));
      return;
    }
    // Also on trouble while writing: the library keeps a QoS 1 message and
    // sends it again after the next CONNACK.
    in_flight_.sent(*publication, mid);
    if (rc != MOSQ_ERR_SUCCESS) after_call(rc, err);
  } else {
    const auto& subscribe = std::get<SubscribeCommand>(command);
    const int rc = ::mosquitto_subscribe(mosq_, nullptr, subscribe.filter.c_str(), subscribe.qos);
    const int err = errno;
    if (refused_command(rc)) {
      LOG_WARN(kMqttClientTarget,
               fmt::format("could not subscribe to {}: {}", subscribe.filter, ::mosquitto_strerror(rc)));
    } else if (rc != MOSQ_ERR_SUCCESS) {
      after_call(rc, err);
    }
  }
}

void EventLoop::on_tick() {
  const auto now = Clock::now();
  if (link_ == Link::Connecting && now >= deadline_) {
    // Ends the TCP connection now; the library closes its descriptor when
    // it next connects.
    ::shutdown(::mosquitto_socket(mosq_), SHUT_RDWR);
    fail("Network timeout");
    return;
  }
  if (now < next_tick_) return;
  next_tick_ = next_tick_after(next_tick_, now, 1s);  // a late tick is not made up
  refresh_log_callback();
  const int rc = ::mosquitto_loop_misc(mosq_);
  after_call(rc, errno);
}

// The library reports a broken connection through on_disconnect; this is
// for the few failures it returns without calling it.
void EventLoop::after_call(int rc, int err) {
  if (rc == MOSQ_ERR_SUCCESS) return;
  if (link_ == Link::Connecting || link_ == Link::Up) {
    fail(connection_error_text(rc, err));
  } else if (link_ == Link::Closing && rc == MOSQ_ERR_NO_CONN) {
    close_link();
  }
}

void EventLoop::fail(std::string text) {
  // An attempt that failed before its CONNACK starts the next one at the
  // broker's next address.
  if (link_ != Link::Up && !addresses_.empty()) next_address_ = (next_address_ + 1) % addresses_.size();
  teardown();
  link_ = Link::Down;
  LoopEvent event;
  event.kind = LoopEvent::Kind::ConnectionError;
  event.text = std::move(text);
  events_.push_back(std::move(event));
}

// Our DISCONNECT is out: the socket stays open for linger, and next_event
// reports DisconnectSent once the events before it are taken.
void EventLoop::close_link() {
  closing_ = std::move(socket_);
  teardown();
  link_ = Link::Closed;
}

void EventLoop::teardown() {
  socket_.reset();
  ++socket_generation_;
  read_armed_ = false;
  write_armed_ = false;
  readable_ = false;
  writable_ = false;
}

Awaitable<void> EventLoop::linger(Clock::duration limit) {
  if (!closing_) co_return;
  auto& socket = *closing_;
  socket.cancel();  // the pump's own waits, stale since the teardown
  ::shutdown(socket.native_handle(), SHUT_WR);
  // The limit ends the reading by cancelling it.
  asio::steady_timer cutoff(strand_, limit);
  cutoff.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    if (ec) return;
    if (const auto self = weak.lock(); self && self->closing_) self->closing_->cancel();
  });
  char sink[512];
  for (;;) {
    const auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    if (ec || n == 0) break;  // the broker closed, the link broke or the limit passed
  }
  closing_.reset();
}

void EventLoop::refresh_log_callback() {
  const bool wanted = logging::max_level_for(logging::kMosquittoTarget) != logging::LevelFilter::Off;
  if (wanted == log_callback_) return;
  // The library formats every line before it hands it over: only ask for
  // them when they can be shown.
  ::mosquitto_log_callback_set(mosq_, wanted ? &EventLoop::on_log : nullptr);
  log_callback_ = wanted;
}

void EventLoop::on_connect(mosquitto*, void* self, int rc) {
  auto& loop = *static_cast<EventLoop*>(self);
  if (loop.link_ != Link::Connecting) return;
  if (rc != 0) {
    // The library follows a refusal with on_disconnect, which finds the link
    // down already: one error per attempt.
    loop.fail(connack_refusal_text(rc));
    return;
  }
  loop.link_ = Link::Up;
  LoopEvent event;
  event.kind = LoopEvent::Kind::Connected;
  loop.events_.push_back(std::move(event));
}

void EventLoop::on_disconnect(mosquitto*, void* self, int rc) {
  const int err = errno;  // before anything else can change it
  auto& loop = *static_cast<EventLoop*>(self);
  switch (loop.link_) {
    case Link::Down:
    case Link::Closed:
      return;
    case Link::Closing:
      loop.close_link();
      return;
    case Link::Connecting:
    case Link::Up:
      loop.fail(connection_error_text(rc == MOSQ_ERR_SUCCESS ? MOSQ_ERR_CONN_LOST : rc, err));
      return;
  }
}

void EventLoop::on_message(mosquitto*, void* self, const mosquitto_message* message) {
  auto& loop = *static_cast<EventLoop*>(self);
  const std::string_view topic = message->topic != nullptr ? message->topic : "";
  const auto payload_bytes = static_cast<std::size_t>(std::max(message->payloadlen, 0));
  const auto bytes = publish_packet_bytes(topic.size(), payload_bytes, static_cast<std::uint8_t>(message->qos));
  if (bytes > kMaxPacketBytes) {
    LOG_WARN(kMqttClientTarget,
             fmt::format("dropping message on {}: its packet of {} bytes is larger than the limit of {} bytes", topic,
                         bytes, kMaxPacketBytes));
    return;
  }
  LoopEvent event;
  event.kind = LoopEvent::Kind::Message;
  event.topic = std::string(topic);
  event.retained = message->retain;
  if (payload_bytes > 0) event.payload.assign(static_cast<const char*>(message->payload), payload_bytes);
  loop.events_.push_back(std::move(event));
}

void EventLoop::on_publish(mosquitto*, void* self, int mid) {
  static_cast<EventLoop*>(self)->in_flight_.acknowledged(mid);
}

void EventLoop::on_log(mosquitto*, void*, int level, const char* line) {
  const std::string_view message = line != nullptr ? line : "";
  switch (level) {
    case MOSQ_LOG_ERR: LOG_ERROR(logging::kMosquittoTarget, message); break;
    case MOSQ_LOG_WARNING: LOG_WARN(logging::kMosquittoTarget, message); break;
    case MOSQ_LOG_NOTICE:
    case MOSQ_LOG_INFO: LOG_INFO(logging::kMosquittoTarget, message); break;
    default: LOG_DEBUG(logging::kMosquittoTarget, message); break;
  }
}

}  // namespace framlet::detail
