#pragma once
// The service's MQTT side over its shared state, wired one way for the
// service and for the tests that drive it: the MQTT session, its pump on the
// runtime's request thread; the event publisher on the workers; the request
// dispatcher on the request thread, with the reply rooms shared out among the
// state's cameras (TakenRequests). The session connects in the background, so
// starting waits for nothing.
//
// The end is in two steps, so that the recorders can stop between them: the
// caller cancels the dispatcher with its other tasks, lets the recorders end,
// and then close_mqtt_side lets every request taken get its reply and the
// publisher hand the last events and statuses to the session (5 s for both
// together, by when the session's waits for room end; the publisher's drain,
// which from then on tries each publication once, gets half a second more),
// and only then sends the offline status and the disconnection (3 s more for
// the session).
#include <memory>
#include <optional>

#include "app/dispatch.hpp"
#include "mqtt/client/client.hpp"
#include "mqtt/payloads/payloads.hpp"
#include "recorder/interface.hpp"
#include "runtime/channel.hpp"
#include "runtime/notify.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "service/state.hpp"

namespace framlet {

struct MqttSide {
  StartedMqtt mqtt;
  OneshotSender<> publisher_stop;
  Task publisher;
  std::shared_ptr<TakenRequests> taken;
  Task dispatcher;  // cancelled by the caller before close_mqtt_side
};

// Starts the session (as info->service_id, with `credentials` when given),
// then the publisher over the two event channels (a camera's sweep request
// wakes `sweep_wake`), then the dispatcher over `state`, on `runtime`.
MqttSide start_mqtt_side(Runtime& runtime, BrokerAddress broker, std::optional<Credentials> credentials,
                         std::shared_ptr<const ServiceInfo> info, std::shared_ptr<const ServiceState> state,
                         Receiver<CameraEvent> camera_events, Receiver<RecordingEvent> recording_events,
                         Notify sweep_wake);

// The ordered end of the MQTT side: waits at most 5 s for the taken requests'
// replies and, within the same 5 s and half a second more, for the
// publisher's drain, then goes offline (`info`'s offline status) and waits at
// most 3 s for the pump. A task whose limit ran out is left running.
Awaitable<void> close_mqtt_side(MqttSide& side, const ServiceInfo& info);

}  // namespace framlet
