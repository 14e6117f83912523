#pragma once
// The recording store: the storage root and the in-memory index of every
// finished recording, built once from the sidecars at start and changed only by
// saves and deletions. One instance is shared behind one mutex (SharedStore);
// no operation takes a lock of its own. A finished recording's sidecar is
// written outside the lock by the camera that owns its id; the lock is taken
// only to put the record into the index (SharedStore::write_and_index). Each
// entry keeps the recording's footprint on disk, measured when it is indexed,
// and the store counts its changes, so a sweep plans from the index under the
// lock and knows when the index is no longer the one it planned from.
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
#include <utility>
#include <vector>

#include "retention/planner.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/runtime.hpp"
#include "storage/error.hpp"
#include "storage/layout.hpp"
#include "storage/sidecar.hpp"
#include "sys/dir.hpp"

namespace framlet {

// What the index has gone through since the store opened: one generation per
// change (a recording indexed or deleted), and the footprints it gained and
// lost. A figure of the disk measured at one generation is brought to a later
// one with these (disk_since), and an unchanged generation tells a plan made
// from the index that the index is still the one it was made from.
struct StoreChanges {
  std::uint64_t generation = 0;
  std::uint64_t added_bytes = 0;    // footprints indexed, saturating
  std::uint64_t removed_bytes = 0;  // footprints deleted or replaced, saturating
  bool operator==(const StoreChanges&) const = default;
};

// One page of a camera's recordings, newest first.
struct RecordingPage {
  std::vector<Recording> recordings;  // `path` filled, at most the limit long
  std::uint64_t total = 0;            // every match, however many were returned
  bool operator==(const RecordingPage&) const = default;
};

class Store {
 public:
  // One indexed recording and what it takes on disk: its video as recorded
  // plus its sidecar and thumbnail, measured when it was indexed, so that a
  // sweep plans from the index alone.
  struct Entry {
    Recording recording;  // `path` empty
    std::uint64_t footprint = 0;
    bool operator==(const Entry&) const = default;
  };
  // Recordings of one camera by id; both maps are in byte order of their keys.
  using CameraIndex = std::map<std::string, Entry, std::less<>>;
  using Index = std::map<std::string, CameraIndex, std::less<>>;

  // A store over `root` with an empty index; load_index is the usual way in.
  explicit Store(std::filesystem::path root) : root_(std::move(root)) {}

  // `storage.dir` exactly as configured.
  const std::filesystem::path& root() const { return root_; }
  const Index& index() const { return index_; }

  // Every file of the recording (recording_files under the root); pure path
  // arithmetic, nothing is checked or created.
  RecordingFiles recording_files(std::string_view camera, std::string_view recording_id) const;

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
  // sidecar write's. The camera directory must exist. The write happens under
  // the store's lock, since the Store is reached only through a Guard, so the
  // service never calls it: a camera saving its own recording uses
  // SharedStore::write_and_index, which writes without it. It is the one-step
  // way to lay out a store for tests and benchmarks.
  std::expected<Recording, SidecarWriteError> save_recording(const Recording& recording);
  // Deletes the recording for good: first its sidecar, the record a restart
  // reads, is moved into the work area as "{id}.deleted" (one rename, which
  // fails as a whole); only then does the index let go of it and its video
  // and thumbnail go, and last the moved sidecar. Gives the removed record
  // with `path` filled, or nothing when the index has no such recording (or,
  // given a start, none that started then: a sweep deletes the one it planned
  // for, never one made since under the same id). When the sidecar cannot be
  // moved, nothing has changed and the error names it. A video or thumbnail
  // that cannot be removed is logged and left to finish_deletes, and the
  // moved sidecar stays as its mark, so a restart removes it too instead of
  // adopting the video.
  std::expected<std::optional<Recording>, StoreError> delete_recording(
      std::string_view camera, std::string_view recording_id,
      std::optional<std::uint64_t> started_at_ms = std::nullopt);
  // Removes what deletes left behind (see delete_recording), as far as it
  // goes now; what still cannot be removed stays for the next call.
  void finish_deletes();
  // Whether any delete has left files behind.
  bool has_unfinished_deletes() const { return !unfinished_deletes_.empty(); }
  // True while a delete of the recording has left files behind: its id is
  // not taken again until they are gone.
  bool delete_unfinished(std::string_view camera, std::string_view recording_id) const;

