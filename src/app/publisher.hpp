#pragma once
// The event publisher: the one task that turns what the recorders and the
// storage services report into MQTT messages. Camera events become the
// camera's retained status or a "started", "finalized" or "failed" event;
// recording events ("deleted", "evicted") are published as they are; a
// camera's request to sweep wakes the sweeper instead. Sources are taken in a
// fixed order of preference: camera events, then recording events, then the
// stop signal, polled without waiting and, when all are empty, waited for
// through one Notify that each of them signals. Every publication goes
// through publish_waiting, in the publisher's share of the session's queue:
// while the session is connected a full share is waited out (a minute at
// most), since the broker is taking what is queued, so a burst of events
// loses none; before the first connection it is waited out too (a minute
// from the session's start), so the start-up's events reach a broker that
// comes up late; otherwise a full queue drops the publication with a WARN
// line at once (a status is marked and sent again later), so an absent
// broker never holds the publisher up. One event is queued before the next
// is taken, so a camera's events keep their order.
//
// The stop is checked between publications, never in the middle of one: the
// drain that follows publishes, one at a time, what was queued when the stop
// came, and ends on its own by the time the shutdown gave the session's
// waits (LinkState::end_waits_by), since no wait of publish_waiting lasts
// past it. Nothing cancels the publisher.
#include "mqtt/client/client.hpp"
#include "mqtt/payloads/payloads.hpp"
#include "recorder/interface.hpp"
#include "runtime/channel.hpp"
#include "runtime/notify.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"

namespace framlet {

// Runs until the stop signal is sent or its sender dropped, then publishes
// the camera events queued at that moment, then the recording events queued
// at that moment, and ends. Closed event channels do not end it.
Awaitable<void> publish_events(MqttClient client, OneshotReceiver<> stop, Receiver<CameraEvent> camera_events,
                               Receiver<RecordingEvent> recording_events, Notify sweep_wake);

}  // namespace framlet
