#include "service/services.hpp"

#include <utility>

#include "logging/log.hpp"
#include "runtime/blocking.hpp"
#include "storage/files.hpp"
#include "text/text.hpp"
#include "units/units.hpp"

namespace framlet {

namespace {

// Queues the event, waiting for room while the publisher catches up: an event
// lost while the broker takes what it is sent would leave a controller's list
// of recordings holding ones that are gone. Only a closed channel (the
// publisher has ended) drops it, with a WARN line.
Awaitable<void> send_recording_event(const Sender<RecordingEvent>& events, RecordingEvent event) {
  if (auto sent = co_await events.send(std::move(event)); !sent) {
    LOG_WARN(kServiceTarget, "dropped a recording event: " + sent.error().message());
  }
}

// "could not delete {path}: {error}", logged at WARN as it is given.
std::string delete_failure(const StoreError& error) {
  std::string message = "could not delete " + error.message();
  LOG_WARN(kServiceTarget, message);
  return message;
}

}  // namespace

Reply not_found_reply(std::string_view recording_id) {
  return Reply::failure("not-found", "no recording " + text::quoted(recording_id) + " on this camera");
}

Awaitable<Reply> handle_delete(const ServiceState& state, const RecorderHandle& recorder, std::string recording_id) {
  // The cell's copy, without the snapshot's device check: this runs on the
  // request thread, which never touches a file system.
  const CameraStatus status = recorder.status.get();
  if (status.recording && status.recording->recording_id == recording_id) {
    co_return Reply::failure("busy", text::quoted(recording_id) + " is still recording; stop it first");
  }

  std::expected<std::optional<Recording>, StoreError> outcome;
  {
    auto guard = co_await state.store.lock();
    // The recorder has made its last count at shutdown: a delete now would
    // leave its retained count wrong for good, so it is refused as the
    // recorder's commands are.
    if (counts_closed(recorder)) {
      const RecorderError offline = RecorderError::CameraOffline{};
      co_return Reply::failure(std::string(offline.code()), offline.message());
    }
    outcome = co_await run_blocking([&] { return guard->delete_recording(recorder.camera, recording_id); });
  }
  // A sidecar that stays would bring the recording back at the next start:
  // that is no delete, and nothing is announced.
  if (!outcome) co_return Reply::failure("io-error", delete_failure(outcome.error()));
  const std::optional<Recording>& deleted = *outcome;
  if (!deleted) co_return not_found_reply(recording_id);

  LOG_INFO(kServiceTarget, "recording deleted on request", logging::display("camera", recorder.camera),
           logging::text("id", recording_id));
  // The camera's retained status counts what it stores; its recorder, the
  // status's one writer, counts again.
  ask_recount(recorder);
  co_await send_recording_event(state.recording_events, deleted_event(*deleted));
  co_return Reply::success(write_delete_result(*deleted));
}

namespace {

// A sweep's plan and where it stands: the evictions still to carry out and
// the generation of the index they were planned from (with the sweep's own
// deletions since).
struct SweepPlan {
  std::vector<Eviction> evictions;
  std::size_t next = 0;
  std::optional<std::uint64_t> generation;
};

// Whether the camera's store may change behind its recorder: not once its
// recorder has made its last count, which no later change would reach.
bool counted_by_recorder(const ServiceState& state, std::string_view camera) {
  const auto found = state.recorders.find(camera);
  return found == state.recorders.end() || !counts_closed(found->second);
}

// The next eviction of the plan, carried out under the store's lock: the plan
// is made again first whenever the index changed since it was made by any
// hand but the sweep's, from the index as it now is and the figures measured
// at `measured_at` brought to it. Nothing once the plan is done or the stop
// is raised (`done` then), or when the planned recording is skipped.
Awaitable<std::optional<SweptRecording>> evict_next(const ServiceState& state, const RetentionConfig& retention,
                                                    const DiskFacts& measured, const StoreChanges& measured_at,
                                                    SweepPlan& plan, bool& done) {
  auto guard = co_await state.store.lock();
  // A stop raised while the step waited for the lock: no deletion begins.
  if (state.sweeps_stop.stop_requested()) {
    done = true;
    co_return std::nullopt;
  }
  Store& store = *guard;
  if (plan.generation != store.changes().generation) {
    const DiskFacts disk = disk_since(measured, measured_at, store.changes());
    plan.evictions = plan_evictions(store.eviction_candidates(), disk, retention, wall_clock_ms());
    plan.next = 0;
  }
  if (plan.next == plan.evictions.size()) {
    done = true;
    co_return std::nullopt;
  }
  const Eviction eviction = plan.evictions[plan.next++];
  std::optional<Recording> removed;
  if (counted_by_recorder(state, eviction.camera)) {
    auto outcome = co_await run_blocking(
        [&] { return store.delete_recording(eviction.camera, eviction.recording_id, eviction.started_at_ms); });
    // One whose sidecar stays is not evicted: the sweep goes on without it.
    if (!outcome) {
      (void)delete_failure(outcome.error());
    } else {
      removed = std::move(*outcome);
    }
  }
  plan.generation = store.changes().generation;
  if (!removed) co_return std::nullopt;
  co_return SweptRecording{std::move(*removed), eviction};
}

}  // namespace

Awaitable<std::vector<SweptRecording>> sweep(const ServiceState& state) {
  const RetentionConfig retention = state.retention->get();

  // The disk is measured without the store's lock; the index's changes read
  // just before say what it has to be brought up to when the plan is made.
  StoreChanges measured_at;
  std::vector<std::string> cameras;
  {
    auto guard = co_await state.store.lock();
    measured_at = guard->changes();
    cameras = guard->camera_ids();
    // What earlier deletes left behind goes first.
    if (guard->has_unfinished_deletes()) co_await run_blocking([&] { guard->finish_deletes(); });
  }
  const std::filesystem::path& root = state.store.root();
  const DiskFacts measured = co_await run_blocking([&] { return measure_disk(root, cameras); });

  // One eviction per step: deleted, counted again by its recorder, logged and
  // announced before the next. The stop is looked at between steps only, so
  // a shutdown never leaves a deletion without its line and its event.
  std::vector<SweptRecording> swept;
  SweepPlan plan;
  bool done = false;
  while (!done && !state.sweeps_stop.stop_requested()) {
    std::optional<SweptRecording> entry = co_await evict_next(state, retention, measured, measured_at, plan, done);
    if (!entry) continue;
    if (auto found = state.recorders.find(entry->recording.camera); found != state.recorders.end())
      ask_recount(found->second);
    LOG_INFO(kServiceTarget, "recording evicted by retention", logging::display("camera", entry->recording.camera),
             logging::display("id", entry->recording.recording_id),
             logging::debug("reason", std::string(variant_name(entry->eviction.reason))),
             logging::number("bytes", entry->eviction.bytes));
    co_await send_recording_event(state.recording_events,
                                  evicted_event(entry->recording, entry->eviction.reason, entry->eviction.bytes));
    swept.push_back(std::move(*entry));
  }
  co_return swept;
}

Awaitable<StatusFigures> status_figures(const ServiceState& state, std::string_view camera) {
  const RetentionConfig retention = state.retention->get();

  StatusFigures figures;
  std::vector<std::string> configured;
  for (const auto& entry : state.recorders) configured.push_back(entry.first);
  {
    // The index alone under the lock: counts and sums in memory.
    auto guard = co_await state.store.lock();
    const Store& store = *guard;
    figures.camera_recordings = store.recording_count(camera);
    for (const std::string& id : configured) figures.storage.recordings += store.recording_count(id);
    figures.storage.used_mb = bytes_to_megabytes(store.stored_bytes());
  }
  // On the pool and without the lock: the walk of the work areas and the
  // statvfs wait for the disk, and a disk that stalls must neither stop the
  // request thread (and the MQTT keep-alive with it) nor hold the store.
  const std::filesystem::path& root = state.store.root();
  const auto recorder = state.recorders.find(camera);
  struct DiskFigures {
    std::uint64_t partial = 0;
    std::optional<std::uint64_t> free;
    std::optional<CameraStatus> snapshot;
  };
  DiskFigures disk = co_await run_blocking([&] {
    DiskFigures read{partial_bytes(root, configured), free_bytes(root), std::nullopt};
    if (recorder != state.recorders.end()) read.snapshot = camera_status_snapshot(recorder->second);
    return read;
  });
  figures.snapshot = std::move(disk.snapshot);
  StorageUsage& usage = figures.storage;
  usage.dir = path_text(root);
  usage.in_progress_mb = bytes_to_megabytes(disk.partial);
  if (disk.free) usage.free_mb = bytes_to_megabytes(*disk.free);
  usage.max_total_mb = retention.max_total_mb;
  usage.min_free_mb = retention.min_free_mb;
  usage.stop_below_free_mb = retention.stop_below_free_mb;
  usage.max_age_days = retention.max_age_days;
  co_return figures;
}

}  // namespace framlet
