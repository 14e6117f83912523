#include "service/handler.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "devices/devices.hpp"
#include "json/writer.hpp"
#include "recorder/interface.hpp"
#include "runtime/blocking.hpp"
#include "request/request.hpp"
#include "service/results.hpp"
#include "service/services.hpp"
#include "storage/layout.hpp"
#include "text/text.hpp"
#include "units/units.hpp"

namespace framlet {

namespace {

Reply invalid_request_reply(std::string message) { return Reply::failure("invalid-request", std::move(message)); }

Reply error_reply(const RecorderError& error) { return Reply::failure(std::string(error.code()), error.message()); }

Reply unknown_camera_reply(std::string_view camera) {
  return Reply::failure("unknown-camera", "no camera " + text::quoted(camera) + " here");
}

// The start checks, in order; the first that fails answers and nothing
// reaches the recorder.
std::expected<StartRequest, Reply> start_request_of(Command::Start start, std::string_view request_id) {
  StartRequest request;
  request.recording_id = start.recording_id ? std::move(*start.recording_id) : std::string(request_id);
  if (!is_valid_recording_id(request.recording_id)) {
    return std::unexpected(invalid_request_reply("recording_id " + text::quoted(request.recording_id) +
                                                 " must be 1-128 of [A-Za-z0-9._-]; pass one explicitly"));
  }
  if (start.max_duration_s && *start.max_duration_s == 0) {
    return std::unexpected(invalid_request_reply("max_duration_s must be at least 1"));
  }
  if (start.metadata && !start.metadata->is_object()) {
    return std::unexpected(invalid_request_reply("metadata must be a JSON object"));
  }
  // The recording carries its metadata and session id into stop, get and
  // delete replies and the "finalized" event: bounded here, so that they fit
  // in one packet.
  if (start.metadata && write_json_compact(*start.metadata).size() > kMaxMetadataBytes) {
    return std::unexpected(invalid_request_reply(
        fmt::format("metadata must be at most {} bytes written compactly", kMaxMetadataBytes)));
  }
  if (start.session_id && start.session_id->size() > kMaxSessionIdBytes) {
    return std::unexpected(
        invalid_request_reply(fmt::format("session_id must be at most {} bytes", kMaxSessionIdBytes)));
  }
  request.session_id = std::move(start.session_id);
  // Passed on as sent: the recorder caps it at its configured maximum.
  if (start.max_duration_s) request.max_duration = WholeSeconds(*start.max_duration_s);
  request.metadata = std::move(start.metadata);
  return request;
}

Awaitable<Reply> start(const RecorderHandle& recorder, std::string_view request_id, Command::Start command) {
  auto request = start_request_of(std::move(command), request_id);
  if (!request) co_return std::move(request.error());
  RecorderHandle handle = recorder;
  const StartReply outcome = co_await send_start(std::move(handle), std::move(*request));
  if (!outcome) co_return error_reply(outcome.error());
  co_return Reply::success(write_start_result(*outcome));
}

Awaitable<Reply> stop(const RecorderHandle& recorder, Command::Stop command) {
  RecorderHandle handle = recorder;
  std::optional<std::string> recording_id = std::move(command.recording_id);
  const StopReply outcome = co_await send_stop(std::move(handle), std::move(recording_id));
  if (!outcome) co_return error_reply(outcome.error());
  co_return Reply::success(write_recording(*outcome));
}

Awaitable<Reply> status(const ServiceState& state, const RecorderHandle& recorder) {
  StatusFigures figures = co_await status_figures(state, recorder.camera);
  if (!figures.snapshot) co_return unknown_camera_reply(recorder.camera);  // cannot happen: it has a recorder
  CameraStatus snapshot = std::move(*figures.snapshot);
  // The index's count now: the recorder's own may not have seen every change.
  snapshot.recordings_stored = figures.camera_recordings;
  co_return Reply::success(write_status_result(snapshot, figures.storage));
}

Awaitable<Reply> list(const ServiceState& state, const RecorderHandle& recorder, std::string_view request_id,
                      const Command::List& command) {
  RecordingPage page;
  {
    auto guard = co_await state.store.lock();
    std::optional<std::string_view> session;
    if (command.session_id) session = *command.session_id;
    page = guard->index_list(recorder.camera, session, command.since_ms, command.until_ms, command.limit);
  }
  co_return Reply::success(write_recording_page(page, recorder.camera, request_id));
}

Awaitable<Reply> get(const ServiceState& state, const RecorderHandle& recorder, const Command::Get& command) {
  auto guard = co_await state.store.lock();
  const std::optional<Recording> found = guard->index_get(recorder.camera, command.recording_id);
  co_return found ? Reply::success(write_recording(*found)) : not_found_reply(command.recording_id);
}

Awaitable<Reply> devices() {
  JsonText listing = co_await run_blocking([] {
    const std::vector<Device> found = list_devices(kSysfsVideoDir, kV4lLinksDir);
    return write_devices_result(found);
  });
  co_return Reply::success(std::move(listing));
}

Awaitable<Reply> sweep_now(const ServiceState& state, const RecorderHandle& recorder, std::string_view request_id) {
  const std::vector<SweptRecording> swept = co_await sweep(state);
  co_return Reply::success(write_sweep_result(swept, recorder.camera, request_id));
}

// One branch per command, chosen by std::visit, so a command added without
// its branch does not compile. Each branch only makes the awaitable; what it
// refers to lives in run_command's frame until it has been awaited.
struct CommandRunner {
  const ServiceState& state;
  const RecorderHandle& recorder;
  std::string_view request_id;

