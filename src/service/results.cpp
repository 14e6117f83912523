/*
 * Turns the service's outcomes into the compact JSON text of reply results. Small results are
 * built as nlohmann values and passed through written(), which writes their keys sorted.
 * Recordings are appended as raw text by append_recording, which spells out that same key order by
 * hand. The list and sweep writers first build a bare reply publication, then grow the result
 * piece by piece, checking each step against kMaxPacketBytes through publish_packet_bytes.
 */
#include "service/results.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "devices/devices_json.hpp"
#include "json/writer.hpp"
#include "mqtt/client/client.hpp"

namespace framlet {

namespace {

using nlohmann::json;

// A plain json writes its keys in byte order, the order every result wants.
JsonText written(const json& value) { return JsonText{write_json_compact(value)}; }

// Shared by the start and status results; an absent session_id becomes null through
// json_string_or_null.
json active_recording_value(const ActiveRecording& recording) {
  return json{{"recording_id", recording.recording_id},
              {"session_id", json_string_or_null(recording.session_id)},
              {"started_at_ms", recording.started_at_ms},
              {"elapsed_ms", recording.elapsed_ms},
              {"max_duration_s", recording.max_duration_s}};
}

// free_mb is null when free space could not be read; every other figure is always a number.
json storage_value(const StorageUsage& usage) {
  return json{{"dir", usage.dir},
              {"recordings", usage.recordings},
              {"used_mb", usage.used_mb},
              {"in_progress_mb", usage.in_progress_mb},
              {"free_mb", usage.free_mb ? json(*usage.free_mb) : json(nullptr)},
              {"max_total_mb", usage.max_total_mb},
              {"min_free_mb", usage.min_free_mb},
              {"stop_below_free_mb", usage.stop_below_free_mb},
              {"max_age_days", usage.max_age_days}};
}

void append_recording(std::string& out, const Recording& recording) {
  // The keys in byte order: the text write_json_compact gives for the
  // object, without the object.
  const auto optional = [&out](const auto& value, auto append) {
    // The appender comes in as a parameter, so one helper serves both the json metadata
    // (append_json_compact) and the string fields (append_json_string); an empty optional writes
    // the literal null.
    if (value) {
      append(out, *value);
    } else {
      out += "null";
    }
  };
  // Each literal carries the comma before its key, and the pairs must stay in ascending byte order
  // (bytes, camera, duration_ms, ...) to match the text write_json_compact would give.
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

}  // namespace

JsonText write_start_result(const StartOutcome& outcome) {
  json value = active_recording_value(outcome.recording);
  // Insertion order does not matter here: the plain json object keeps its keys sorted, so
  // already_recording is written first, ahead of elapsed_ms.
  value["already_recording"] = outcome.already_recording;
  return written(value);
}

JsonText write_status_result(const CameraStatus& status, const StorageUsage& usage) {
  // state and source are copied into std::string before they enter the value; recording is null
  // when the camera is not recording.
  return written(
      json{{"camera", status.camera},
           {"state", std::string(wire_name(status.state))},
           {"source", std::string(wire_name(status.source))},
           {"device", status.device},
           {"device_present", status.device_present},
           {"recording", status.recording ? active_recording_value(*status.recording) : json(nullptr)},
           {"recordings_stored", status.recordings_stored},
           {"last_error", json_string_or_null(status.last_error)},
           {"storage", storage_value(usage)}});
}

JsonText write_recording(const Recording& recording) {
  JsonText value;
  append_recording(value.text, recording);
  return value;
}

JsonText write_delete_result(const Recording& recording) {
  // The opening stays unclosed so the recording object lands inside it; the one brace added after
  // it closes {"deleted":{...}}.
  JsonText value{R"({"deleted":)"};
  append_recording(value.text, recording);
  value.text += '}';
  return value;
}

JsonText write_recording_page(const RecordingPage& page, std::string_view camera, std::string_view request_id) {
  constexpr std::string_view kOpening = R"({"recordings":[)";
  std::string closing = R"(],"total":)";
  // total is page.total, the count of every match, whatever number of recordings fits below.
  append_json_number(closing, page.total);
  closing += '}';
  // The bare reply is measured once; each recording then adds its text and a
  // comma, and the one that would not fit is taken back off.
  const Publication bare =
      reply_publication(camera, request_id, Reply::success(JsonText{std::string(kOpening) + closing}));
  // Only the payload differs between this bare reply and the real one, so its size is the base
  // each added recording is counted onto.
  std::size_t payload_bytes = bare.payload.size();
  JsonText value{std::string(kOpening)};
  for (const Recording& r : page.recordings) {
    const std::size_t before = value.text.size();
    // A comma goes before every recording but the first; the first is known by the text still
    // being only the opening.
    if (before > kOpening.size()) value.text += ',';
    append_recording(value.text, r);
    // For example, a bare payload of 100 bytes plus a recording of 400 bytes with its comma gives
    // 500, and the packet is checked with that payload.
    const std::size_t grown = payload_bytes + (value.text.size() - before);
    if (publish_packet_bytes(bare.topic.size(), grown, bare.qos) > kMaxPacketBytes) {
      // resize takes off the comma and the recording together. No later recording is tried, so the
      // list is always a leading run of the page.
      value.text.resize(before);
      break;
    }
    payload_bytes = grown;
  }
  value.text += closing;
  return value;
}

JsonText write_devices_result(std::span<const Device> devices) { return written(json(devices_json(devices))); }

JsonText write_sweep_result(std::span<const SweptRecording> swept, std::string_view camera,
                            std::string_view request_id) {
  std::vector<std::string> entries;
  entries.reserve(swept.size());
  std::size_t listed = 0;
  for (const SweptRecording& entry : swept) {
    entries.push_back(write_json_compact(json{{"camera", entry.recording.camera},
                                              {"recording_id", entry.recording.recording_id},
                                              {"reason", std::string(wire_name(entry.eviction.reason))},
                                              {"bytes", entry.eviction.bytes}}));
    // Each entry is counted with one comma; the surplus comma is taken back in the full check
    // below.
    listed += entries.back().size() + 1;
  }
  constexpr std::string_view kOpening = R"({"evicted":[)";
  // Measured with an empty result, so fits adds only the result's own bytes to the envelope.
  const Publication bare = reply_publication(camera, request_id, Reply::success(JsonText{}));
  const auto fits = [&bare](std::size_t result_bytes) {
    return publish_packet_bytes(bare.topic.size(), bare.payload.size() + result_bytes, bare.qos) <= kMaxPacketBytes;
  };
  JsonText value{std::string(kOpening)};
  const auto append = [&value, &kOpening](const std::string& entry) {
    if (value.text.size() > kOpening.size()) value.text += ',';
    value.text += entry;
  };
  // Every entry, the commas between them and "]}".
  if (fits(kOpening.size() + (listed > 0 ? listed - 1 : 0) + 2)) {
    for (const std::string& entry : entries) append(entry);
    value.text += "]}";
    return value;
  }
  // Cut: the first evictions that fit beside the closing with its total.
  std::string closing = R"(],"total":)";
  // total counts every swept entry, not just the ones listed.
  append_json_number(closing, swept.size());
  closing += '}';
  for (const std::string& entry : entries) {
    // A comma is counted only when an entry is already there, the same rule append follows.
    const std::size_t grown = value.text.size() + (value.text.size() > kOpening.size() ? 1 : 0) + entry.size();
    // Stops at the first entry that does not fit. If none fits, the result is
    // {"evicted":[],"total":N}.
    if (!fits(grown + closing.size())) break;
    append(entry);
  }
  value.text += closing;
  return value;
}

}  // namespace framlet
