#pragma once
// The request dispatcher: takes every request the MQTT session queued and
// starts one task for it, so requests are handled concurrently and a slow
// start or stop holds up nothing but its own request. It never waits for a
// request task and keeps no handle to one. A request is taken only once its
// reply has room in the session's queue (reserve_reply_room): a burst waits
// in the request channel, where what does not fit is dropped at the door
// before anything is done, instead of being carried out and left unanswered.
#include <memory>

#include "mqtt/client/client.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "service/state.hpp"

namespace framlet {

// Runs until the request channel is closed and empty, the session's queue is
// closed, or until cancelled while it waits; requests still queued then stay
// unanswered. Each request
// task runs handle_request on a strand of its own on the executor below the
// dispatcher's strand: the runtime's request executor, where the MQTT pump
// runs too, so a request and its reply never change threads.
Awaitable<void> dispatch_requests(Receiver<IncomingRequest> requests, MqttClient client,
                                  std::shared_ptr<const ServiceState> state);

}  // namespace framlet
