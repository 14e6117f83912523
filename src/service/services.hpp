#pragma once
// The services that work on the recording store for the request handlers and
// the periodic sweeper: a delete on request, one retention sweep, and the
// storage figures of a status reply. Deletes and evictions are announced as
// "deleted" and "evicted" events on the recording-event channel; the log lines
// and events come after the store's lock is released, and the file work runs
// on the blocking pool while the lock is held, so the index and the files
// change together for every other user. Log target framlet::service.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "mqtt/payloads/payloads.hpp"
#include "recorder/interface.hpp"
#include "retention/planner.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "service/state.hpp"
#include "storage/sidecar.hpp"

namespace framlet {

inline constexpr std::string_view kServiceTarget = "framlet::service";

// One recording a sweep deleted: the record (with its absolute path) and why.
struct SweptRecording {
  Recording recording;
  Eviction eviction;
  bool operator==(const SweptRecording&) const = default;
};

// The storage part of a status reply; megabytes are 2^20 bytes, rounded down.
struct StorageUsage {
  std::string dir;                       // the storage root as text
  std::uint64_t recordings = 0;          // over the configured cameras only
  std::uint64_t used_mb = 0;             // recordings in the index
  std::uint64_t in_progress_mb = 0;      // files in the work areas
  std::optional<std::uint64_t> free_mb;  // none when free space cannot be read
  std::uint64_t max_total_mb = 0;
  std::uint64_t min_free_mb = 0;
  std::uint64_t stop_below_free_mb = 0;
  std::uint32_t max_age_days = 0;
  bool operator==(const StorageUsage&) const = default;
};

// The reply to a delete of `recording_id` (as sent, unchecked) on the handle's
// camera: "busy" when the camera is making that very recording, "not-found"
// when its index has no such id, else {"deleted": recording object} after an
// INFO line and a "deleted" event.
Awaitable<Reply> handle_delete(const ServiceState& state, const RecorderHandle& recorder, std::string recording_id);

// One retention sweep: plans and deletes under one hold of the store's lock,
// then logs and announces each eviction in the order carried out. Never fails;
// an empty plan gives an empty list and no line.
Awaitable<std::vector<SweptRecording>> sweep(const ServiceState& state);

// The storage figures of the moment. Never fails.
Awaitable<StorageUsage> storage_usage(const ServiceState& state);

// Queues the event without waiting; a full or closed channel drops it with
// WARN "dropped a recording event: {reason}".
void send_recording_event(const Sender<RecordingEvent>& events, RecordingEvent event);

// The recording object of replies: twelve keys in byte order, absent
// optionals as null; written straight as compact text, as the lists of
// recordings are, which is most of a list reply's work otherwise.
JsonText recording_to_value(const Recording& recording);
// The same text, appended to `out` (for lists and wrapping objects).
void append_recording_object(std::string& out, const Recording& recording);

// "not-found", "no recording {quoted id} on this camera".
Reply not_found_reply(std::string_view recording_id);

}  // namespace framlet
