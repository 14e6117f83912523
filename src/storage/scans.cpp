#include "storage/scans.hpp"

#include <algorithm>
#include <utility>

#include "storage/files.hpp"
#include "storage/layout.hpp"
#include "storage/listing.hpp"

namespace framlet {
namespace {

namespace fs = std::filesystem;
using detail::DirListing;

std::optional<Pending> read_pending(const fs::path& path) {
  auto bytes = detail::read_whole_file(path);
  if (!bytes) return std::nullopt;
  auto pending = parse_pending(*bytes);
  if (!pending) return std::nullopt;
  return std::move(*pending);
}

}  // namespace

std::vector<PartialCapture> scan_partial(const Store& store, std::string_view camera) {
  std::vector<PartialCapture> out;
  const fs::path work = partial_dir(camera_dir(store.root(), camera));
  DirListing listing(work);
  while (const auto name = listing.next()) {
    if (file_extension(*name) != kMkvExtension) continue;
    // Ids are ASCII, so testing the raw bytes equals testing their lossy text.
    const std::string_view stem = file_stem(*name);
    if (!is_valid_recording_id(stem)) continue;
    RecordingFiles files = store.recording_files(camera, stem);
    std::optional<Pending> pending = read_pending(files.pending);
    if (!pending) {
      pending = Pending{.recording_id = std::string(stem),
                        .camera = std::string(camera),
                        .session_id = std::nullopt,
                        .metadata = std::nullopt,
                        .started_at_ms = mtime_ms(files.capture).value_or(0)};
    }
    out.push_back({std::move(*pending), std::move(files)});
  }
  return out;
}

std::optional<Pending> load_pending(const Store& store, std::string_view camera, std::string_view recording_id) {
  return read_pending(store.recording_files(camera, recording_id).pending);
}

std::vector<OrphanVideo> orphan_videos(const Store& store, std::string_view camera) {
  std::vector<OrphanVideo> out;
  const fs::path dir = camera_dir(store.root(), camera);
  DirListing listing(dir);
  while (const auto name = listing.next()) {
    const auto extension = file_extension(*name);
    if (extension != kMp4Extension && extension != kMkvExtension) continue;
    const std::string_view stem = file_stem(*name);
    if (!is_valid_recording_id(stem) || store.index_contains(camera, stem)) continue;
    fs::path path = dir / *name;
    if (!detail::is_regular_followed(path)) continue;
    // A capture still in the work area is left to its recovery, which makes
    // this same video.
    if (detail::exists_followed(store.recording_files(camera, stem).capture)) continue;
    out.push_back({std::string(stem), std::move(path)});
  }
  std::sort(out.begin(), out.end(), [](const OrphanVideo& a, const OrphanVideo& b) {
    if (a.recording_id != b.recording_id) return a.recording_id < b.recording_id;
    return a.path < b.path;
  });
  return out;
}

void clean_temp_files(const Store& store, std::string_view camera) {
  const fs::path dir = camera_dir(store.root(), camera);
  const fs::path work = partial_dir(dir);
  for (const fs::path* current : {&dir, &work}) {
    const bool in_work_area = current == &work;
    DirListing listing(*current);
    while (const auto name = listing.next()) {
      // Extensions compared here are ASCII, so the raw bytes decide as their
      // lossy text would.
      const auto extension = file_extension(*name);
      if (extension == "tmp") {
        remove_logged(*current / *name);
      } else if (in_work_area && extension == kJsonExtension) {
        // A Pending sidecar is kept while its capture file exists.
        if (!detail::exists_followed(store.recording_files(camera, file_stem(*name)).capture))
          remove_logged(*current / *name);
      }
    }
  }
}

}  // namespace framlet
