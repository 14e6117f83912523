#include <boost/asio/awaitable.hpp>

#include "recorder/recorder.hpp"

namespace framlet {

namespace asio = boost::asio;

namespace {

// Puts the command into the channel, waiting for room, and waits for its reply;
// nothing when the channel is closed or the reply was dropped unanswered.
template <class Reply>
Awaitable<std::optional<Reply>> exchange(const RecorderHandle& handle, RecorderCommand command,
                                         OneshotReceiver<Reply> reply) {
  auto sent = co_await handle.commands.send(std::move(command));
  if (!sent) co_return std::nullopt;
  co_return co_await reply.receive();
}

RecorderError offline() { return RecorderError::CameraOffline{}; }

}  // namespace

Awaitable<StartReply> send_start(RecorderHandle handle, StartRequest request) {
  auto oneshot = make_oneshot<StartReply>();
  RecorderCommand command{RecorderCommand::Start{std::move(request), std::move(oneshot.first)}};
  std::optional<StartReply> reply = co_await exchange(handle, std::move(command), std::move(oneshot.second));
  if (!reply) co_return std::unexpected(offline());
  co_return std::move(*reply);
}

Awaitable<StopReply> send_stop(RecorderHandle handle, std::optional<std::string> recording_id) {
  auto oneshot = make_oneshot<StopReply>();
  RecorderCommand command{RecorderCommand::Stop{std::move(recording_id), std::move(oneshot.first)}};
  std::optional<StopReply> reply = co_await exchange(handle, std::move(command), std::move(oneshot.second));
  if (!reply) co_return std::unexpected(offline());
  co_return std::move(*reply);
}

Awaitable<void> send_shutdown(RecorderHandle handle) {
  auto oneshot = make_oneshot();
  RecorderCommand command{RecorderCommand::Shutdown{std::move(oneshot.first)}};
  co_await exchange(handle, std::move(command), std::move(oneshot.second));
}

// A handle that was moved from has no control, and no recorder to ask.
void refuse_new_starts(const RecorderHandle& handle) {
  if (handle.control) handle.control->refuse_starts();
}

void request_recount(const RecorderHandle& handle) {
  if (handle.control) handle.control->request_recount();
}

}  // namespace framlet
