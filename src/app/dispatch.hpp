#pragma once
// The request dispatcher: takes every request the MQTT session queued and
// starts one task for it, so requests are handled concurrently and a slow
// start or stop holds up nothing but its own request. It never waits for a
// request task and keeps no handle to one. A request is taken only once its
// reply has room in the session's queue (reserve_reply_room): a burst waits
// in the request channel, where what does not fit is dropped at the door
// before anything is done, instead of being carried out and left unanswered.
//
// Starts and stops wait for their camera's recorder, which may be busy for
// as long as a finalisation takes, or stuck: those are the requests that can
// hold a reply room for long, and only because of their own camera. So the
// replies' rooms are shared out by camera for them (TakenRequests): a
// camera's starts and stops hold at most an equal share of the rooms at once.
// One for a camera whose starts and stops hold their share (a long
// finalisation, a stuck capture, a controller re-sending its stop) is dropped
// at the door with a WARN line, and the dispatcher goes on with the next, so
// one camera's trouble never holds the room another camera's requests need.
// Every other request waits only for what all cameras share (the store, the
// blocking pool) and takes no share: a burst of statuses for one camera is
// answered as before. The share is decided at the door, from the topic and
// the command alone, so nothing is ever carried out without room for its
// reply.
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "mqtt/client/client.hpp"
#include "runtime/channel.hpp"
#include "runtime/notify.hpp"
#include "runtime/runtime.hpp"
#include "service/state.hpp"

namespace framlet {

// The rooms replies may hold at once: the queue less the publisher's places.
inline constexpr std::size_t kReplyRooms = kRequestQueueCapacity - kPublisherRoom;

// The requests taken and not yet answered, and the starts and stops among
// them by the camera of their topic. Thread-safe; shared by the dispatcher,
// its request tasks and the shutdown, which waits for every taken request to
// be answered.
class TakenRequests : public std::enable_shared_from_this<TakenRequests> {
 public:
  // A taken request's place in its camera's share, given back when it goes.
  class Place {
   public:
    Place(Place&& other) noexcept : owner_(std::move(other.owner_)), camera_(std::move(other.camera_)) {}
    Place& operator=(Place&&) = delete;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place();

   private:
    friend class TakenRequests;
    Place(std::shared_ptr<TakenRequests> owner, std::optional<std::string> camera)
        : owner_(std::move(owner)), camera_(std::move(camera)) {}
    std::shared_ptr<TakenRequests> owner_;
    std::optional<std::string> camera_;  // the camera whose share it holds, if any
  };

  // Each camera's starts and stops hold at most `share` places (at least 1).
  static std::shared_ptr<TakenRequests> create(std::size_t share);
  // kReplyRooms shared out equally among `cameras` cameras, at least 1 each.
  static std::size_t share_of(std::size_t cameras);

  // A place for one more request of `camera`; one that waits for the
  // camera's recorder (`for_recorder`) gets nothing while the camera's
  // starts and stops hold their share.
  std::optional<Place> try_take(std::string_view camera, bool for_recorder);
  // Requests taken and not answered yet.
  std::size_t count() const;
  // Ends once none is left (at once when none is) or once `limit` has passed;
  // true when none is left. Only one task may wait at a time (the shutdown).
  Awaitable<bool> wait_all_answered(std::chrono::steady_clock::duration limit) const;

  explicit TakenRequests(std::size_t share) : share_(share == 0 ? 1 : share) {}

 private:
  void give_back(const std::optional<std::string>& camera);

  const std::size_t share_;
  mutable std::mutex mutex_;
  std::map<std::string, std::size_t, std::less<>> taken_;
  std::size_t total_ = 0;
  Notify drained_;
};

// Runs until the request channel is closed and empty, the session's queue is
// closed, or until cancelled while it waits; requests still queued then stay
// unanswered. Each request task runs handle_request on a strand of its own on
// the executor below the dispatcher's strand: the runtime's request executor,
// where the MQTT pump runs too, so a request and its reply never change
// threads. Every request taken holds a place in `taken` until its reply has
// been handed to publish.
Awaitable<void> dispatch_requests(Receiver<IncomingRequest> requests, MqttClient client,
                                  std::shared_ptr<const ServiceState> state, std::shared_ptr<TakenRequests> taken);

}  // namespace framlet
