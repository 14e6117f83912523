#pragma once
// The service's one MQTT session, on libmosquitto driven from the runtime.
//
// start_mqtt starts the pump: one task, on the runtime's request thread, that
// owns the event loop (event_loop.hpp) and through it the library's client.
// The pump turns the loop's events into log lines, link states, the announce
// task and incoming requests for the dispatcher; the loop itself connects
// (resolving the broker's name on the blocking pool at every attempt), reads
// and writes, and hands queued commands to the library. The library's own
// thread is never started, and its client is only ever used on that one
// thread: by the loop inside the pump's turns, and, through the pump's lane,
// by the other tasks of the same thread when they publish (the one place
// where a task reaches into another task's state; event_loop.hpp says why).
// Everyone holds an MqttClient: the sending end of the pump's command queue
// (kSessionQueueCapacity commands), the table of retained publications, the
// link state and the lane. publish and go_offline never wait, so a slow or
// absent broker never holds up their callers; what does not fit is dropped
// with a WARN line. publish_waiting, the publisher's, waits for a place
// instead while the session is connected: the broker then takes what is
// queued, so places come free, and no event is lost to a burst. It waits at
// most kConnectedWaitLimit for one publication, since a broker that keeps
// the link up but takes nothing would hold the publisher, and behind it the
// sweeper, for ever. Before the first connection it waits too, at most
// kFirstConnectionWait from the session's start, so that what the start-up
// does (the first sweep's events) reaches a broker that comes up a little
// after the service; once disconnected after that, and as soon as the link
// drops, it does what publish does. At shutdown every such wait ends by the
// time close of the MQTT side gives it (LinkState::end_waits_by). A
// publication made on the request thread itself goes to the library at once
// when the queue is empty, the link is up and the in-flight limit admits it,
// without a turn through the queue.
//
// A reply must never be lost for a request the service carried out, so its
// room in the queue is taken before the request is: reserve_reply_room waits
// for it (the dispatcher does, before it takes a request), and the reply's
// publish fills it. The queue is shared out by kind: the publisher's
// publications (publish_waiting) hold at most kPublisherRoom places
// (publisher_places), and a reply room is given only while the places the
// publisher may still take stay free, so a flood of events never makes a
// reply wait and replies never starve the events. A retained publication
// that found the queue full is marked in the table and sent again, in its
// latest form, by the event loop as soon as everything queued before it has
// gone out.
//
// After every accepted connection an announce task queues the subscription
// to the request topics, then puts the online status in the table and marks
// every entry: the event loop sends each in the form it has once nothing
// queued is ahead, so a status published meanwhile is never overtaken by an
// older copy of itself. Going offline is final: once go_offline has begun,
// the table refuses the online status, so a connection made during the
// shutdown announces the offline one. go_offline's DISCONNECT is no command
// in the queue but a flag of the link state, which the event loop acts on
// once everything queued and every marked entry has gone to the library, so
// the broker is left with the latest of each and the offline status.
//
// Incoming requests go to the dispatcher's channel (kIncomingRequestCapacity)
// without waiting; one that finds it full is dropped with a WARN line, and so
// is one the broker flags as retained, since the broker would hand it out
// again at every subscription, and one whose reply topic leaves no room in a
// packet for kReplyReserveBytes of reply, since its reply could never be
// sent. Packets are held to kMaxPacketBytes (66,560 bytes) each way, checked
// here, since MQTT 3.1.1 gives the library no limit of its own: an outgoing
// one where it enters the session, an incoming one as the library hands it
// over.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "mqtt/client/broker.hpp"
#include "mqtt/wire/service_status.hpp"
#include "mqtt/wire/wire.hpp"
#include "runtime/channel.hpp"
#include "runtime/notify.hpp"
#include "runtime/task.hpp"

