#include "mqtt/client/event_loop.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <utility>
#include <variant>

#include <sys/ioctl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "logging/log.hpp"
#include "runtime/blocking.hpp"
#include "text/text.hpp"

namespace framlet::mqtt {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr std::string_view kTarget = "framlet::mqtt::client";

// Return codes of a publish or subscribe that refused the request itself,
// as opposed to trouble on the connection while writing it.
bool refused_request(int rc) {
  switch (rc) {
    case MOSQ_ERR_INVAL:
    case MOSQ_ERR_NOMEM:
    case MOSQ_ERR_PAYLOAD_SIZE:
    case MOSQ_ERR_MALFORMED_UTF8:
    case MOSQ_ERR_OVERSIZE_PACKET:
    case MOSQ_ERR_NOT_SUPPORTED:
    case MOSQ_ERR_QOS_NOT_SUPPORTED:
      return true;
    default:
      return false;
  }
}

// The description of a failed connection for a library return code; `err` is
// the errno captured right after the call that failed.
std::string describe(int rc, int err) {
  switch (rc) {
    case MOSQ_ERR_ERRNO:
      return "I/O: " + text::os_error_text(err);
    case MOSQ_ERR_CONN_LOST:
      return "I/O: connection closed by peer";
    case MOSQ_ERR_KEEPALIVE:
    case MOSQ_ERR_TIMEOUT:
      return "Network timeout";
    case MOSQ_ERR_EAI:
      return std::string("I/O: failed to lookup address information: ") + ::gai_strerror(err);
    case MOSQ_ERR_NO_CONN:
      return "I/O: not connected";
    default:
      return std::string("Mqtt state: ") + ::mosquitto_strerror(rc);
  }
}

// MQTT 3.1.1 CONNACK return codes.
std::string describe_connack(int rc) {
  std::string_view name;
  switch (rc) {
    case 1: name = "UnacceptableProtocolVersion"; break;
    case 2: name = "IdentifierRejected"; break;
    case 3: name = "ServerUnavailable"; break;
    case 4: name = "BadUserNamePassword"; break;
    case 5: name = "NotAuthorized"; break;
    default: return fmt::format("Mqtt state: invalid CONNACK return code {}", rc);
  }
  return fmt::format("Connection refused, return code: `{}`", name);
}

// The numeric addresses of `host` (runs on the blocking pool).
std::expected<std::vector<std::string>, std::string> resolve(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc == EAI_SYSTEM) return std::unexpected("I/O: " + text::os_error_text(errno));
  if (rc != 0) return std::unexpected(describe(MOSQ_ERR_EAI, rc));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, &::freeaddrinfo);
  std::vector<std::string> out;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    char buf[INET6_ADDRSTRLEN] = "";
    const void* addr = nullptr;
    if (ai->ai_family == AF_INET) addr = &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr;
    else if (ai->ai_family == AF_INET6) addr = &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr;
    if (addr == nullptr || ::inet_ntop(ai->ai_family, addr, buf, sizeof buf) == nullptr) continue;
    if (std::find(out.begin(), out.end(), buf) == out.end()) out.emplace_back(buf);
  }
  if (out.empty()) return std::unexpected(std::string("I/O: failed to lookup address information: no address"));
  return out;
}

bool counts_in_flight(const MqttRequest& request) {
  const auto* publication = std::get_if<Publication>(&request);
  return publication != nullptr && publication->qos > 0;
}

}  // namespace

void warn_dropped(std::string_view topic, std::string_view why) {
  LOG_WARN(kTarget, fmt::format("dropped publication on {} (MQTT queue full or closed): {}", topic, why));
}

std::string oversize_text(std::size_t packet_bytes) {
  return fmt::format("packet of {} bytes is larger than the limit of {} bytes", packet_bytes, kMaxPacketBytes);
}

