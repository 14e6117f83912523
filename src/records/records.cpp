/*
 * Maps the end-reason, eviction-reason, camera-state and source enums to their wire and log names,
 * reads end reasons back, and builds the JSON objects of Recording and Pending. End reasons go
 * through two six-entry tables indexed by the enum's value, and identify_end_reason turns a
 * matching table index back into the enum. Both record objects open with the same five keys from
 * one template, so a Recording's object begins exactly as a Pending's does.
 */
#include "records/records.hpp"

#include <array>
#include <cstddef>
#include <utility>

#include <fmt/format.h>

#include "json/writer.hpp"

namespace framlet {

namespace {

// Index i holds the name of EndReason value i: "storage-low" sits at index 2, which is StorageLow
// = 2, so the order must follow the enumerators.
constexpr std::array<std::string_view, 6> kEndReasonWireNames = {
    "stopped", "max-duration", "storage-low", "capture-failed", "shutdown", "recovered",
};
constexpr std::array<std::string_view, 6> kEndReasonVariantNames = {
    "Stopped", "MaxDuration", "StorageLow", "CaptureFailed", "Shutdown", "Recovered",
};

// Absent metadata becomes JSON null, never an omitted key.
nlohmann::ordered_json metadata_or_null(const std::optional<nlohmann::json>& metadata) {
  return metadata ? free_json_value(*metadata) : nlohmann::ordered_json(nullptr);
}

// A Recording begins with the five fields a Pending is made of, in the same
// order: both records write them here.
template <class Record>
nlohmann::ordered_json head_object(const Record& r) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["recording_id"] = r.recording_id;
  o["camera"] = r.camera;
  o["session_id"] = json_string_or_null(r.session_id);
  o["metadata"] = metadata_or_null(r.metadata);
  o["started_at_ms"] = r.started_at_ms;
  return o;
}

}  // namespace

// at() throws std::out_of_range for a value past 5 instead of reading beyond the table.
std::string_view wire_name(EndReason reason) { return kEndReasonWireNames.at(static_cast<std::size_t>(reason)); }

std::string_view variant_name(EndReason reason) {
  return kEndReasonVariantNames.at(static_cast<std::size_t>(reason));
}

std::string UnknownEndReason::message() const {
  std::string names;
  for (std::string_view name : kEndReasonWireNames) {
    if (!names.empty()) names += ", ";
    names += fmt::format("`{}`", name);
  }
  return fmt::format("unknown variant `{}`, expected one of {}", value_, names);
}

// The match is exact and case-sensitive: "stopped" gives Stopped, while the log form "Stopped" is
// refused.
std::expected<EndReason, UnknownEndReason> identify_end_reason(std::string_view wire) {
  for (std::size_t i = 0; i < kEndReasonWireNames.size(); ++i) {
    if (kEndReasonWireNames[i] == wire) return static_cast<EndReason>(i);
  }
  return std::unexpected(UnknownEndReason(std::string(wire)));
}

std::string_view wire_name(EvictionReason reason) {
  switch (reason) {
    case EvictionReason::MaxAge: return "max-age";
    case EvictionReason::MaxTotal: return "max-total";
    case EvictionReason::MinFree: return "min-free";
  }
  // Reached only by a value outside the three enumerators.
  return "unknown";
}

std::string_view variant_name(EvictionReason reason) {
  switch (reason) {
    case EvictionReason::MaxAge: return "MaxAge";
    case EvictionReason::MaxTotal: return "MaxTotal";
    case EvictionReason::MinFree: return "MinFree";
  }
  return "Unknown";
}

// The keys after the head follow the remaining field order, with "path" last.
nlohmann::ordered_json recording_object(const Recording& r) {
  nlohmann::ordered_json o = head_object(r);
  o["ended_at_ms"] = r.ended_at_ms;
  o["duration_ms"] = r.duration_ms;
  o["file"] = r.file;
  o["thumbnail"] = json_string_or_null(r.thumbnail);
  o["bytes"] = r.bytes;
  o["end_reason"] = wire_name(r.end_reason);
  o["path"] = r.path;
  return o;
}

nlohmann::ordered_json pending_object(const Pending& p) { return head_object(p); }

std::string_view wire_name(CameraState state) {
  switch (state) {
    case CameraState::Idle: return "idle";
    case CameraState::Recording: return "recording";
    case CameraState::Stopping: return "stopping";
  }
  return "idle";
}

std::string_view wire_name(Source source) {
  switch (source) {
    case Source::V4l2: return "v4l2";
    case Source::Test: return "test";
  }
  // Both kinds return above; reaching this is undefined behaviour, so the switch must list every
  // Source.
  std::unreachable();
}

bool uses_device(Source source) {
  switch (source) {
    case Source::V4l2: return true;
    case Source::Test: return false;
  }
  std::unreachable();
}

}  // namespace framlet
