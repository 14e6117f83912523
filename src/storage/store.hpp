#pragma once
// The recording store: the storage root and the in-memory index of every
// finished recording, built once from the sidecars at start and changed only by
// saves and deletions. One instance is shared behind one mutex (SharedStore);
// no operation takes a lock of its own.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "retention/planner.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/runtime.hpp"
#include "storage/sidecar.hpp"

namespace framlet {

// The paths of one recording of one camera.
struct PartialPaths {
  std::filesystem::path dir;   // {root}/{camera}
  std::filesystem::path mkv;   // {dir}/.partial/{id}.mkv
  std::filesystem::path json;  // {dir}/.partial/{id}.json
  bool operator==(const PartialPaths&) const = default;
};

// One page of a camera's recordings, newest first.
struct RecordingPage {
  std::vector<Recording> recordings;  // `path` filled, at most the limit long
  std::uint64_t total = 0;            // every match, however many were returned
  bool operator==(const RecordingPage&) const = default;
};

// The operating-system error that stopped the store from opening, e.g. a
// camera directory that could not be created.
class StoreError {
 public:
  explicit StoreError(int os_error) : os_error_(os_error) {}
  int os_error() const { return os_error_; }
  // "Permission denied (os error 13)".
  std::string message() const;

 private:
  int os_error_;
};

class Store {
 public:
  // Recordings of one camera by id; both maps are in byte order of their keys.
  using CameraIndex = std::map<std::string, Recording, std::less<>>;
  using Index = std::map<std::string, CameraIndex, std::less<>>;

  // A store over `root` with an empty index; load_index is the usual way in.
  explicit Store(std::filesystem::path root) : root_(std::move(root)) {}

  // `storage.dir` exactly as configured.
  const std::filesystem::path& root() const { return root_; }
  const Index& index() const { return index_; }

  // Pure path arithmetic; nothing is checked or created.
  PartialPaths partial_paths(std::string_view camera, std::string_view recording_id) const;

  bool index_contains(std::string_view camera, std::string_view recording_id) const;
  // The recording with `path` filled.
  std::optional<Recording> index_get(std::string_view camera, std::string_view recording_id) const;
  // The camera's recordings matching every filter given (session id equal byte
  // for byte; `since_ms` <= start <= `until_ms`), newest first with equal starts
  // by id descending; the limit defaults to 50 and is kept within 1..500.
  RecordingPage index_list(std::string_view camera, std::optional<std::string_view> session_id,
                           std::optional<std::uint64_t> since_ms, std::optional<std::uint64_t> until_ms,
                           std::optional<std::uint64_t> limit) const;
  // The number of recordings of the camera; 0 when it has no entry.
  std::size_t recording_count(std::string_view camera) const;

  // Writes {root}/{camera}/{id}.json and puts the record (its `path` empty)
  // into the index, replacing one with the same id; gives the record with
  // `path` filled. On failure the index is unchanged and the error is the
  // sidecar write's. The camera directory must exist.
  std::expected<Recording, SidecarWriteError> save_recording(const Recording& recording);
  // Removes the recording from the index, then its video, thumbnail and
  // sidecar from disk (failures only logged); the removed record with `path`
  // filled, or nothing when the index has no such recording.
  std::optional<Recording> delete_recording(std::string_view camera, std::string_view recording_id);

  // One candidate per recording, in index order (cameras, then ids ascending).
  std::vector<RetentionCandidate> eviction_candidates() const;
  // Total size of the regular files in the work areas of every indexed camera.
  std::uint64_t partial_bytes() const;
  // Sum of `bytes` over the index; reads nothing from disk.
  std::uint64_t stored_bytes() const;

 private:
  friend std::expected<Store, StoreError> load_index(std::filesystem::path root,
                                                     std::span<const std::string> cameras);
  std::filesystem::path root_;
  Index index_;
};

// Creates {root}/{camera}/.partial for each camera (parents included, mode
// 0777 before the umask) and indexes the Recording sidecars of each camera
// directory. Sidecars that cannot be read or fail a check are skipped with a
// WARN line and left on disk. Fails with the first creation error; the cameras
// after it are not looked at. Runs before the store is shared.
std::expected<Store, StoreError> load_index(std::filesystem::path root, std::span<const std::string> cameras);

// The retention candidate of a recording of `camera` (the index key): its
// recorded video bytes plus the present sizes of its sidecar and thumbnail.
RetentionCandidate make_candidate(const std::filesystem::path& root, std::string_view camera,
                                  const Recording& recording);

// The one store of the service, shared by reference count behind one async
// mutex. The only way to the Store is through a Guard, which holds the lock.
// Waiting for the lock suspends the task and never parks a worker; the holder
// may run the store's file work on the blocking pool (run_blocking) while it
// holds the Guard, but should keep it only for one operation or a short
// sequence that must change index and files together.
class SharedStore {
 public:
  class Guard {
   public:
    Store& operator*() const { return *store_; }
    Store* operator->() const { return store_; }

   private:
    friend class SharedStore;
    Guard(AsyncMutex::Guard lock, std::shared_ptr<void> keep, Store& store)
        : keep_(std::move(keep)), lock_(std::move(lock)), store_(&store) {}
    std::shared_ptr<void> keep_;  // the store lives as long as a guard on it
    AsyncMutex::Guard lock_;
    Store* store_;
  };

  explicit SharedStore(Store store);

  // Suspends until the store is free.
  [[nodiscard]] Awaitable<Guard> lock() const;
  // The store at once when it is free, for code outside any task (start-up
  // checks, tests); nothing when another holder has it.
  [[nodiscard]] std::optional<Guard> try_lock() const;

 private:
  struct State {
    explicit State(Store s) : store(std::move(s)) {}
    AsyncMutex mutex;
    Store store;
  };
  std::shared_ptr<State> state_;
};

}  // namespace framlet
