#pragma once
// The services that work on the recording store for the request handlers and
// the periodic sweeper: a delete on request, one retention sweep, and the
// store's figures of a status reply. Deletes and evictions are announced as
// "deleted" and "evicted" events on the recording-event channel; their INFO
// lines and events come after the store's lock is released (only the WARN line
// of an eviction that failed is written under it). The removals run on
// the blocking pool while the lock is held, so the index and the files change
// together for every other user; what only reads the disk (a sweep's free
// space and work areas, the figures' too) runs on the pool after the lock is
// released, so a stalled disk holds up that request alone.
//
// A sweep is a sequence of steps, one eviction each: under the lock, the plan
// is made from the index (which holds every recording's footprint) whenever
// the index changed by another hand since the last step, and the next planned
// recording is deleted by camera, id and start; after the lock, its recorder
// counts again, its line is logged and its event sent. The stop of the sweeps
// is looked at between steps only. Once a camera's recorder has made its last
// count, neither a delete nor an eviction of that camera is made.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mqtt/payloads/payloads.hpp"
#include "recorder/interface.hpp"
#include "runtime/runtime.hpp"
#include "service/results.hpp"
#include "service/state.hpp"

namespace framlet {

// Log target of every line the service module writes.
inline constexpr std::string_view kServiceTarget = "framlet::service";

// The reply to a delete of `recording_id` (as sent, unchecked) on the handle's
// camera: "busy" when the camera is making that very recording,
// "camera-offline" once its recorder has made its last count, "not-found"
// when its index has no such id, "io-error" (and a WARN line) when the delete
// could not be made for good, else {"deleted": recording object} after an INFO
// line, a recount asked of the recorder and a "deleted" event.
Awaitable<Reply> handle_delete(const ServiceState& state, const RecorderHandle& recorder, std::string recording_id);

// One retention sweep, step by step as above, until the plan is done or the
// state's `sweeps_stop` is raised; the evictions in the order carried out.
// Never fails; an empty plan gives an empty list and no line.
Awaitable<std::vector<SweptRecording>> sweep(const ServiceState& state);

// What a status reply reads: the camera's count in the index now, the storage
// figures, and the camera's status snapshot (which tests its device path).
struct StatusFigures {
  std::uint64_t camera_recordings = 0;
  StorageUsage storage;
  std::optional<CameraStatus> snapshot;  // none for a camera without a recorder
  bool operator==(const StatusFigures&) const = default;
};

// The figures of the moment for a status of `camera`; 0 recordings for a
// camera the index does not know. The store's lock is held only for the
// index; the disk (the work areas' walk, the free space, the device path) is
// read on the blocking pool without it. Never fails.
Awaitable<StatusFigures> status_figures(const ServiceState& state, std::string_view camera);

// "not-found", "no recording {quoted id} on this camera".
Reply not_found_reply(std::string_view recording_id);

}  // namespace framlet
