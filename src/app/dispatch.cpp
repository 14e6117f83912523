#include "app/dispatch.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "app/log_target.hpp"
#include "logging/log.hpp"
#include "runtime/task.hpp"
#include "request/request.hpp"
#include "service/handler.hpp"

namespace framlet {

namespace {

// The request's task: its place in the camera's share goes once the reply has
// been handed to publish.
Awaitable<void> answer(TakenRequests::Place place, IncomingRequest request, ParsedCommand command,
                       std::shared_ptr<const ServiceState> state, MqttClient client, ReplyRoom room) {
  co_await handle_request(std::move(request), std::move(command), std::move(state), std::move(client),
                          std::move(room));
  (void)place;
}

// Whether the request waits for its camera's recorder: a command of that kind
// (Command::kind) for a configured camera. An unknown camera and a payload
// that did not parse are answered without the recorder. Decided on the command
// the handler will carry out, so the two never disagree.
bool waits_for_recorder(const ServiceState& state, const IncomingRequest& request, const ParsedCommand& command) {
  if (!state.recorders.contains(request.camera)) return false;
  return command && command->kind() == CommandKind::WaitsForRecorder;
}

}  // namespace

TakenRequests::Place::~Place() {
  if (owner_) owner_->give_back(camera_);
}

Admission Admission::for_cameras(std::size_t cameras) {
  return {.per_camera = std::max<std::size_t>(1, kRecorderRooms / std::max<std::size_t>(1, cameras)),
          .recorder_rooms = kRecorderRooms};
}

std::shared_ptr<TakenRequests> TakenRequests::create(Admission admission) {
  return std::make_shared<TakenRequests>(admission);
}

std::optional<TakenRequests::Place> TakenRequests::try_take(std::string_view camera, bool for_recorder) {
  std::lock_guard lock(mutex_);
  if (!for_recorder) {
    ++total_;
    return Place(shared_from_this(), std::nullopt);
  }
  if (for_recorders_ >= recorder_rooms_) return std::nullopt;
  auto found = taken_.find(camera);
  if (found != taken_.end() && found->second >= per_camera_) return std::nullopt;
  if (found == taken_.end()) found = taken_.emplace(std::string(camera), 0).first;
  ++found->second;
  ++for_recorders_;
  ++total_;
  return Place(shared_from_this(), std::string(camera));
}

std::size_t TakenRequests::count() const {
  std::lock_guard lock(mutex_);
  return total_;
}

void TakenRequests::give_back(const std::optional<std::string>& camera) {
  bool none_left = false;
  {
    std::lock_guard lock(mutex_);
    // Cameras without a start or stop in flight leave the map: a topic's
    // camera is outside input, and the map must not grow with every name sent.
    if (auto found = camera ? taken_.find(*camera) : taken_.end(); found != taken_.end()) {
      --for_recorders_;
      if (--found->second == 0) taken_.erase(found);
    }
    none_left = --total_ == 0;
  }
  if (none_left) drained_.notify();
}

Awaitable<bool> TakenRequests::wait_all_answered(std::chrono::steady_clock::duration limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (count() == 0) co_return true;
    // A wake-up left by an earlier drain only makes the loop look again.
    if (!co_await drained_.wait_until(deadline)) co_return count() == 0;
  }
}

Awaitable<void> dispatch_requests(Receiver<IncomingRequest> requests, MqttClient client,
                                  std::shared_ptr<const ServiceState> state, std::shared_ptr<TakenRequests> taken) {
  const boost::asio::any_io_executor ex = base_executor(co_await boost::asio::this_coro::executor);
  std::optional<ReplyRoom> room;
  for (;;) {
    // A room not used by a request dropped at the door serves the next one.
    if (!room) room = co_await reserve_reply_room(client);
    if (!room) break;  // the session is gone: nothing taken now could be answered
    std::optional<IncomingRequest> request = co_await requests.receive();
    if (!request) break;
    // Parsed once, here: the door's decision and the handler both need it.
    ParsedCommand command = parse_request(request->payload);
    std::optional<TakenRequests::Place> place =
        taken->try_take(request->camera, waits_for_recorder(*state, *request, command));
    if (!place) {
      LOG_WARN(kAppTarget, fmt::format("dropping request on {}/{}/v1/request/{}: no available capacity", kTopicRoot,
                                       request->camera, request->request_id));
      continue;
    }
    std::string name = "request " + request->request_id;
    // Detached: the handle is dropped at once and the task runs on by itself.
    (void)Task::spawn(ex, std::move(name),
                      answer(std::move(*place), std::move(*request), std::move(command), state, client,
                             std::move(*room)));
    room.reset();
  }
}

}  // namespace framlet
