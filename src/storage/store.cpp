#include "storage/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "logging/log.hpp"
#include "runtime/blocking.hpp"
#include "storage/files.hpp"
#include "storage/layout.hpp"
#include "storage/listing.hpp"
#include "sys/unique_fd.hpp"
#include "text/text.hpp"
#include "units/units.hpp"

namespace framlet {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "framlet::storage";
constexpr std::uint64_t kDefaultListLimit = 50;
constexpr std::uint64_t kMaxListLimit = 500;

bool is_dir_followed(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p with mode 0777 before the umask. A directory that exists already,
// or that another process creates meanwhile, is fine; the error is the errno
// of the mkdir that failed.
std::expected<void, StoreError> create_dir_all(const fs::path& path) {
  auto made_or = [&path](int err) -> std::expected<void, StoreError> {
    if (is_dir_followed(path)) return {};
    return std::unexpected(StoreError(err));
  };
  if (path.empty()) return {};
  if (path.native().find('\0') != std::string::npos) return std::unexpected(StoreError(EINVAL));
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  const int err = errno;
  if (err != ENOENT) return made_or(err);
  const fs::path parent = path.parent_path();
  if (parent.empty() || parent == path) return std::unexpected(StoreError(err));
  if (auto made = create_dir_all(parent); !made) return made;
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  return made_or(errno);
}

// A sidecar passes when its id follows the id rule and the names it stores stay
// inside the camera directory.
bool passes_checks(const Recording& r) {
  if (!is_valid_recording_id(r.recording_id)) return false;
  if (!is_stored_file_name(r.file, r.recording_id)) return false;
  return !r.thumbnail || is_stored_file_name(*r.thumbnail, r.recording_id);
}

// The recorded video plus the sidecar of `sidecar_bytes` and the thumbnail
// as it is now; a thumbnail gone counts 0.
std::uint64_t footprint_of(const fs::path& dir, const Recording& r, std::uint64_t sidecar_bytes) {
  std::uint64_t bytes = add_saturating(r.bytes, sidecar_bytes);
  if (r.thumbnail) bytes = add_saturating(bytes, framlet::file_size(dir / *r.thumbnail));
  return bytes;
}

// The size of the file `name` (links followed, as file_size) in the directory
// open as `dir_fd`: one name looked up, not the whole path, since the load
// measures a thumbnail for every sidecar it reads. 0 when it cannot be read.
std::uint64_t size_in(const sys::UniqueFd& dir_fd, const std::string& name) {
  struct stat st {};
  if (!dir_fd || name.find('\0') != std::string::npos || ::fstatat(dir_fd.get(), name.c_str(), &st, 0) != 0 ||
      st.st_size < 0)
    return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

Store::CameraIndex read_camera(const fs::path& dir) {
  Store::CameraIndex recordings;
  detail::DirListing listing(dir);
  const sys::UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  while (const auto name = listing.next()) {
    if (file_extension(*name) != kJsonExtension) continue;
    const fs::path path = dir / *name;
    auto bytes = detail::read_whole_file_at(dir_fd, std::string(*name));
    if (!bytes && !bytes.error().is_not_a_file()) {
      LOG_WARN(kTarget, fmt::format("could not read {}: {}", path_text(path), bytes.error().message()));
      continue;
    }
    std::optional<Recording> recording;
    if (bytes) {
      if (auto parsed = parse_recording(*bytes); parsed && passes_checks(*parsed)) recording = std::move(*parsed);
    }
    if (!recording) {
      LOG_WARN(kTarget, fmt::format("ignoring unreadable sidecar {}", path_text(path)));
      continue;
    }
    std::string id = recording->recording_id;
    std::uint64_t footprint = add_saturating(recording->bytes, bytes->size());
    if (recording->thumbnail) footprint = add_saturating(footprint, size_in(dir_fd, *recording->thumbnail));
    recordings.insert_or_assign(std::move(id), Store::Entry{std::move(*recording), footprint});
  }
  return recordings;
}

const Store::CameraIndex* camera_entry(const Store::Index& index, std::string_view camera) {
  const auto it = index.find(camera);
  return it == index.end() ? nullptr : &it->second;
}

}  // namespace

std::expected<Store, StoreError> load_index(fs::path root, std::span<const std::string> cameras) {
  Store store(std::move(root));
  for (const std::string& camera : cameras) {
    const fs::path dir = camera_dir(store.root(), camera);
    if (auto made = create_dir_all(partial_dir(dir)); !made) return std::unexpected(made.error());
    store.index_.insert_or_assign(camera, read_camera(dir));
  }
  return store;
}

RecordingFiles Store::recording_files(std::string_view camera, std::string_view recording_id) const {
  return framlet::recording_files(root_, camera, recording_id);
}

bool Store::index_contains(std::string_view camera, std::string_view recording_id) const {
  const CameraIndex* entry = camera_entry(index_, camera);
  return entry != nullptr && entry->contains(recording_id);
}

std::optional<Recording> Store::index_get(std::string_view camera, std::string_view recording_id) const {
  const CameraIndex* entry = camera_entry(index_, camera);
  if (entry == nullptr) return std::nullopt;
  const auto it = entry->find(recording_id);
  if (it == entry->end()) return std::nullopt;
  return with_path(root_, it->second.recording);
}

RecordingPage Store::index_list(std::string_view camera, std::optional<std::string_view> session_id,
                                std::optional<std::uint64_t> since_ms, std::optional<std::uint64_t> until_ms,
                                std::optional<std::uint64_t> limit) const {
  const std::uint64_t wanted = std::clamp<std::uint64_t>(limit.value_or(kDefaultListLimit), 1, kMaxListLimit);
  RecordingPage page;
  const CameraIndex* entry = camera_entry(index_, camera);
  if (entry == nullptr) return page;

  std::vector<const Recording*> matches;
  for (const auto& [id, stored] : *entry) {
    const Recording& r = stored.recording;
    if (session_id && r.session_id != *session_id) continue;
    if (since_ms && r.started_at_ms < *since_ms) continue;
    if (until_ms && r.started_at_ms > *until_ms) continue;
    matches.push_back(&r);
  }
  page.total = matches.size();
  const auto shown = static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(wanted, matches.size()));
  // Newest first; equal starts by id descending in byte order.
  std::partial_sort(matches.begin(), matches.begin() + shown, matches.end(), [](const Recording* a, const Recording* b) {
    if (a->started_at_ms != b->started_at_ms) return a->started_at_ms > b->started_at_ms;
    return a->recording_id > b->recording_id;
  });
  page.recordings.reserve(static_cast<std::size_t>(shown));
  for (auto it = matches.begin(); it != matches.begin() + shown; ++it) page.recordings.push_back(with_path(root_, **it));
  return page;
}

std::size_t Store::recording_count(std::string_view camera) const {
  const CameraIndex* entry = camera_entry(index_, camera);
  return entry == nullptr ? 0 : entry->size();
}

std::expected<Recording, SidecarWriteError> Store::save_recording(const Recording& recording) {
  const fs::path sidecar = recording_files(recording.camera, recording.recording_id).sidecar;
  if (auto written = write_sidecar(sidecar, recording); !written) return std::unexpected(std::move(written.error()));
  const fs::path dir = camera_dir(root_, recording.camera);
  return index_recording(recording, footprint_of(dir, recording, framlet::file_size(sidecar)));
}

Recording Store::index_recording(const Recording& recording, std::uint64_t footprint) {
  Recording out = with_path(root_, recording);
  auto entry = index_.find(recording.camera);
  if (entry == index_.end()) entry = index_.emplace(recording.camera, CameraIndex{}).first;
  // A recording saved again under its id has had its files replaced.
  if (const auto old = entry->second.find(recording.recording_id); old != entry->second.end())
    changes_.removed_bytes = add_saturating(changes_.removed_bytes, old->second.footprint);
  entry->second.insert_or_assign(recording.recording_id, Entry{recording, footprint});
  changes_.added_bytes = add_saturating(changes_.added_bytes, footprint);
  ++changes_.generation;
  return out;
}

std::optional<Recording> Store::delete_recording(std::string_view camera, std::string_view recording_id,
                                                 std::optional<std::uint64_t> started_at_ms) {
  const auto entry = index_.find(camera);
  if (entry == index_.end()) return std::nullopt;
  const auto found = entry->second.find(recording_id);
  if (found == entry->second.end()) return std::nullopt;
  if (started_at_ms && found->second.recording.started_at_ms != *started_at_ms) return std::nullopt;
  // Out of the index first, then off the disk.
  auto node = entry->second.extract(found);
  changes_.removed_bytes = add_saturating(changes_.removed_bytes, node.mapped().footprint);
  ++changes_.generation;
  const Recording& r = node.mapped().recording;
  const fs::path dir = camera_dir(root_, camera);
  remove_logged(dir / r.file);
  if (r.thumbnail) remove_logged(dir / *r.thumbnail);
  remove_logged(recording_files(camera, recording_id).sidecar);
  return with_path(root_, r);
}

std::vector<std::string> Store::camera_ids() const {
  std::vector<std::string> out;
  out.reserve(index_.size());
  for (const auto& [camera, recordings] : index_) out.push_back(camera);
  return out;
}

std::uint64_t partial_bytes(const fs::path& root, std::span<const std::string> cameras) {
  std::uint64_t total = 0;
  for (const std::string& camera : cameras) {
    const fs::path work = partial_dir(camera_dir(root, camera));
    detail::DirListing listing(work);
    while (const auto name = listing.next())
      total = add_saturating(total, detail::regular_size_not_followed(work / *name));
  }
  return total;
}

std::vector<RetentionCandidate> Store::eviction_candidates() const {
  std::size_t count = 0;
  for (const auto& [camera, recordings] : index_) count += recordings.size();
  std::vector<RetentionCandidate> candidates;
  candidates.reserve(count);
  for (const auto& [camera, recordings] : index_) {
    for (const auto& [id, stored] : recordings) {
      const Recording& r = stored.recording;
      candidates.push_back({camera, id, r.started_at_ms, r.ended_at_ms, stored.footprint});
    }
  }
  return candidates;
}

DiskFacts measure_disk(const fs::path& root, std::span<const std::string> cameras) {
  return DiskFacts{.free_bytes = free_bytes(root), .partial_bytes = partial_bytes(root, cameras)};
}

DiskFacts disk_since(const DiskFacts& measured, const StoreChanges& then, const StoreChanges& now) {
  DiskFacts facts = measured;
  if (facts.free_bytes) facts.free_bytes = add_saturating(*facts.free_bytes, now.removed_bytes - then.removed_bytes);
  const std::uint64_t indexed = now.added_bytes - then.added_bytes;
  facts.partial_bytes = facts.partial_bytes > indexed ? facts.partial_bytes - indexed : 0;
  return facts;
}

std::uint64_t Store::stored_bytes() const {
  std::uint64_t total = 0;
  for (const auto& [camera, recordings] : index_)
    for (const auto& [id, stored] : recordings) total = add_saturating(total, stored.recording.bytes);
  return total;
}

SharedStore::SharedStore(Store store) : state_(std::make_shared<State>(std::move(store))) {}

Awaitable<SharedStore::Guard> SharedStore::lock() const {
  auto state = state_;  // the store outlives the wait even if this handle goes
  AsyncMutex::Guard held = co_await state->mutex.lock();
  co_return Guard(std::move(held), state, state->store);
}

std::optional<SharedStore::Guard> SharedStore::try_lock() const {
  auto held = state_->mutex.try_lock();
  if (!held) return std::nullopt;
  return Guard(std::move(*held), state_, state_->store);
}

Awaitable<std::expected<Recording, SidecarWriteError>> SharedStore::write_and_index(Recording recording) const {
  const RecordingFiles files = framlet::recording_files(root(), recording.camera, recording.recording_id);
  // The footprint is measured with the write, on the pool, so the index
  // takes it without touching the disk under the lock.
  auto write = [&files, &recording]() -> std::expected<std::uint64_t, SidecarWriteError> {
    if (auto written = write_sidecar(files.sidecar, recording); !written) return std::unexpected(std::move(written.error()));
    return footprint_of(files.dir, recording, framlet::file_size(files.sidecar));
  };
  std::expected<std::uint64_t, SidecarWriteError> written = co_await run_blocking(std::move(write));
  if (!written) co_return std::unexpected(std::move(written.error()));
  auto guard = co_await lock();
  co_return guard->index_recording(recording, *written);
}

}  // namespace framlet
