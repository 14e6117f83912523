#pragma once
// What the dispatcher, the request handlers, the delete and sweep services and
// the periodic sweeper share: the store, the live retention policy, the
// sending end of the recording-event channel, the recorder of every
// configured camera and the stop of the sweeps. Built once after the
// recorders have started and shared read-only by reference count; what changes
// lies behind the store's lock and the policy's lock, and the stop of the
// sweeps is raised once, by the shutdown.
#include <functional>
#include <map>
#include <stop_token>
#include <string>

#include "config/retention_policy.hpp"
#include "mqtt/payloads/payloads.hpp"
#include "recorder/interface.hpp"
#include "runtime/channel.hpp"
#include "storage/store.hpp"

namespace framlet {

// Room in the recording-event channel towards the publisher.
inline constexpr std::size_t kRecordingEventCapacity = 256;

struct ServiceState {
  SharedStore store;
  RetentionPolicy retention;
  Sender<RecordingEvent> recording_events;
  // One entry per configured camera, in byte order of the camera id.
  std::map<std::string, RecorderHandle, std::less<>> recorders;
  // Raised at shutdown: every sweep, the sweeper's and a request's, stops at
  // the end of the eviction in progress. Never raised when default-made.
  std::stop_token sweeps_stop{};
};

}  // namespace framlet