bool RequestThreadLane::try_hand_over(MqttRequest& request) const {
  const Runtime* here = Runtime::current_request_thread();
  if (here == nullptr || owner_.load(std::memory_order_acquire) != here || loop_ == nullptr) return false;
  return loop_->try_hand_over(request);
}

std::expected<std::shared_ptr<EventLoop>, std::string> EventLoop::create(const asio::any_io_executor& strand,
                                                                       LoopOptions options,
                                                                       Receiver<MqttRequest> requests,
                                                                       std::shared_ptr<RequestThreadLane> lane,
                                                                       std::shared_ptr<RetainedTable> retained) {
  static std::once_flag init;
  std::call_once(init, [] { ::mosquitto_lib_init(); });
  std::shared_ptr<EventLoop> loop(new EventLoop(strand, std::move(options), std::move(requests)));
  if (loop->mosq_ == nullptr) return std::unexpected("cannot create the MQTT client: " + text::os_error_text(errno));
  if (retained) {
    retained->set_notify(loop->request_arrived_);
    loop->retained_ = std::move(retained);
  }
  if (const Runtime* session = Runtime::current_request_thread(); session != nullptr && lane != nullptr) {
    lane->loop_ = loop.get();
    lane->owner_.store(session, std::memory_order_release);
    loop->lane_ = std::move(lane);
  }
  return loop;
}

EventLoop::EventLoop(const asio::any_io_executor& strand, LoopOptions options, Receiver<MqttRequest> requests)
    : strand_(strand), options_(std::move(options)), requests_(std::move(requests)), timer_(strand) {
  requests_.set_notify(request_arrived_);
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

template <class Token>
auto EventLoop::async_park(Token&& token) {
  return asio::async_initiate<Token, void(boost::system::error_code)>(
      [this](auto handler) {
        if (!enrolled_) {
          // The context's end destroys the parked pump, whose frame owns this loop.
          detail::enrol(strand_, std::weak_ptr<detail::Parking>(shared_from_this()));
          enrolled_ = true;
        }
        Parked parked(std::move(handler));
        if (auto slot = parked.get_cancellation_slot(); slot.is_connected()) {
          slot.assign([weak = weak_from_this()](asio::cancellation_type type) {
            if (type == asio::cancellation_type::none) return;
            // Not from inside the signal's emit: the resumed pump may end
            // and take the slot's handler with it.
            if (const auto self = weak.lock()) {
              asio::post(self->strand_, [weak] {
                if (const auto loop = weak.lock()) loop->resume(asio::error::operation_aborted);
              });
            }
          });
        }
        parked_.emplace(std::move(parked));
      },
      token);
}

Awaitable<LoopEvent> EventLoop::next_event() {
  for (;;) {
    if (!events_.empty()) {
      // Between two events the other tasks of this thread run: the
      // dispatcher takes each request out before the next one is handed on.
      if (std::exchange(returned_since_park_, true)) co_await asio::post(strand_, asio::use_awaitable);
      LoopEvent event = std::move(events_.front());
      events_.pop_front();
      co_return event;
    }
    if (link_ == Link::Down) {
      co_await connect();
      continue;
    }
    if (link_ == Link::Closed) {
      LoopEvent done;
      done.kind = LoopEvent::Kind::DisconnectSent;
      co_return done;
    }
    serve();
    feed();
    // Bytes the library may not have read yet are read before any wait.
    if (!events_.empty() || !socket_ || readable_) continue;
    arm();
    returned_since_park_ = false;
    co_await async_park(asio::use_awaitable);
  }
}

// What the waits reported since the last turn.
void EventLoop::serve() {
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
  if (!timer_armed_ || at != timer_at_) start_timer(at);
  if (!request_armed_ && can_take()) start_request_wait();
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
    self->resume({});
  });
}

