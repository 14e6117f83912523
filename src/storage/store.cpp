#include "storage/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "json/writer.hpp"
#include "logging/log.hpp"
#include "runtime/blocking.hpp"
#include "storage/files.hpp"
#include "storage/layout.hpp"
#include "storage/listing.hpp"
#include "sys/stat_path.hpp"
#include "sys/unique_fd.hpp"
#include "text/text.hpp"
#include "units/units.hpp"

namespace framlet {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kDefaultListLimit = 50;
constexpr std::uint64_t kMaxListLimit = 500;

std::string file_name(const fs::path& path) { return path.filename().string(); }

bool is_dir_followed(const fs::path& path) {
  const auto st = sys::stat_path(path);
  return st && S_ISDIR(st->st_mode);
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

// A sidecar is believed only as far as the files bear it out: it describes
// the camera whose directory holds it and the recording its file name gives,
// it points only at that recording's own files, and it carries nothing a
// start could not have set. One that fails is not indexed, and the video it
// names, if any, is adopted by the camera's recovery like any video without
// a sidecar, so nothing is lost and nothing of it reaches another camera's
// topics, another recording's files or a reply too large to send.
bool passes_checks(const Recording& r, std::string_view camera, std::string_view stem) {
  if (r.camera != camera || r.recording_id != stem || !is_valid_recording_id(r.recording_id)) return false;
  const RecordingFiles own = recording_files(fs::path(), camera, r.recording_id);
  if (r.file != own.mp4.filename().native() && r.file != own.mkv.filename().native()) return false;
  if (r.thumbnail && *r.thumbnail != own.thumbnail.filename().native()) return false;
  if (r.session_id && r.session_id->size() > kMaxSessionIdBytes) return false;
  return !r.metadata || write_json_compact(*r.metadata).size() <= kMaxMetadataBytes;
}

// The recorded video plus the sidecar of `sidecar_bytes` and the thumbnail
// as it is now in `dir`; a thumbnail gone counts 0.
std::uint64_t footprint_of(const sys::Dir& dir, const Recording& r, std::uint64_t sidecar_bytes) {
  std::uint64_t bytes = add_saturating(r.bytes, sidecar_bytes);
  if (r.thumbnail) bytes = add_saturating(bytes, detail::regular_size(dir, *r.thumbnail));
  return bytes;
}

// The same for a recording whose sidecar has just been written under the root.
std::uint64_t footprint_on_disk(const fs::path& root, const Recording& r) {
  const auto dir = open_camera_dir(root, r.camera);
  if (!dir) return r.bytes;
  const RecordingFiles files = recording_files(root, r.camera, r.recording_id);
  return footprint_of(*dir, r, detail::regular_size(*dir, files.sidecar.filename().native()));
}

Store::CameraIndex read_camera(const sys::Dir& dir, std::string_view camera) {
  Store::CameraIndex recordings;
  detail::DirListing listing(dir);
  while (const auto name = listing.next()) {
    if (file_extension(*name) != kJsonExtension) continue;
    const fs::path path = dir.path_of(*name);
    auto bytes = detail::read_regular(dir, *name);
    if (!bytes && !bytes.error().is_not_a_file()) {
      LOG_WARN(kStorageTarget, fmt::format("could not read {}: {}", path_text(path), bytes.error().message()));
      continue;
    }
    const std::string_view stem = std::string_view(*name).substr(0, name->size() - kJsonExtension.size() - 1);
    std::optional<Recording> recording;
    if (bytes) {
      if (auto parsed = parse_recording(*bytes); parsed && passes_checks(*parsed, camera, stem))
        recording = std::move(*parsed);
    }
    if (!recording) {
      LOG_WARN(kStorageTarget, fmt::format("ignoring unreadable sidecar {}", path_text(path)));
      continue;
    }
    // What retention counts is what the video takes on disk, not the number
    // the sidecar claims; a video that is no regular file counts nothing.
    recording->bytes = detail::regular_size(dir, recording->file);
    std::string id = recording->recording_id;
    const std::uint64_t footprint = footprint_of(dir, *recording, bytes->size());
    recordings.insert_or_assign(std::move(id), Store::Entry{std::move(*recording), footprint});
  }
  return recordings;
}

// Creates the directory `name` in `parent` when it is missing and opens it,
// never through a link: a link is refused by name.
std::expected<sys::Dir, StoreError> made_dir(const sys::Dir& parent, std::string_view name) {
  if (auto made = parent.make_dir(name); !made) return std::unexpected(StoreError(made.error().os_error()));
  auto dir = parent.open_dir(name);
  if (!dir && dir.error().os_error() == ELOOP)
    return std::unexpected(StoreError::at(path_text(parent.path_of(name)), ELOOP));
  if (!dir) return std::unexpected(StoreError(dir.error().os_error()));
  return std::move(*dir);
}

// The camera directory of the recording, where its sidecar is written.
std::expected<void, SidecarWriteError> write_recording_sidecar(const fs::path& root, const Recording& recording) {
  const auto dir = open_camera_dir(root, recording.camera);
  if (!dir) return std::unexpected(SidecarWriteError::os(dir.error().os_error()));
  const fs::path sidecar = recording_files(root, recording.camera, recording.recording_id).sidecar;
  return write_sidecar(*dir, sidecar.filename().native(), recording);
}

// The files a delete that did not finish left of recording `id`: those its
// moved sidecar `mark` names, as far as the sidecar is believed, else every
// name the recording could have.
std::vector<std::string> left_by_delete(const sys::Dir& work, std::string_view mark, std::string_view camera,
                                        std::string_view id) {
  if (auto bytes = detail::read_regular(work, mark)) {
    if (auto r = parse_recording(*bytes); r && passes_checks(*r, camera, id)) {
      std::vector<std::string> files{r->file};
      if (r->thumbnail) files.push_back(*r->thumbnail);
      return files;
    }
  }
  const RecordingFiles names = recording_files(fs::path(), camera, id);
  return {file_name(names.mp4), file_name(names.mkv), file_name(names.thumbnail)};
}

const Store::CameraIndex* camera_entry(const Store::Index& index, std::string_view camera) {
  const auto it = index.find(camera);
  return it == index.end() ? nullptr : &it->second;
}

}  // namespace

std::expected<Store, StoreError> load_index(fs::path root, std::span<const std::string> cameras) {
  Store store(std::move(root));
  if (cameras.empty()) return store;
  // The root may be a link (administrators make it one); nothing below it may:
  // a camera directory or a work area that leads elsewhere is refused, since
  // every scan and clean-up would act there.
  if (auto made = create_dir_all(store.root()); !made) return std::unexpected(made.error());
  auto top = sys::Dir::open(store.root());
  if (!top) return std::unexpected(StoreError(top.error().os_error()));
  for (const std::string& camera : cameras) {
    auto dir = made_dir(*top, camera);
    if (!dir) return std::unexpected(dir.error());
    auto work = made_dir(*dir, kPartialDirName);
    if (!work) return std::unexpected(work.error());
    store.index_.insert_or_assign(camera, read_camera(*dir, camera));
    // Deletes an earlier run could not finish: their files go now, before the
    // recovery could take a leftover video for one to adopt.
    detail::DirListing marks(*work);
    while (const auto name = marks.next()) {
      const std::string_view id = file_stem(*name);
      if (file_extension(*name) != kDeletedExtension || !is_valid_recording_id(id)) continue;
      store.unfinished_deletes_.insert_or_assign({camera, std::string(id)}, left_by_delete(*work, *name, camera, id));
    }
  }
  store.finish_deletes();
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
  if (auto written = write_recording_sidecar(root_, recording); !written)
    return std::unexpected(std::move(written.error()));
  return index_recording(recording, footprint_on_disk(root_, recording));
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

std::expected<std::optional<Recording>, StoreError> Store::delete_recording(
    std::string_view camera, std::string_view recording_id, std::optional<std::uint64_t> started_at_ms) {
  const auto entry = index_.find(camera);
  if (entry == index_.end()) return std::nullopt;
  const auto found = entry->second.find(recording_id);
  if (found == entry->second.end()) return std::nullopt;
  if (started_at_ms && found->second.recording.started_at_ms != *started_at_ms) return std::nullopt;

  // The sidecar goes first and in one step: until it has gone, a restart
  // would read the recording back, so a failure here leaves everything as it
  // was. Moved rather than removed, it marks what is still to go.
  const RecordingFiles files = recording_files(camera, recording_id);
  const auto fail = [&](const std::filesystem::path& path, int err) {
    return std::unexpected(StoreError::at(path_text(path), err));
  };
  const auto dir = open_camera_dir(root_, camera);
  if (!dir) return fail(files.dir, dir.error().os_error());
  const auto work = dir->open_dir(kPartialDirName);
  if (!work) return fail(files.deleted.parent_path(), work.error().os_error());
  bool marked = true;
  if (auto moved = dir->rename(file_name(files.sidecar), *work, file_name(files.deleted)); !moved) {
    if (moved.error().os_error() != ENOENT) return fail(files.sidecar, moved.error().os_error());
    marked = false;  // no sidecar: nothing a restart would read
  }

  auto node = entry->second.extract(found);
  changes_.removed_bytes = add_saturating(changes_.removed_bytes, node.mapped().footprint);
  ++changes_.generation;
  const Recording& r = node.mapped().recording;
  std::vector<std::string> left{r.file};
  if (r.thumbnail) left.push_back(*r.thumbnail);
  if (!finish_delete(*dir, *work, left, files, marked))
    unfinished_deletes_.insert_or_assign({std::string(camera), std::string(recording_id)}, std::move(left));
  return with_path(root_, r);
}

bool Store::finish_delete(const sys::Dir& dir, const sys::Dir& work, const std::vector<std::string>& files,
                          const RecordingFiles& names, bool marked) {
  bool done = true;
  for (const std::string& name : files) done = remove_logged(dir, name) && done;
  return done && (!marked || remove_logged(work, file_name(names.deleted)));
}

void Store::finish_deletes() {
  for (auto it = unfinished_deletes_.begin(); it != unfinished_deletes_.end();) {
    const auto& [camera, id] = it->first;
    const RecordingFiles names = recording_files(camera, id);
    const auto dir = open_camera_dir(root_, camera);
    const auto work = dir ? dir->open_dir(kPartialDirName) : std::expected<sys::Dir, sys::Error>(sys::Dir());
    bool done = false;
    if (dir && work) {
      // A recording indexed under the id meanwhile (a sidecar put back by
      // hand) owns those names now: only the mark goes.
      done = index_contains(camera, id) ? remove_logged(*work, file_name(names.deleted))
                                        : finish_delete(*dir, *work, it->second, names, true);
    }
    it = done ? unfinished_deletes_.erase(it) : std::next(it);
  }
}

bool Store::delete_unfinished(std::string_view camera, std::string_view recording_id) const {
  return unfinished_deletes_.contains({std::string(camera), std::string(recording_id)});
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
    const auto work = open_work_dir(root, camera);
    if (!work) continue;
    detail::DirListing listing(*work);
    while (const auto name = listing.next()) total = add_saturating(total, detail::regular_size(*work, *name));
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
  // The footprint is measured with the write, on the pool, so the index
  // takes it without touching the disk under the lock.
  auto write = [root = root(), recording]() -> std::expected<std::uint64_t, SidecarWriteError> {
    if (auto written = write_recording_sidecar(root, recording); !written) return std::unexpected(std::move(written.error()));
    return footprint_on_disk(root, recording);
  };
  std::expected<std::uint64_t, SidecarWriteError> written = co_await run_blocking(std::move(write));
  if (!written) co_return std::unexpected(std::move(written.error()));
  auto guard = co_await lock();
  co_return guard->index_recording(recording, *written);
}

}  // namespace framlet
