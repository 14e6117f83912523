#pragma once
// What a reply's result holds: one writer per result, each giving the compact
// JSON text that Reply::success carries, with the keys of every object in
// ascending byte order and absent optionals as null. Results built as values
// are written with write_json_compact; the recording object is written
// straight as text, piece by piece, because a list of them is most of a list
// reply's work otherwise, and the list and sweep results are put together from
// written pieces so that they can be cut to fit one packet. That object is the reply's form only: the
// "finalized" event and the sidecar carry a recording with its keys in field
// order (recording_object in records), so the two forms share no writer; the
// reply's holds the same keys and values, sorted. None fails.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "devices/devices.hpp"
#include "mqtt/payloads/payloads.hpp"
#include "recorder/interface.hpp"
#include "retention/planner.hpp"
#include "storage/sidecar.hpp"
#include "storage/store.hpp"

namespace framlet {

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

// The start result: the active recording's keys and "already_recording".
JsonText write_start_result(const StartOutcome& outcome);
// The status result: the camera's status, counting `status.recordings_stored`,
// with the storage object of `usage` (free_mb null when unknown); no timestamp.
JsonText write_status_result(const CameraStatus& status, const StorageUsage& usage);
// The recording object of stop and get results: twelve keys.
JsonText write_recording(const Recording& recording);
// The delete result {"deleted": recording object}.
JsonText write_delete_result(const Recording& recording);
// The list result {"recordings":[recording objects],"total":N}, cut to the
// page's newest recordings whose reply on the request's reply topic fits in
// one packet; `total` still counts every match, so a client pages on with
// until_ms.
JsonText write_recording_page(const RecordingPage& page, std::string_view camera, std::string_view request_id);
// The devices result: a bare array with one object per device.
JsonText write_devices_result(std::span<const Device> devices);
// The sweep result {"evicted":[{bytes, camera, reason, recording_id}]}, in the
// order the sweep carried the evictions out. When the reply on the request's
// reply topic would not fit in one packet, the list keeps the first evictions
// that fit and {"evicted":[...],"total":N} counts them all; a reply that fits
// has no `total`.
JsonText write_sweep_result(std::span<const SweptRecording> swept, std::string_view camera,
                            std::string_view request_id);

}  // namespace framlet