  Awaitable<Reply> operator()(Command::Start& c) const { return start(recorder, request_id, std::move(c)); }
  Awaitable<Reply> operator()(Command::Stop& c) const { return stop(recorder, std::move(c)); }
  Awaitable<Reply> operator()(Command::Status&) const { return status(state, recorder); }
  Awaitable<Reply> operator()(Command::List& c) const { return list(state, recorder, request_id, c); }
  Awaitable<Reply> operator()(Command::Get& c) const { return get(state, recorder, c); }
  Awaitable<Reply> operator()(Command::Delete& c) const {
    return handle_delete(state, recorder, std::move(c.recording_id));
  }
  Awaitable<Reply> operator()(Command::Devices&) const { return devices(); }
  Awaitable<Reply> operator()(Command::Sweep&) const { return sweep_now(state, recorder, request_id); }
};

Awaitable<Reply> run_command(const ServiceState& state, const RecorderHandle& recorder, std::string_view request_id,
                             Command command) {
  const CommandRunner run{state, recorder, request_id};  // named: g++ 12 mishandles a braced temporary in co_await
  co_return co_await std::visit(run, command.value());
}

Awaitable<Reply> reply_to(const IncomingRequest& request, ParsedCommand command, const ServiceState& state) {
  const auto found = state.recorders.find(request.camera);
  if (found == state.recorders.end()) co_return unknown_camera_reply(request.camera);
  if (!command) co_return std::move(command.error());
  co_return co_await run_command(state, found->second, request.request_id, std::move(*command));
}

std::size_t packet_bytes(const Publication& publication) {
  return publish_packet_bytes(publication.topic.size(), publication.payload.size(), publication.qos);
}

// The reply's publication, made to fit in one packet: an error whose message
// quotes outside input (an unknown command name, a field name, a camera) has
// its quotes shortened, with a visible mark, only as far as the packet needs.
// The budget is the message's room in the payload, counted as the payload
// holds it (escaped), so a quote full of escapes is cut by what it takes
// there; the door left room enough for the fixed text and the mark.
Publication fitting_reply(const IncomingRequest& request, Reply reply) {
  Publication publication = reply_publication(request.camera, request.request_id, reply);
  auto* error = std::get_if<ErrorObject>(&reply.outcome);
  if (error == nullptr) return publication;
  const std::string message = error->message;
  std::size_t budget = json_string_bytes(message);
  // Once is enough, as a packet shrinks at least by what its payload does;
  // the loop only guards that.
  while (packet_bytes(publication) > kMaxPacketBytes && budget > 0) {
    const std::size_t over = packet_bytes(publication) - kMaxPacketBytes;
    budget = over < budget ? budget - over : 0;
    error->message = text::shorten_quotes(message, budget, json_string_bytes);
    publication = reply_publication(request.camera, request.request_id, reply);
  }
  return publication;
}

}  // namespace

Awaitable<void> handle_request(IncomingRequest request, ParsedCommand command,
                               std::shared_ptr<const ServiceState> state, MqttClient client, ReplyRoom room) {
  Reply reply = co_await reply_to(request, std::move(command), *state);
  publish(client, fitting_reply(request, std::move(reply)), std::move(room));
}

}  // namespace framlet