void EventLoop::start_timer(Clock::time_point at) {
  timer_.expires_at(at);  // a wait still pending ends as cancelled, and is stale
  timer_at_ = at;
  timer_armed_ = true;
  timer_.async_wait([weak = weak_from_this(), generation = ++timer_generation_](boost::system::error_code) {
    const auto self = weak.lock();
    if (!self || generation != self->timer_generation_) return;
    self->timer_armed_ = false;
    self->ticked_ = true;
    self->resume({});
  });
}

void EventLoop::start_request_wait() {
  request_armed_ = true;
  auto woken = [weak = weak_from_this()](boost::system::error_code ec) {
    const auto self = weak.lock();
    if (!self) return;
    self->request_armed_ = false;
    if (!ec) self->resume({});  // feed() looks at the queue itself
  };
  request_arrived_.async_wait(std::nullopt, asio::bind_executor(strand_, std::move(woken)));
}

// On the loop's strand. The pump runs from here to its next wait, so the
// loop may be gone when this returns, unless the caller holds it.
void EventLoop::resume(boost::system::error_code ec) {
  if (!parked_) return;
  Parked handler(std::move(*parked_));
  parked_.reset();
  handler.get_cancellation_slot().clear();
  std::move(handler)(ec);
}

void EventLoop::resume_later() {
  asio::post(strand_, [weak = weak_from_this()] {
    if (const auto self = weak.lock()) self->resume({});
  });
}

void EventLoop::abandon(asio::execution_context& ctx) {
  if (!parked_ || !detail::belongs_to(strand_, ctx)) return;
  std::optional<Parked> dropped;
  dropped.emplace(std::move(*parked_));
  parked_.reset();
  dropped->get_cancellation_slot().clear();
}

bool EventLoop::try_hand_over(MqttRequest& request) {
  if (link_ != Link::Up || held_ || requests_.size() != 0) return false;
  if (counts_in_flight(request) && inflight_ >= kMaxInflight) return false;
  apply(request);
  // A broken link is the pump's to report; bytes the library could not
  // write at once wait for the socket.
  if (!events_.empty()) {
    resume_later();
  } else {
    arm();
  }
  return true;
}

