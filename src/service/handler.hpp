#pragma once
// The request handler: the body of one request task. It finds the camera,
// takes the command the dispatcher parsed from the payload (once, at the door:
// app/dispatch.cpp), carries it out through the camera's recorder, the store,
// the device listing or the storage services, and publishes exactly one reply
// on the request's reply topic. Each result is written as compact text by its
// writer in service/results.hpp, with its object keys in ascending byte
// order. A list or a get reads the index here, under the store's lock and in
// memory; a delete, a sweep and a status's figures are the services'
// (service/services.hpp). Nothing here logs; the lines a request causes come
// from the recorder, the services and publish.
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
