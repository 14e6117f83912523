#pragma once
// Scans of a camera directory at the camera task's start: the unfinished
// captures of the work area, the videos without sidecar, and the temporary
// files of interrupted writes. Called with the store's lock held; none of them
// reports an error or logs anything but failed removals. Each works through
// the directories it opens (open_camera_dir, open_work_dir): a camera
// directory or a work area that is a link is never looked into, and an entry
// that is a link, a FIFO or a device is never read, adopted or followed.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/layout.hpp"
#include "storage/sidecar.hpp"
#include "storage/store.hpp"

namespace framlet {

// An unfinished capture found in the work area.
struct PartialCapture {
  Pending pending;       // its sidecar, or values taken from the capture file
  RecordingFiles files;  // of the camera asked about and the capture's stem
  bool operator==(const PartialCapture&) const = default;
};

// A finished video that has no sidecar.
struct OrphanVideo {
  std::string recording_id;    // the file name without its extension
  std::filesystem::path path;  // {root}/{camera}/{id}.mp4 or .mkv
  bool operator==(const OrphanVideo&) const = default;
};

// The captures ".partial/{id}.mkv" (any entry but a link) with a valid id, in listing order; a missing
// or unreadable sidecar gives a Pending of the stem, the camera asked about and
// the capture's modification time (0 when unknown).
std::vector<PartialCapture> scan_partial(const Store& store, std::string_view camera);

// The Pending sidecar of the recording in the camera's work area, or nothing.
std::optional<Pending> load_pending(const Store& store, std::string_view camera, std::string_view recording_id);

// Regular files "{id}.mp4" / "{id}.mkv" (links not followed) with a valid id that
// is not indexed, has no capture in the work area and no delete left
// unfinished; by id, then path.
std::vector<OrphanVideo> orphan_videos(const Store& store, std::string_view camera);

// Removes every "*.tmp" of the camera directory and its work area, and every
// Pending sidecar of the work area whose capture file is gone.
void clean_temp_files(const Store& store, std::string_view camera);

}  // namespace framlet
