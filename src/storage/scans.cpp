#include "storage/scans.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "storage/files.hpp"
#include "storage/layout.hpp"
#include "storage/listing.hpp"

namespace framlet {
namespace {

namespace fs = std::filesystem;
using detail::DirListing;

std::optional<Pending> read_pending(const sys::Dir& work, std::string_view name) {
  auto bytes = detail::read_regular(work, name);
  if (!bytes) return std::nullopt;
  auto pending = parse_pending(*bytes);
  if (!pending) return std::nullopt;
  return std::move(*pending);
}

std::string file_name(const fs::path& path) { return path.filename().string(); }

// True when the work area holds the capture `name` of a recording: any entry
// but a link, which is never this service's capture (scan_partial passes it
// over).
bool has_capture(const sys::Dir& work, std::string_view name) {
  const auto st = work.stat(name);
  return st && !S_ISLNK(st->st_mode);
}

// Modification time of the entry `name` itself, as mtime_ms gives it.
std::optional<std::uint64_t> entry_mtime_ms(const sys::Dir& dir, std::string_view name) {
  const auto st = dir.stat(name);
  if (!st) return std::nullopt;
  return mtime_ms(*st);
}

}  // namespace

std::vector<PartialCapture> scan_partial(const Store& store, std::string_view camera) {
  std::vector<PartialCapture> out;
  // A work area that is a link, or inside a camera directory that is one, is
  // not looked into.
  const auto work = open_work_dir(store.root(), camera);
  if (!work) return out;
  DirListing listing(*work);
  while (const auto name = listing.next()) {
    if (file_extension(*name) != kMkvExtension) continue;
    // Ids are ASCII, so testing the raw bytes equals testing their lossy text.
    const std::string_view stem = file_stem(*name);
    if (!is_valid_recording_id(stem)) continue;
    // A capture that is a link is not this service's: never adopted.
    if (!has_capture(*work, *name)) continue;
    RecordingFiles files = store.recording_files(camera, stem);
    std::optional<Pending> pending = read_pending(*work, file_name(files.pending));
    if (!pending) {
      pending = Pending{.recording_id = std::string(stem),
                        .camera = std::string(camera),
                        .session_id = std::nullopt,
                        .metadata = std::nullopt,
                        .started_at_ms = entry_mtime_ms(*work, *name).value_or(0)};
    }
    out.push_back({std::move(*pending), std::move(files)});
  }
  return out;
}

std::optional<Pending> load_pending(const Store& store, std::string_view camera, std::string_view recording_id) {
  const auto work = open_work_dir(store.root(), camera);
  if (!work) return std::nullopt;
  return read_pending(*work, file_name(store.recording_files(camera, recording_id).pending));
}

std::vector<OrphanVideo> orphan_videos(const Store& store, std::string_view camera) {
  std::vector<OrphanVideo> out;
  const auto dir = open_camera_dir(store.root(), camera);
  if (!dir) return out;
  const auto work = dir->open_dir(kPartialDirName);
  DirListing listing(*dir);
  while (const auto name = listing.next()) {
    const auto extension = file_extension(*name);
    if (extension != kMp4Extension && extension != kMkvExtension) continue;
    const std::string_view stem = file_stem(*name);
    if (!is_valid_recording_id(stem) || store.index_contains(camera, stem)) continue;
    // What a delete could not remove is no recording to adopt.
    if (store.delete_unfinished(camera, stem)) continue;
    // A link to a video elsewhere is not adopted.
    if (!dir->is_regular(*name)) continue;
    // A capture still in the work area is left to its recovery, which makes
    // this same video.
    if (work && has_capture(*work, file_name(store.recording_files(camera, stem).capture))) continue;
    out.push_back({std::string(stem), dir->path_of(*name)});
  }
  std::sort(out.begin(), out.end(), [](const OrphanVideo& a, const OrphanVideo& b) {
    if (a.recording_id != b.recording_id) return a.recording_id < b.recording_id;
    return a.path < b.path;
  });
  return out;
}

void clean_temp_files(const Store& store, std::string_view camera) {
  // Neither a camera directory nor a work area that is a link is cleaned: what
  // it leads to is not the store's.
  const auto dir = open_camera_dir(store.root(), camera);
  if (!dir) return;
  const auto work = dir->open_dir(kPartialDirName);
  for (const sys::Dir* current : {&*dir, work ? &*work : nullptr}) {
    if (current == nullptr) continue;
    const bool in_work_area = work && current == &*work;
    DirListing listing(*current);
    while (const auto name = listing.next()) {
      // Extensions compared here are ASCII, so the raw bytes decide as their
      // lossy text would.
      const auto extension = file_extension(*name);
      if (extension == "tmp") {
        remove_logged(*current, *name);
      } else if (in_work_area && extension == kJsonExtension) {
        // A Pending sidecar is kept while its capture file exists.
        if (!has_capture(*current, file_name(store.recording_files(camera, file_stem(*name)).capture)))
          remove_logged(*current, *name);
      }
    }
  }
}

}  // namespace framlet