namespace framlet {

namespace detail {
class RequestThreadLane;
}  // namespace detail

// Commands (publications, the subscription) that may wait in the queue
// towards the pump.
inline constexpr std::size_t kSessionQueueCapacity = 64;
// Incoming requests that may wait for the dispatcher: the capacity of the
// channel whose sending end start_mqtt is given.
inline constexpr std::size_t kIncomingRequestCapacity = 64;
// QoS 1 publications that may await their PUBACK at once.
inline constexpr int kMaxInflight = 100;
// Places of the queue that replies never take, and the most the publisher's
// events and statuses hold: they find them free while the broker takes what
// is queued.
inline constexpr std::size_t kPublisherRoom = 16;
// The longest publish_waiting waits for one place while connected: twice the
// keep-alive, so a broker that answers pings but takes no publication for
// that long costs the publication (a status is marked and goes again), not
// the publisher.
inline constexpr std::chrono::seconds kConnectedWaitLimit{60};
// How long after the session's start publish_waiting waits for the first
// connection: a broker started with the service (the same boot) is up well
// within it, and the start-up's events are not lost to the few seconds it
// takes; past it, an absent broker holds nothing up.
inline constexpr std::chrono::seconds kFirstConnectionWait{60};
// Why a command did not enter the session: the reason in the WARN line of a
// publication a full or closed queue refused or whose topic the library
// would refuse, and of a subscription that could not be queued.
inline constexpr std::string_view kRefusalText = "Failed to send mqtt requests to eventloop";

// The optional login; a missing password is sent as an empty one.
struct Credentials {
  std::string username;
  std::optional<std::string> password;
};

// One request taken from a request topic, for the dispatcher.
struct IncomingRequest {
  std::string camera;
  std::string request_id;
  std::string payload;  // the PUBLISH payload, unchanged
  bool operator==(const IncomingRequest&) const = default;
};

// What the queue towards the pump carries, handed to the library in queue
// order: publications and the announcement's subscription. The DISCONNECT is
// no command: go_offline asks for it through LinkState, and the event loop
// sends it itself once nothing queued or marked is left.
struct SubscribeCommand {
  std::string filter;
  std::uint8_t qos = 1;
};
using SessionCommand = std::variant<Publication, SubscribeCommand>;

// The retained publications by topic, in byte order of the topic. Thread-safe;
// the lock is held for one insert or one copy, never while waiting.
class RetainedTable {
 public:
  // Adds `publication` under its topic, replacing an earlier one.
  void put(Publication publication);
  // put for the service's online status: refused (false) once end_online
  // has been called.
  bool put_online(Publication online);
  // From now on put_online is refused: go_offline's, before it puts the
  // offline status, so whatever connects meanwhile announces that one.
  void end_online();

  // Marks the entry of `topic` as not queued, and wakes the notification of
  // set_notify: the event loop sends it again, in whatever form it then has.
  void mark_unsent(const std::string& topic);
  // Marks every entry, as mark_unsent does: the announcement of a new
  // connection, which sends the whole table in its latest form.
  void mark_all_unsent();
  // Whether an entry is marked; cheap, for the event loop's every turn.
  bool has_unsent() const { return unsent_any_.load(std::memory_order_acquire); }
  // Copies of at most `limit` marked entries in their latest form, in topic
  // order; their marks are cleared, those of the rest stay.
  std::vector<Publication> take_unsent(std::size_t limit = SIZE_MAX);
  // The event loop's wake-up, given one notification by every mark_unsent
  // and mark_all_unsent.
  void set_notify(Notify notify);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Publication> entries_;
  std::set<std::string> unsent_;
  std::atomic<bool> unsent_any_{false};
  std::optional<Notify> notify_;
  bool online_ended_ = false;
};

// What the others know of the link, and the one thing they ask of it. The
// pump says whether the session is connected: set when the broker accepts a
// connection, cleared when the link drops and when the pump ends. go_offline
// asks for the end of the session, which the event loop carries out once
// nothing queued and nothing marked in the table is left to hand to the
// library.
// It also holds the two limits of publish_waiting that do not come from the
// link itself: the wait for the first connection and the shutdown's end of
// every wait. Thread-safe; every change gives each notification added one
// wake-up.
class LinkState {
 public:
  using Clock = std::chrono::steady_clock;

  // Whether the broker accepted the connection and the link has not dropped
  // since, as the pump last saw it.
  bool connected() const { return connected_.load(std::memory_order_acquire); }
  // The pump's, at every accepted connection, every failure and at its end.
  void set_connected(bool connected);
  // Whether the session's DISCONNECT is asked for.
  bool disconnect_asked() const { return disconnect_asked_.load(std::memory_order_acquire); }
  // Asks for the DISCONNECT; never refused, whatever the queue holds.
  void ask_disconnect();
  // start_mqtt's: until the first accepted connection, and `by` at the
  // latest, a publication that finds the queue full waits for it.
  void await_first_connection_until(Clock::time_point by);
  // That limit while no connection has been accepted yet; nullopt once one
  // has, or when none was set.
  std::optional<Clock::time_point> first_connection_due() const;
  // Every wait of publish_waiting ends by `by` (the shutdown's).
  void end_waits_by(Clock::time_point by);
  // publish_waiting's: when the publications began to find no room, kept
  // until one finds room again or the link changes (`now` when none waited),
  // so that a broker that takes nothing costs one wait limit in all, not one
  // per publication.
  Clock::time_point no_room_since(Clock::time_point now);
  // One found room: the next that finds none begins a new wait.
  void found_room();
  // The end of every wait; the far future until end_waits_by.
  Clock::time_point waits_end() const;
  // From now on every change gives `notify` one wake-up; adding a copy of one
  // already added changes nothing.
  void add_notify(Notify notify);
  // `notify` (or a copy of it) hears of changes no more.
  void remove_notify(const Notify& notify);

