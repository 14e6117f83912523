// The session: start_mqtt, the pump task that turns the event loop's events
// into log lines, announcements, link states and requests for the
// dispatcher, the announce task, and the calls everyone else makes: publish,
// publish_waiting, reserve_reply_room and go_offline.
#include <mosquitto.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "logging/log.hpp"
#include "mqtt/client/client.hpp"
#include "mqtt/client/event_loop.hpp"
#include "mqtt/client/log_target.hpp"
#include "mqtt/client/reasons.hpp"

namespace framlet {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using detail::kMqttClientTarget;
constexpr auto kReconnectPause = 1s;
// How long the pump waits, after its DISCONNECT, for the broker to close.
constexpr auto kLingerLimit = 1s;

using detail::warn_dropped;

// Why a publication whose packet would pass kMaxPacketBytes is not sent.
std::string oversize_text(std::size_t packet_bytes) {
  return fmt::format("packet of {} bytes is larger than the limit of {} bytes", packet_bytes, kMaxPacketBytes);
}

// Whether `publication` fits in one packet; a WARN line drops it otherwise.
bool fits_packet(const Publication& publication) {
  const auto bytes = publish_packet_bytes(publication.topic.size(), publication.payload.size(), publication.qos);
  if (bytes <= kMaxPacketBytes) return true;
  warn_dropped(publication.topic, oversize_text(bytes));
  return false;
}

// A topic the library would refuse: empty, too long, with a wildcard or a
// NUL, or not UTF-8. Pure checks; no client is involved.
bool topic_accepted(const std::string& topic) {
  if (topic.empty() || topic.size() > 65'535 || topic.find('\0') != std::string::npos) return false;
  if (::mosquitto_pub_topic_check2(topic.c_str(), topic.size()) != MOSQ_ERR_SUCCESS) return false;
  return ::mosquitto_validate_utf8(topic.c_str(), static_cast<int>(topic.size())) == MOSQ_ERR_SUCCESS;
}

// At most the first 200 bytes of `topic`, cut at a character boundary, with
// "…" when cut: a topic may be 65 KB long, too long for a log line.
std::string shown_topic(std::string_view topic) {
  constexpr std::size_t kShownBytes = 200;
  if (topic.size() <= kShownBytes) return std::string(topic);
  std::size_t end = kShownBytes;
  while (end > 0 && (static_cast<unsigned char>(topic[end]) & 0xC0) == 0x80) --end;
  return std::string(topic.substr(0, end)) + "…";
}

// The announce task of the current connection; a new one, and the end of the
// pump however it comes, cancel the one before without waiting for it.
class AnnounceSlot {
 public:
  AnnounceSlot() = default;
  AnnounceSlot(const AnnounceSlot&) = delete;
  AnnounceSlot& operator=(const AnnounceSlot&) = delete;
  ~AnnounceSlot() { cancel(); }

  void replace(Task task) {
    cancel();
    task_.emplace(std::move(task));
  }
  void cancel() {
    if (task_ && !task_->is_finished()) task_->cancel();
    task_.reset();
  }

 private:
  std::optional<Task> task_;
};

// Whether `publication` fits in one packet, without a word when it does not.
bool fits_quietly(const Publication& publication) {
  return publish_packet_bytes(publication.topic.size(), publication.payload.size(), publication.qos) <= kMaxPacketBytes;
}

Awaitable<void> announce_on_connect(MqttClient client, std::shared_ptr<const ServiceInfo> info) {
  SessionCommand subscribe = SubscribeCommand{std::string(kRequestFilter), 1};
  auto subscribed = co_await client.commands.send(std::move(subscribe));
  if (!subscribed) {
    LOG_WARN(kMqttClientTarget, fmt::format("could not subscribe to {}: {}", kRequestFilter, kRefusalText));
  }

  // The online service status enters the table here and in start_mqtt, not
  // through publish, and a very long client id or a very long camera list
  // can take it past the limit; every other entry passed publish. Once going
  // offline has begun the table keeps the offline status: a connection made
  // during the shutdown must not announce the service online again.
  Publication online = service_status(*info, true);
  if (fits_packet(online)) client.retained->put_online(std::move(online));
  // Marks, not copies: a copy taken now and queued later could land behind
  // a newer form of its topic published meanwhile, and win at the broker.
  // The pump takes each marked entry, in the form it has by then, once
  // everything queued before the marks (the subscription first) has gone.
  client.retained->mark_all_unsent();
}

void hand_on(const Sender<IncomingRequest>& requests, detail::LoopEvent& message) {
  auto topic = parse_request_topic(message.topic);
  if (!topic) {
    LOG_DEBUG(kMqttClientTarget, "ignoring message on " + message.topic);
    return;
  }
  // The broker hands a retained request out again at every subscription, so
  // it would be carried out once more after each reconnection.
  if (message.retained) {
    LOG_WARN(kMqttClientTarget, "dropping retained request on " + message.topic);
    return;
  }
  // A reply must never be lost for a request the service carried out, and
  // one whose topic leaves no room for it could not be sent at all.
  const std::size_t reply_bytes = reply_topic(topic->camera, topic->request_id).size();
  if (publish_packet_bytes(reply_bytes, kReplyReserveBytes, 1) > kMaxPacketBytes) {
    LOG_WARN(kMqttClientTarget,
             fmt::format("dropping request on {}: its reply topic of {} bytes leaves no room for a reply",
                         shown_topic(message.topic), reply_bytes));
    return;
  }
  IncomingRequest request{std::move(topic->camera), std::move(topic->request_id), std::move(message.payload)};
  auto sent = requests.try_send(request);
  if (!sent) {
    LOG_WARN(kMqttClientTarget, fmt::format("dropping request on {}: {}", message.topic, sent.error().message()));
  }
}

// The pump's end, however it comes, is the end of the link for whoever waits
// on it.
class Disconnected {
 public:
  explicit Disconnected(std::shared_ptr<LinkState> link) : link_(std::move(link)) {}
  Disconnected(const Disconnected&) = delete;
  Disconnected& operator=(const Disconnected&) = delete;
  ~Disconnected() { link_->set_connected(false); }

 private:
  std::shared_ptr<LinkState> link_;
};

Awaitable<void> mqtt_pump(asio::any_io_executor ex, detail::LoopOptions options, Receiver<SessionCommand> commands,
                          MqttClient client, std::shared_ptr<const ServiceInfo> info,
                          Sender<IncomingRequest> requests) {
  const Disconnected at_end(client.link);
  const auto strand = co_await asio::this_coro::executor;
  auto created = detail::EventLoop::create(strand, std::move(options), std::move(commands), client.lane,
                                           client.retained, client.link);
  if (!created) {
    LOG_ERROR(kMqttClientTarget, created.error().message());
    co_return;
  }
  const std::shared_ptr<detail::EventLoop> owned = std::move(*created);
  detail::EventLoop& loop = *owned;
  AnnounceSlot announce;
  asio::steady_timer pause(strand);
  for (;;) {
    detail::LoopEvent event = co_await loop.next_event();
    switch (event.kind) {
      case detail::LoopEvent::Kind::Connected:
        LOG_INFO(kMqttClientTarget, "connected to MQTT broker");
        client.link->set_connected(true);
        announce.replace(Task::spawn(ex, "mqtt announce", announce_on_connect(client, info)));
        break;
      case detail::LoopEvent::Kind::Message:
        hand_on(requests, event);
        break;
      case detail::LoopEvent::Kind::DisconnectSent:
        client.link->set_connected(false);
        announce.cancel();
        co_await loop.linger(kLingerLimit);
        LOG_DEBUG(kMqttClientTarget, "MQTT pump stopped");
        co_return;
      case detail::LoopEvent::Kind::ConnectionError:
        client.link->set_connected(false);
        LOG_WARN(kMqttClientTarget, "MQTT connection error: " + event.text);
        // The library is not driven meanwhile: nothing is read or sent.
        pause.expires_after(kReconnectPause);
        co_await pause.async_wait(asio::use_awaitable);
        break;
    }
  }
}

}  // namespace

StartedMqtt start_mqtt(const asio::any_io_executor& ex, BrokerAddress broker, std::string client_id,
                       std::optional<Credentials> credentials, std::shared_ptr<const ServiceInfo> info,
                       Sender<IncomingRequest> requests) {
  auto [tx, rx] = make_channel<SessionCommand>(kSessionQueueCapacity);
  auto table = std::make_shared<RetainedTable>();
  // An online status past the packet limit stays out of the table (the pump
  // sends its marked entries unchecked); each announcement says why.
  if (Publication online = service_status(*info, true); fits_quietly(online)) table->put_online(std::move(online));
  MqttClient client{std::move(tx), std::move(table), std::make_shared<detail::RequestThreadLane>()};
  client.link->await_first_connection_until(std::chrono::steady_clock::now() + kFirstConnectionWait);

  detail::LoopOptions options;
  options.host = std::move(broker.host);
  options.port = broker.port;
  options.client_id = std::move(client_id);
  options.credentials = std::move(credentials);
  options.will = service_status_publication(kServiceStatusTopic, last_will_status(*info));

  Task pump = Task::spawn(ex, "mqtt pump",
                          mqtt_pump(ex, std::move(options), std::move(rx), client, std::move(info), std::move(requests)));
  return StartedMqtt{std::move(client), std::move(pump)};
}

namespace {

// Whether `publication` may go at all: within the packet limit and on a topic
// the library takes; a retained one is then kept in the table. Dropped with a
// WARN line otherwise.
bool admit(const MqttClient& client, const Publication& publication) {
  // The one check of the packet limit on the way out: the event loop takes
  // only what passed it (announce_on_connect and start_mqtt check the
  // service status).
  if (!fits_packet(publication)) return false;
  if (!topic_accepted(publication.topic)) {
    warn_dropped(publication.topic, kRefusalText);
    return false;
  }
  if (publication.retain) client.retained->put(publication);
  return true;
}

// The WARN line of a publication the queue refused; a retained one that found
// it full is marked, to go again in its latest form.
void refused(const MqttClient& client, const SessionCommand& command, const ChannelError& error) {
  const Publication& publication = std::get<Publication>(command);
  warn_dropped(publication.topic, kRefusalText);
  if (publication.retain && error.kind() == ChannelError::Kind::Full) client.retained->mark_unsent(publication.topic);
}

// publish, in the room held for it when there is one.
void publish_in(const MqttClient& client, Publication publication, ReplyRoom* room) {
  if (!admit(client, publication)) return;
  SessionCommand command = std::move(publication);
  // On the pump's own thread the loop takes it at once, when nothing queued
  // would have to be passed.
  if (client.lane && client.lane->try_hand_over(command)) return;
  const auto queued = room != nullptr ? room->send(command) : client.commands.try_send(command);
  if (!queued) refused(client, command, queued.error());
}

// A notification of its own, given a wake-up by every place that comes free
// in the queue and by every change of the link (its limits included), for as
// long as one publication waits: Notify wakes one waiter, and the waits of
// several tasks must not take each other's wake-ups.
class RoomOrLinkWatch {
 public:
  explicit RoomOrLinkWatch(const MqttClient& client) : commands_(client.commands), link_(client.link) {
    commands_.add_room_notify(notify_);
    link_->add_notify(notify_);
  }
  RoomOrLinkWatch(const RoomOrLinkWatch&) = delete;
  RoomOrLinkWatch& operator=(const RoomOrLinkWatch&) = delete;
  ~RoomOrLinkWatch() {
    commands_.remove_room_notify(notify_);
    link_->remove_notify(notify_);
  }

