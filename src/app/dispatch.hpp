#pragma once
// The request dispatcher: takes every request the MQTT session queued and
// starts one task for it, so requests are handled concurrently and a slow
// start or stop holds up nothing but its own request. It never waits for a
// request task and keeps no handle to one. A request is taken only once its
// reply has room in the session's queue (reserve_reply_room): a burst waits
// in the request channel, where what does not fit is dropped at the door
// before anything is done, instead of being carried out and left unanswered.
//
// Requests are admitted by kind, as each command states it (CommandKind in
// request/request.hpp). Starts and stops wait for their camera's recorder,
// which may be busy for as long as a finalisation takes, or stuck: those are
// the requests that can hold a reply room for long. Every other
// request (status, list, get, delete, devices, sweep) waits only for what all
// cameras share (the store, the blocking pool) and gives its room back soon.
// So starts and stops together hold at most kRecorderRooms of the reply rooms,
// and the rest stay for the second kind: however many stops queue behind a
// long finalisation, a status for the same camera still finds a room. Within
// that part a camera's starts and stops hold at most an equal share
// (Admission), so one camera's trouble leaves the others their part. The part
// is one pool with a cap per camera, not a fixed room for each: with more
// cameras than the part has rooms a fixed split would leave some cameras no
// room at all, whereas the pool lets every camera in while the sum taken
// stays within the part. The price, past that many cameras, is that as many
// cameras stuck at once as the part has rooms hold it all, and starts and
// stops for the rest are refused until one is free; their statuses are not.
// A start or stop beyond its camera's share or the part is dropped at the
// door with a WARN line, and the dispatcher goes on with the next. The kind
// is decided at the door, from the topic and the command alone, so nothing
// is ever carried out without room for its reply.
#include <algorithm>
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
inline constexpr std::size_t kReplyRooms = kSessionQueueCapacity - kPublisherRoom;
// The reply rooms starts and stops may hold at once, all cameras together;
// the third left over is kept for the requests that wait for no recorder.
inline constexpr std::size_t kRecorderRooms = kReplyRooms - kReplyRooms / 3;
static_assert(kRecorderRooms >= 1 && kRecorderRooms < kReplyRooms);

// What starts and stops may hold of the reply rooms: each camera's at most
// `per_camera`, every camera's together at most `recorder_rooms`.
struct Admission {
  std::size_t per_camera = kRecorderRooms;
  std::size_t recorder_rooms = kRecorderRooms;

  // kRecorderRooms shared out equally among `cameras` cameras, at least 1
  // each (past kRecorderRooms cameras the part caps the sum).
  static Admission for_cameras(std::size_t cameras);
};

// The requests taken and not yet answered, and the starts and stops among
// them by the camera of their topic, held to an Admission. Thread-safe;
// shared by the dispatcher, its request tasks and the shutdown, which waits
// for every taken request to be answered.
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

  // Starts and stops held to `admission` (a cap of 0 counts as 1).
  static std::shared_ptr<TakenRequests> create(Admission admission);

  // A place for one more request of `camera`; one that waits for the
  // camera's recorder (`for_recorder`) gets nothing while the camera's
  // starts and stops hold their share or all of them hold the part.
  std::optional<Place> try_take(std::string_view camera, bool for_recorder);
  // Requests taken and not answered yet.
  std::size_t count() const;
  // Ends once none is left (at once when none is) or once `limit` has passed;
  // true when none is left. Only one task may wait at a time (the shutdown).
  Awaitable<bool> wait_all_answered(std::chrono::steady_clock::duration limit) const;

  explicit TakenRequests(Admission admission)
      : per_camera_(std::max<std::size_t>(1, admission.per_camera)),
        recorder_rooms_(std::max<std::size_t>(1, admission.recorder_rooms)) {}

 private:
  void give_back(const std::optional<std::string>& camera);

  const std::size_t per_camera_;
  const std::size_t recorder_rooms_;
  mutable std::mutex mutex_;
  std::map<std::string, std::size_t, std::less<>> taken_;
  std::size_t for_recorders_ = 0;  // the starts and stops among total_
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
