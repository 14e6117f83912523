#include "service/services.hpp"

#include <utility>

#include "logging/log.hpp"
#include "runtime/blocking.hpp"
#include "storage/files.hpp"
#include "text/text.hpp"
#include "units/units.hpp"

namespace framlet {

namespace {

// Queues the event without waiting; a full or closed channel drops it with a
// WARN line.
void send_recording_event(const Sender<RecordingEvent>& events, RecordingEvent event) {
  if (auto sent = events.try_send(event); !sent) {
    LOG_WARN(kServiceTarget, "dropped a recording event: " + sent.error().message());
  }
}

}  // namespace

Reply not_found_reply(std::string_view recording_id) {
  return Reply::failure("not-found", "no recording " + text::quoted(recording_id) + " on this camera");
}

Awaitable<Reply> handle_delete(const ServiceState& state, const RecorderHandle& recorder, std::string recording_id) {
  const CameraStatus status = camera_status_snapshot(recorder);
  if (status.recording && status.recording->recording_id == recording_id) {
    co_return Reply::failure("busy", text::quoted(recording_id) + " is still recording; stop it first");
  }

  std::optional<Recording> deleted;
  {
    auto guard = co_await state.store.lock();
    deleted = co_await run_blocking([&] { return guard->delete_recording(recorder.camera, recording_id); });
  }
  if (!deleted) co_return not_found_reply(recording_id);

  LOG_INFO(kServiceTarget, "recording deleted on request", logging::display("camera", recorder.camera),
           logging::text("id", recording_id));
  send_recording_event(state.recording_events, deleted_event(*deleted));
  co_return Reply::success(write_delete_result(*deleted));
}

Awaitable<std::vector<SweptRecording>> sweep(const ServiceState& state) {
  const RetentionConfig retention = state.retention->get();

  std::vector<SweptRecording> swept;
  {
    auto guard = co_await state.store.lock();
    swept = co_await run_blocking([&] {
      Store& store = *guard;
      const SweepInputs inputs = store.sweep_inputs();
      const std::vector<Eviction> plan = plan_evictions(inputs.candidates, inputs.disk, retention, wall_clock_ms());
      std::vector<SweptRecording> done;
      for (const Eviction& eviction : plan) {
        // A recording that went since the plan was made is simply skipped.
        if (auto removed = store.delete_recording(eviction.camera, eviction.recording_id)) {
          done.push_back(SweptRecording{std::move(*removed), eviction});
        }
      }
      return done;
    });
  }

  for (const SweptRecording& entry : swept) {
    LOG_INFO(kServiceTarget, "recording evicted by retention", logging::display("camera", entry.recording.camera),
             logging::display("id", entry.recording.recording_id),
             logging::debug("reason", std::string(variant_name(entry.eviction.reason))),
             logging::number("bytes", entry.eviction.bytes));
    send_recording_event(state.recording_events,
                         evicted_event(entry.recording, entry.eviction.reason, entry.eviction.bytes));
  }
  co_return swept;
}

Awaitable<StatusFigures> status_figures(const ServiceState& state, std::string_view camera) {
  const RetentionConfig retention = state.retention->get();

  StatusFigures figures;
  {
    auto guard = co_await state.store.lock();
    // On the pool: the walk of the work areas and the statvfs wait for the
    // disk, and a disk that stalls must not stop the request thread (and the
    // MQTT keep-alive with it).
    figures = co_await run_blocking([&] {
      const Store& store = *guard;
      StatusFigures read;
      read.camera_recordings = store.recording_count(camera);
      StorageUsage& usage = read.storage;
      usage.dir = path_text(store.root());
      for (const auto& [configured, handle] : state.recorders) usage.recordings += store.recording_count(configured);
      usage.used_mb = bytes_to_megabytes(store.stored_bytes());
      usage.in_progress_mb = bytes_to_megabytes(store.partial_bytes());
      if (const auto free = free_bytes(store.root())) usage.free_mb = bytes_to_megabytes(*free);
      usage.max_total_mb = retention.max_total_mb;
      usage.min_free_mb = retention.min_free_mb;
      usage.stop_below_free_mb = retention.stop_below_free_mb;
      usage.max_age_days = retention.max_age_days;
      return read;
    });
  }
  co_return figures;
}

}  // namespace framlet