  // Sum of `bytes` over the index; reads nothing from disk.
  std::uint64_t stored_bytes() const;
  // One candidate per recording, in index order, its bytes the footprint;
  // reads nothing from disk.
  std::vector<RetentionCandidate> eviction_candidates() const;
  // The indexed cameras, in byte order; reads nothing from disk.
  std::vector<std::string> camera_ids() const;
  // The index's changes so far.
  const StoreChanges& changes() const { return changes_; }

 private:
  friend class SharedStore;
  // Puts the record (its `path` empty) into the index with its footprint,
  // replacing one with the same id, and gives it with `path` filled; its
  // sidecar must be written already. Never fails and touches no file.
  Recording index_recording(const Recording& recording, std::uint64_t footprint);

  friend std::expected<Store, StoreError> load_index(std::filesystem::path root,
                                                     std::span<const std::string> cameras);
  // Removes the `files` of a recording out of the index and then, when
  // `marked`, its moved sidecar; true once all of them are gone.
  static bool finish_delete(const sys::Dir& dir, const sys::Dir& work, const std::vector<std::string>& files,
                            const RecordingFiles& names, bool marked);

  std::filesystem::path root_;
  Index index_;
  StoreChanges changes_;
  // (camera, id) of each delete that left files behind, and their names.
  std::map<std::pair<std::string, std::string>, std::vector<std::string>> unfinished_deletes_;
};

// Creates {root}/{camera}/.partial for each camera (parents included, mode
// 0777 before the umask) and indexes the Recording sidecars of each camera
// directory, each with its footprint (the video's size and the sidecar's
// length as read, the thumbnail's size by one stat). A sidecar is indexed only
// when it is a regular file, names its own directory's camera and its own file
// name's id, points only at that recording's video ("{id}.mp4" or "{id}.mkv")
// and thumbnail ("{id}.jpg"), and carries no more metadata or session id than
// a start accepts; its `bytes` is the video's size as measured, whatever it
// claims. Sidecars that cannot be read or fail a check are skipped with a WARN
// line and left on disk; the camera's recovery then adopts the video they
// named like any video without one. Fails with the first creation error, or
// with ELOOP naming a camera directory or work area that is a symbolic link
// ("{path} is a symbolic link"; the root may be one); the cameras after it are
// not looked at. Last it removes what deletes of an earlier run left
// (finish_deletes). Runs before the store is shared.
std::expected<Store, StoreError> load_index(std::filesystem::path root, std::span<const std::string> cameras);

// Total size of the regular files in the work areas of `cameras` (a work area
// that is a link counts nothing). Touches
// only the disk, so it needs no lock: run it on the blocking pool.
std::uint64_t partial_bytes(const std::filesystem::path& root, std::span<const std::string> cameras);

// The root's free space and the size of the work areas of `cameras`: the
// disk's part of a sweep's inputs. Touches only the disk: run it on the
// blocking pool, without the store's lock.
DiskFacts measure_disk(const std::filesystem::path& root, std::span<const std::string> cameras);

// Figures measured while the index stood at `then`, brought to the index at
// `now`: what was deleted since has freed its footprint, and what was
// indexed since has left the work areas. Both err towards evicting less.
DiskFacts disk_since(const DiskFacts& measured, const StoreChanges& then, const StoreChanges& now);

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

  // The storage root; fixed for the store's life, so read without the lock.
  const std::filesystem::path& root() const { return state_->root; }

  // Suspends until the store is free.
  [[nodiscard]] Awaitable<Guard> lock() const;
  // The store at once when it is free, for code outside any task (start-up
  // checks, tests); nothing when another holder has it.
  [[nodiscard]] std::optional<Guard> try_lock() const;

  // Writes the Recording sidecar on the blocking pool without the lock (the
  // caller owns the recording id: its camera, which nothing else writes
  // under) and measures its footprint there, then takes the lock only to
  // index the record. Gives the record with `path` filled; on failure the
  // index is unchanged and the error is the sidecar write's.
  [[nodiscard]] Awaitable<std::expected<Recording, SidecarWriteError>> write_and_index(Recording recording) const;

 private:
  struct State {
    explicit State(Store s) : root(s.root()), store(std::move(s)) {}
    AsyncMutex mutex;
    const std::filesystem::path root;
    Store store;
  };
  std::shared_ptr<State> state_;
};

}  // namespace framlet
