#pragma once
// The request handler: the body of one request task. It finds the camera,
// parses the payload, carries out the command through the camera's recorder,
// the store, the device listing or the storage services, and publishes exactly
// one reply on the request's reply topic. Results are nlohmann::json values, so
// their object keys go out in ascending byte order. Nothing here logs; the
// lines a request causes come from the services and from publish.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "mqtt/client/client.hpp"
#include "mqtt/payloads/payloads.hpp"
#include "recorder/interface.hpp"
#include "runtime/runtime.hpp"
#include "service/request.hpp"
#include "service/services.hpp"
#include "service/state.hpp"

namespace framlet {

// Longest metadata a start accepts, written compactly. With it a reply or an
// event that carries one recording stays well inside kMaxPacketBytes.
inline constexpr std::size_t kMaxMetadataBytes = 16'384;
// Longest session id a start accepts, in bytes: the recording carries it too.
inline constexpr std::size_t kMaxSessionIdBytes = 1'024;

// Handles one request and hands its one reply to publish, in `room`, taken
// for it before the request was. Never fails: every outcome, a recorder that
// has gone included, is a reply.
Awaitable<void> handle_request(IncomingRequest request, std::shared_ptr<const ServiceState> state,
                               std::shared_ptr<const ServiceInfo> info, MqttClient client, ReplyRoom room);

// "invalid-request" with `message`.
Reply invalid_request_reply(std::string message);
// The recorder error's code and message.
Reply error_reply(const RecorderError& error);
// Success with the recording object as the result.
Reply recording_reply(const Recording& recording);
// The storage object of a status result; free_mb null when unknown.
nlohmann::json storage_usage_to_value(const StorageUsage& usage);
// The list result {"recordings":[recording objects],"total":N}, written as
// text and cut to the page's newest recordings whose reply on the request's
// reply topic fits in one packet; `total` still counts every match, so a
// client pages on with until_ms.
JsonText recording_page_to_value(const RecordingPage& page, std::string_view camera, std::string_view request_id);

}  // namespace framlet