Awaitable<void> EventLoop::connect() {
  // Named first: g++ 12 mishandles a capturing lambda temporary in a co_await operand.
  auto lookup = [host = options_.host] { return resolve(host); };
  auto resolved = co_await run_blocking(std::move(lookup));
  if (!resolved) {
    fail(std::move(resolved.error()));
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
      last_error = describe(rc, err);
      continue;
    }
    const int fd = ::fcntl(::mosquitto_socket(mosq_), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
      last_error = "I/O: " + text::os_error_text(errno);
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

bool EventLoop::can_take() const {
  if (link_ != Link::Up) return false;
  return !held_ || !counts_in_flight(*held_) || inflight_ < kMaxInflight;
}

void EventLoop::feed() {
  while (link_ == Link::Up) {
    if (!held_) {
      auto next = requests_.try_receive();
      if (!next) {
        resend_unsent();
        return;
      }
      held_.emplace(std::move(*next));
    }
    if (counts_in_flight(*held_) && inflight_ >= kMaxInflight) return;
    MqttRequest request = std::move(*held_);
    held_.reset();
    apply(request);
  }
}

// With nothing queued ahead, a newer form of the same topic cannot be passed.
void EventLoop::resend_unsent() {
  if (!retained_ || !retained_->has_unsent() || inflight_ >= kMaxInflight) return;
  for (Publication& publication : retained_->take_unsent()) {
    MqttRequest request = std::move(publication);
    apply(request);
    if (link_ != Link::Up) return;  // what is left goes with the next announcement
  }
}

void EventLoop::apply(MqttRequest& request) {
  if (auto* publication = std::get_if<Publication>(&request)) {
    const auto bytes = publish_packet_bytes(publication->topic.size(), publication->payload.size(), publication->qos);
    if (bytes > kMaxPacketBytes) {
      warn_dropped(publication->topic, oversize_text(bytes));
      return;
    }
    int mid = 0;
    const int rc = ::mosquitto_publish(mosq_, &mid, publication->topic.c_str(),
                                       static_cast<int>(publication->payload.size()), publication->payload.data(),
                                       publication->qos, publication->retain);
    const int err = errno;
    if (refused_request(rc)) {
      warn_dropped(publication->topic, ::mosquitto_strerror(rc));
      return;
    }
    // Also on trouble while writing: the library keeps a QoS 1 message and
    // sends it again after the next CONNACK.
    if (publication->qos > 0 && awaiting_ack_.insert(mid).second) ++inflight_;
    if (rc != MOSQ_ERR_SUCCESS) after_call(rc, err);
  } else if (auto* subscribe = std::get_if<SubscribeRequest>(&request)) {
    const int rc = ::mosquitto_subscribe(mosq_, nullptr, subscribe->filter.c_str(), subscribe->qos);
    const int err = errno;
    if (refused_request(rc)) {
      LOG_WARN(kTarget, fmt::format("could not subscribe to {}: {}", subscribe->filter, ::mosquitto_strerror(rc)));
    } else if (rc != MOSQ_ERR_SUCCESS) {
      after_call(rc, err);
    }
  } else {
    link_ = Link::Closing;
    // Calls on_disconnect(0) at once when the packet could be written whole.
    const int rc = ::mosquitto_disconnect(mosq_);
    const int err = errno;
    if (rc != MOSQ_ERR_SUCCESS) after_call(rc, err);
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
  // The next whole second after now: a late tick is not made up.
  const auto late = now - next_tick_;
  next_tick_ += (late / 1s + 1) * 1s;
  refresh_log_callback();
  const int rc = ::mosquitto_loop_misc(mosq_);
  after_call(rc, errno);
}

// The library reports a broken connection through on_disconnect; this is
// for the few failures it returns without calling it.
void EventLoop::after_call(int rc, int err) {
  if (rc == MOSQ_ERR_SUCCESS) return;
  if (link_ == Link::Connecting || link_ == Link::Up) {
    fail(describe(rc, err));
  } else if (link_ == Link::Closing && rc == MOSQ_ERR_NO_CONN) {
    closing_ = std::move(socket_);
    teardown();
    link_ = Link::Closed;
    LoopEvent done;
    done.kind = LoopEvent::Kind::DisconnectSent;
    events_.push_back(std::move(done));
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
    loop.fail(describe_connack(rc));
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
    case Link::Closing: {
      loop.closing_ = std::move(loop.socket_);
      loop.teardown();
      loop.link_ = Link::Closed;
      LoopEvent done;
      done.kind = LoopEvent::Kind::DisconnectSent;
      loop.events_.push_back(std::move(done));
      return;
    }
    case Link::Connecting:
    case Link::Up:
      loop.fail(rc == MOSQ_ERR_SUCCESS ? describe(MOSQ_ERR_CONN_LOST, err) : describe(rc, err));
      return;
  }
}

void EventLoop::on_message(mosquitto*, void* self, const mosquitto_message* message) {
  auto& loop = *static_cast<EventLoop*>(self);
  const std::string_view topic = message->topic != nullptr ? message->topic : "";
  const auto payload_bytes = static_cast<std::size_t>(std::max(message->payloadlen, 0));
  const auto bytes = publish_packet_bytes(topic.size(), payload_bytes, static_cast<std::uint8_t>(message->qos));
  if (bytes > kMaxPacketBytes) {
    LOG_WARN(kTarget, fmt::format("dropping message on {}: its packet of {} bytes is larger than the limit of {} bytes",
                                  topic, bytes, kMaxPacketBytes));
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
  auto& loop = *static_cast<EventLoop*>(self);
  if (loop.awaiting_ack_.erase(mid) > 0) --loop.inflight_;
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

}  // namespace framlet::mqtt
