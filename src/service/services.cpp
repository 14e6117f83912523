#include "service/services.hpp"

#include <utility>

#include "json/writer.hpp"
#include "logging/log.hpp"
#include "runtime/blocking.hpp"
#include "storage/files.hpp"
#include "text/text.hpp"
#include "units/units.hpp"

namespace framlet {

namespace {

// What one hold of the store's lock gave the sweep.
struct SweepOutcome {
  std::vector<SweptRecording> swept;
};

// The figures read from the store and the disk under one hold of its lock.
struct StoreFigures {
  std::string dir;
  std::uint64_t recordings = 0;
  std::uint64_t stored_bytes = 0;
  std::uint64_t partial_bytes = 0;
  std::optional<std::uint64_t> free_bytes;
};

}  // namespace

void append_recording_object(std::string& out, const Recording& recording) {
  // The keys in byte order: the text write_json_compact gives for the
  // object, without the object.
  const auto optional = [&out](const auto& value, auto append) {
    if (value) {
      append(out, *value);
    } else {
      out += "null";
    }
  };
  out += R"({"bytes":)";
  append_json_number(out, recording.bytes);
  out += R"(,"camera":)";
  append_json_string(out, recording.camera);
  out += R"(,"duration_ms":)";
  append_json_number(out, recording.duration_ms);
  out += R"(,"end_reason":)";
  append_json_string(out, wire_name(recording.end_reason));
  out += R"(,"ended_at_ms":)";
  append_json_number(out, recording.ended_at_ms);
  out += R"(,"file":)";
  append_json_string(out, recording.file);
  out += R"(,"metadata":)";
  optional(recording.metadata, append_json_compact);
  out += R"(,"path":)";
  append_json_string(out, recording.path);
  out += R"(,"recording_id":)";
  append_json_string(out, recording.recording_id);
  out += R"(,"session_id":)";
  optional(recording.session_id, append_json_string);
  out += R"(,"started_at_ms":)";
  append_json_number(out, recording.started_at_ms);
  out += R"(,"thumbnail":)";
  optional(recording.thumbnail, append_json_string);
  out += '}';
}

JsonText recording_to_value(const Recording& recording) {
  JsonText value;
  append_recording_object(value.text, recording);
  return value;
}

Reply not_found_reply(std::string_view recording_id) {
  return Reply::failure("not-found", "no recording " + text::quoted(recording_id) + " on this camera");
}

void send_recording_event(const Sender<RecordingEvent>& events, RecordingEvent event) {
  if (auto sent = events.try_send(event); !sent) {
    LOG_WARN(kServiceTarget, "dropped a recording event: " + sent.error().message());
  }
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
  JsonText result{R"({"deleted":)"};
  append_recording_object(result.text, *deleted);
  result.text += '}';
  co_return Reply::success(std::move(result));
}

Awaitable<std::vector<SweptRecording>> sweep(const ServiceState& state) {
  const RetentionConfig retention = state.retention->get();

  SweepOutcome outcome;
  {
    auto guard = co_await state.store.lock();
    outcome = co_await run_blocking([&] {
      Store& store = *guard;
      const SweepInputs inputs = store.sweep_inputs();
      const std::vector<Eviction> plan = plan_evictions(inputs.candidates, inputs.disk, retention, wall_clock_ms());
      SweepOutcome done;
      for (const Eviction& eviction : plan) {
        // A recording that went since the plan was made is simply skipped.
        if (auto removed = store.delete_recording(eviction.camera, eviction.recording_id)) {
          done.swept.push_back(SweptRecording{std::move(*removed), eviction});
        }
      }
      return done;
    });
  }

  for (const SweptRecording& entry : outcome.swept) {
    LOG_INFO(kServiceTarget, "recording evicted by retention", logging::display("camera", entry.recording.camera),
             logging::display("id", entry.recording.recording_id),
             logging::debug("reason", std::string(variant_name(entry.eviction.reason))),
             logging::number("bytes", entry.eviction.bytes));
    send_recording_event(state.recording_events,
                         evicted_event(entry.recording, entry.eviction.reason, entry.eviction.bytes));
  }
  co_return std::move(outcome.swept);
}

Awaitable<StorageUsage> storage_usage(const ServiceState& state) {
  const RetentionConfig retention = state.retention->get();

  StoreFigures figures;
  {
    auto guard = co_await state.store.lock();
    // On the pool: the walk of the work areas and the statvfs wait for the
    // disk, and a disk that stalls must not stop the request thread (and the
    // MQTT keep-alive with it).
    figures = co_await run_blocking([&] {
      const Store& store = *guard;
      StoreFigures read;
      read.dir = path_text(store.root());
      for (const auto& [camera, handle] : state.recorders) read.recordings += store.recording_count(camera);
      read.stored_bytes = store.stored_bytes();
      read.partial_bytes = store.partial_bytes();
      read.free_bytes = free_bytes(store.root());
      return read;
    });
  }

  StorageUsage usage;
  usage.dir = std::move(figures.dir);
  usage.recordings = figures.recordings;
  usage.used_mb = bytes_to_megabytes(figures.stored_bytes);
  usage.in_progress_mb = bytes_to_megabytes(figures.partial_bytes);
  if (figures.free_bytes) usage.free_mb = bytes_to_megabytes(*figures.free_bytes);
  usage.max_total_mb = retention.max_total_mb;
  usage.min_free_mb = retention.min_free_mb;
  usage.stop_below_free_mb = retention.stop_below_free_mb;
  usage.max_age_days = retention.max_age_days;
  co_return usage;
}

}  // namespace framlet
