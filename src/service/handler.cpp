#include "service/handler.hpp"

#include <optional>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "devices/devices.hpp"
#include "devices/devices_json.hpp"
#include "json/writer.hpp"
#include "runtime/blocking.hpp"
#include "storage/layout.hpp"
#include "text/text.hpp"
#include "units/units.hpp"

namespace framlet {

namespace {

using nlohmann::json;

json optional_text(const std::optional<std::string>& value) { return value ? json(*value) : json(nullptr); }

json active_recording_to_value(const ActiveRecording& recording) {
  return json{{"recording_id", recording.recording_id},
              {"session_id", optional_text(recording.session_id)},
              {"started_at_ms", recording.started_at_ms},
              {"elapsed_ms", recording.elapsed_ms},
              {"max_duration_s", recording.max_duration_s}};
}

json start_outcome_to_value(const StartOutcome& outcome) {
  json value = active_recording_to_value(outcome.recording);
  value["already_recording"] = outcome.already_recording;
  return value;
}

json status_to_value(const CameraStatus& status, std::uint64_t recordings_stored, const StorageUsage& usage) {
  return json{{"camera", status.camera},
              {"state", std::string(wire_name(status.state))},
              {"source", status.source},
              {"device", status.device},
              {"device_present", status.device_present},
              {"recording", status.recording ? active_recording_to_value(*status.recording) : json(nullptr)},
              {"recordings_stored", recordings_stored},
              {"last_error", optional_text(status.last_error)},
              {"storage", storage_usage_to_value(usage)}};
}

json sweep_to_value(const std::vector<SweptRecording>& swept) {
  json evicted = json::array();
  for (const SweptRecording& entry : swept) {
    evicted.push_back(json{{"camera", entry.recording.camera},
                           {"recording_id", entry.recording.recording_id},
                           {"reason", std::string(wire_name(entry.eviction.reason))},
                           {"bytes", entry.eviction.bytes}});
  }
  return json{{"evicted", std::move(evicted)}};
}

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
  co_return Reply::success(start_outcome_to_value(*outcome));
}

Awaitable<Reply> stop(const RecorderHandle& recorder, Command::Stop command) {
  RecorderHandle handle = recorder;
  std::optional<std::string> recording_id = std::move(command.recording_id);
  const StopReply outcome = co_await send_stop(std::move(handle), std::move(recording_id));
  if (!outcome) co_return error_reply(outcome.error());
  co_return recording_reply(*outcome);
}

Awaitable<Reply> status(const ServiceState& state, const RecorderHandle& recorder) {
  const CameraStatus snapshot = camera_status_snapshot(recorder);
  std::uint64_t stored = 0;
  {
    auto guard = co_await state.store.lock();
    stored = guard->recording_count(recorder.camera);
  }
  const StorageUsage usage = co_await storage_usage(state);
  co_return Reply::success(status_to_value(snapshot, stored, usage));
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
  co_return Reply::success(recording_page_to_value(page, recorder.camera, request_id));
}

Awaitable<Reply> get(const ServiceState& state, const RecorderHandle& recorder, const Command::Get& command) {
  auto guard = co_await state.store.lock();
  const std::optional<Recording> found = guard->index_get(recorder.camera, command.recording_id);
  co_return found ? recording_reply(*found) : not_found_reply(command.recording_id);
}

Awaitable<Reply> devices() {
  const json listing = co_await run_blocking([] {
    const std::vector<Device> found = list_devices(kSysfsVideoDir, kV4lLinksDir);
    return json(devices_json(found));
  });
  co_return Reply::success(listing);
}

Awaitable<Reply> run_command(const ServiceState& state, const RecorderHandle& recorder, std::string_view request_id,
                             Command command) {
  auto& value = command.value();
  if (auto* c = std::get_if<Command::Start>(&value)) co_return co_await start(recorder, request_id, std::move(*c));
  if (auto* c = std::get_if<Command::Stop>(&value)) co_return co_await stop(recorder, std::move(*c));
  if (std::holds_alternative<Command::Status>(value)) co_return co_await status(state, recorder);
  if (auto* c = std::get_if<Command::List>(&value)) co_return co_await list(state, recorder, request_id, *c);
  if (auto* c = std::get_if<Command::Get>(&value)) co_return co_await get(state, recorder, *c);
  if (auto* c = std::get_if<Command::Delete>(&value)) {
    co_return co_await handle_delete(state, recorder, std::move(c->recording_id));
  }
  if (std::holds_alternative<Command::Devices>(value)) co_return co_await devices();
  const std::vector<SweptRecording> swept = co_await sweep(state);
  co_return Reply::success(sweep_to_value(swept));
}

Awaitable<Reply> reply_to(const IncomingRequest& request, const ServiceState& state) {
  const auto found = state.recorders.find(request.camera);
  if (found == state.recorders.end()) co_return unknown_camera_reply(request.camera);
  auto command = parse_request(request.payload);
  if (!command) co_return std::move(command.error());
  co_return co_await run_command(state, found->second, request.request_id, std::move(*command));
}

}  // namespace

Reply invalid_request_reply(std::string message) { return Reply::failure("invalid-request", std::move(message)); }

Reply error_reply(const RecorderError& error) {
  return Reply::failure(std::string(error.code()), error.message());
}

Reply recording_reply(const Recording& recording) { return Reply::success(recording_to_value(recording)); }

JsonText recording_page_to_value(const RecordingPage& page, std::string_view camera, std::string_view request_id) {
  constexpr std::string_view kOpening = R"({"recordings":[)";
  std::string closing = R"(],"total":)";
  append_json_number(closing, page.total);
  closing += '}';
  // The bare reply is measured once; each recording then adds its text and a
  // comma, and the one that would not fit is taken back off.
  const Publication bare =
      reply_publication(camera, request_id, Reply::success(JsonText{std::string(kOpening) + closing}));
  std::size_t payload_bytes = bare.payload.size();
  JsonText value{std::string(kOpening)};
  for (const Recording& r : page.recordings) {
    const std::size_t before = value.text.size();
    if (before > kOpening.size()) value.text += ',';
    append_recording_object(value.text, r);
    const std::size_t grown = payload_bytes + (value.text.size() - before);
    if (publish_packet_bytes(bare.topic.size(), grown, bare.qos) > kMaxPacketBytes) {
      value.text.resize(before);
      break;
    }
    payload_bytes = grown;
  }
  value.text += closing;
  return value;
}

json storage_usage_to_value(const StorageUsage& usage) {
  return json{{"dir", usage.dir},
              {"recordings", usage.recordings},
              {"used_mb", usage.used_mb},
              {"in_progress_mb", usage.in_progress_mb},
              {"free_mb", usage.free_mb ? json(*usage.free_mb) : json(nullptr)},
              {"max_total_mb", usage.max_total_mb},
              {"min_free_mb", usage.min_free_mb},
              {"stop_below_free_mb", usage.stop_below_free_mb},
              {"max_age_days", usage.max_age_days}};
}

Awaitable<void> handle_request(IncomingRequest request, std::shared_ptr<const ServiceState> state,
                               std::shared_ptr<const ServiceInfo> info, MqttClient client, ReplyRoom room) {
  (void)info;  // the service's identity; no command needs it yet
  const Reply reply = co_await reply_to(request, *state);
  publish(client, reply_publication(request.camera, request.request_id, reply), std::move(room));
}

}  // namespace framlet
