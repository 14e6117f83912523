#pragma once
// The request handler: the body of one request task. It finds the camera,
// parses the payload, carries out the command through the camera's recorder,
// the store, the device listing or the storage services, and publishes exactly
// one reply on the request's reply topic. Each result is written as compact
// text by its writer in service/results.hpp, with its object keys in ascending
// byte order; the store's work is the services'. Nothing here logs; the lines a
// request causes come from the services and from publish.
#include <cstddef>
#include <memory>

#include "mqtt/client/client.hpp"
#include "request/request.hpp"
#include "runtime/runtime.hpp"
#include "service/state.hpp"

namespace framlet {

// Handles one request and hands its one reply to publish, in `room`, taken
// for it before the request was. `command` is parse_request of its payload:
// the dispatcher reads it once, to decide at the door, and hands it on. An
// unknown camera is answered as such whatever the payload holds. Never fails:
// every outcome, a recorder that has gone included, is a reply.
Awaitable<void> handle_request(IncomingRequest request, ParsedCommand command,
                               std::shared_ptr<const ServiceState> state, MqttClient client, ReplyRoom room);

}  // namespace framlet