  // True when woken, false at `deadline`.
  Awaitable<bool> wait_until(std::chrono::steady_clock::time_point deadline) const {
    return notify_.wait_until(deadline);
  }

 private:
  const Sender<SessionCommand>& commands_;
  std::shared_ptr<LinkState> link_;
  Notify notify_;
};

}  // namespace

void publish(const MqttClient& client, Publication publication) { publish_in(client, std::move(publication), nullptr); }

void publish(const MqttClient& client, Publication publication, ReplyRoom room) {
  publish_in(client, std::move(publication), &room);
}

namespace {

// Until when a publication that found the queue full may wait, as things
// stand: a connected session's broker takes what is queued, and the first
// connection is worth waiting for; nullopt when waiting is not worth it.
std::optional<std::chrono::steady_clock::time_point> wait_limit(LinkState& link) {
  std::optional<std::chrono::steady_clock::time_point> until;
  if (link.connected()) {
    until = link.no_room_since(std::chrono::steady_clock::now()) + kConnectedWaitLimit;
  } else {
    until = link.first_connection_due();
  }
  if (until) until = std::min(*until, link.waits_end());
  return until;
}

}  // namespace

Awaitable<void> publish_waiting(const MqttClient& client, Publication publication) {
  if (!admit(client, publication)) co_return;
  SessionCommand command = std::move(publication);
  std::optional<RoomOrLinkWatch> watch;
  for (;;) {
    const bool handed = client.lane && client.lane->try_hand_over(command);
    const auto queued = handed ? std::expected<void, ChannelError>{}
                               : client.commands.try_send(command, client.publisher_places);
    if (queued) {
      client.link->found_room();
      co_return;
    }
    // Only a full queue (or a full share of it) is worth waiting for, and
    // only while wait_limit says so. Anything else, a link that dropped
    // during the wait included, ends as publish ends.
    const auto until = wait_limit(*client.link);
    if (queued.error().kind() != ChannelError::Kind::Full || !until ||
        std::chrono::steady_clock::now() >= *until) {
      refused(client, command, queued.error());
      co_return;
    }
    // Watched from the first wait on; a place freed or a link changed before
    // the watch began is caught by the next try.
    if (!watch) {
      watch.emplace(client);
      continue;
    }
    co_await watch->wait_until(*until);
  }
}

Awaitable<std::optional<ReplyRoom>> reserve_reply_room(const MqttClient& client) {
  for (bool watching = false;;) {
    auto room = client.commands.try_reserve(0, client.publisher_places);
    if (room) co_return std::optional<ReplyRoom>(std::move(*room));
    if (room.error().kind() == ChannelError::Kind::Closed) co_return std::nullopt;
    if (!watching) {
      // Added on the first wait only; a place freed meanwhile is caught by the
      // second try.
      client.commands.add_room_notify(client.room);
      watching = true;
      continue;
    }
    co_await client.room.wait();
  }
}

void go_offline(const MqttClient& client, const ServiceInfo& info) {
  // Before the offline status enters the table, so an announcement cannot
  // put the online one back after it.
  client.retained->end_online();
  publish(client, service_status(info, false));
  // A flag, not a command in the queue: a full queue cannot refuse it, and
  // the event loop acts on it only once the queue and the marks are empty,
  // where a queued DISCONNECT would go ahead of the marked statuses.
  client.link->ask_disconnect();
}

}  // namespace framlet
