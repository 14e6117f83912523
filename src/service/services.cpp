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
  request_recount(recorder);
  co_await send_recording_event(state.recording_events, deleted_event(*deleted));
  co_return Reply::success(write_delete_result(*deleted));
}

Awaitable<std::vector<SweptRecording>> sweep(const ServiceState& state) {
  const RetentionConfig retention = state.retention->get();

  // The disk is measured without the store's lock; what changed meanwhile is
  // caught by the deletes, which skip a recording that has gone.
  SweepSnapshot snapshot;
  {
    auto guard = co_await state.store.lock();
    snapshot = guard->sweep_snapshot();
  }
  const std::filesystem::path& root = state.store.root();
  SweepInputs inputs = co_await run_blocking([&] { return measure_sweep_inputs(root, snapshot); });

  std::vector<SweptRecording> swept;
  {
    auto guard = co_await state.store.lock();
    swept = co_await run_blocking([&] {
      Store& store = *guard;
      const std::vector<Eviction> plan = plan_evictions(inputs.candidates, inputs.disk, retention, wall_clock_ms());
      std::vector<SweptRecording> done;
      // What earlier deletes left behind goes first.
      store.finish_deletes();
      for (const Eviction& eviction : plan) {
        // A recording that went since the plan was made is simply skipped, and
        // one whose sidecar stays is not evicted: the sweep goes on without it.
        auto removed = store.delete_recording(eviction.camera, eviction.recording_id);
        if (!removed) {
          (void)delete_failure(removed.error());
        } else if (*removed) {
          done.push_back(SweptRecording{std::move(**removed), eviction});
        }
      }
      return done;
    });
  }

  // Every camera that lost recordings has its recorder count again (once,
  // however many it lost).
  for (const SweptRecording& entry : swept) {
    if (auto found = state.recorders.find(entry.recording.camera); found != state.recorders.end())
      request_recount(found->second);
  }
  for (const SweptRecording& entry : swept) {
    LOG_INFO(kServiceTarget, "recording evicted by retention", logging::display("camera", entry.recording.camera),
             logging::display("id", entry.recording.recording_id),
             logging::debug("reason", std::string(variant_name(entry.eviction.reason))),
             logging::number("bytes", entry.eviction.bytes));
    co_await send_recording_event(state.recording_events,
                                  evicted_event(entry.recording, entry.eviction.reason, entry.eviction.bytes));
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