 private:
  void wake() const;

  std::atomic<bool> connected_{false};
  std::atomic<bool> disconnect_asked_{false};
  std::atomic<bool> ever_connected_{false};
  std::atomic<Clock::rep> first_connection_by_{Clock::time_point::min().time_since_epoch().count()};
  std::atomic<Clock::rep> waits_end_{Clock::time_point::max().time_since_epoch().count()};
  std::atomic<Clock::rep> no_room_since_{kNoStall};
  static constexpr Clock::rep kNoStall = Clock::time_point::min().time_since_epoch().count();
  mutable std::mutex mutex_;
  std::vector<Notify> notifies_;
};

// The session handle. Copies are cheap and share the queue, the table and
// the link state.
struct MqttClient {
  Sender<SessionCommand> commands;
  std::shared_ptr<RetainedTable> retained;
  // The way into the pump's event loop without the queue; none for a client
  // without a pump.
  std::shared_ptr<detail::RequestThreadLane> lane = nullptr;
  // Woken whenever a place of the queue comes free, for reserve_reply_room.
  Notify room{};
  // Never connected for a client without a pump.
  std::shared_ptr<LinkState> link = std::make_shared<LinkState>();
  // The places of the queue publish_waiting's publications hold at most.
  ChannelShare publisher_places{kPublisherRoom};
};

// One place of the queue, held for a reply from before its request is
// carried out until the reply is published (or the holder gives up).
using ReplyRoom = Permit<SessionCommand>;

struct StartedMqtt {
  MqttClient client;
  // Ends once the session's own DISCONNECT has gone out and the broker has
  // closed (a second at most), or at once when the library cannot make a
  // client.
  Task pump;
};

// Starts the pump on `ex` (the runtime's request executor) and returns at
// once: the session connects in the background, and after every failure the
// pump pauses a second before the event loop makes the next attempt
// (EventLoop::connect, which resolves the name again). The table starts with the online service status (unless
// it would not fit in a packet: the announcements log why), and
// publish_waiting waits up to kFirstConnectionWait for the first
// connection. Incoming requests go to `requests`, which the pump drops when
// it ends. Never fails: an unusable broker shows only in the pump's log
// lines.
StartedMqtt start_mqtt(const boost::asio::any_io_executor& ex, BrokerAddress broker, std::string client_id,
                       std::optional<Credentials> credentials, std::shared_ptr<const ServiceInfo> info,
                       Sender<IncomingRequest> requests);

// Queues `publication` without waiting; a retained one is first kept in the
// table. On the pump's request thread, with the queue empty and the link up
// and within the in-flight limit, it goes to the library at once instead. A
// full or closed queue, a topic the library refuses or a packet above
// kMaxPacketBytes drops it with a WARN line (an oversized one is not kept; a
// retained one that found the queue full is marked unsent in the table).
void publish(const MqttClient& client, Publication publication);

// publish, except that while the session is connected a full queue is waited
// out, kConnectedWaitLimit at most (counted from when the publications began
// to find no room, so a stalled broker costs it once), instead of dropping
// the publication; it takes only places of publisher_places, never those
// held for replies.
// Before the first connection it waits for that connection too, until
// LinkState::first_connection_due. Otherwise (disconnected after that, the
// link dropped during the wait, a wait run out or LinkState::waits_end
// passed) it does what publish does: a full queue drops it with the WARN
// line, a retained one marked unsent. Any number of tasks may wait at once.
// Cancellable.
Awaitable<void> publish_waiting(const MqttClient& client, Publication publication);

// Room for one reply: at once when everything queued, every room already
// held and the places publisher_places may still take leave one free (so
// replies have kSessionQueueCapacity - kPublisherRoom of their own), else
// once that comes about; nullopt once the queue has closed. Only one task
// may wait at a time (the dispatcher). Cancellable.
Awaitable<std::optional<ReplyRoom>> reserve_reply_room(const MqttClient& client);

// publish for a reply whose room is held: it is queued in that room when the
// link cannot take it at once, so only a closed queue, a topic the library
// refuses or an oversized packet drops it (with the same WARN line).
void publish(const MqttClient& client, Publication publication, ReplyRoom room);

// Ends the online status for good (RetainedTable::end_online), publishes the
// offline service status (publish: a full queue marks it), then asks for
// the DISCONNECT (LinkState::ask_disconnect), which the event loop sends once
// everything queued and every marked retained entry, the offline status
// included, has gone to the library (within the in-flight limit, waiting for
// PUBACKs if it must). Never waits, and the DISCONNECT cannot be refused.
void go_offline(const MqttClient& client, const ServiceInfo& info);

}  // namespace framlet
