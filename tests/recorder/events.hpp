#pragma once
// Printers of camera events and the path of the fake tools, shared by every
// recorder test: the finalisation and recovery tests compare events with their
// recording ids, the camera-task roads compare only their kinds and order.
#include <string>
#include <string_view>
#include <vector>

#include "recorder/interface.hpp"

namespace framlet::test {

// tests/data/fake-tools/{name}.
inline std::string fake_tool(std::string_view name) {
  return std::string(FRAMLET_TEST_DATA) + "/fake-tools/" + std::string(name);
}

// "Status(stopping)", "Started(r1)", "Finalized(r1)", "Failed(r1 empty-recording)", "SweepRequested".
inline std::string event_name(const CameraEvent& e) {
  if (const auto* s = e.get<CameraEvent::Status>()) return "Status(" + std::string(wire_name(s->status.state)) + ")";
  if (const auto* f = e.get<CameraEvent::Finalized>()) return "Finalized(" + f->recording.recording_id + ")";
  if (const auto* f = e.get<CameraEvent::Failed>()) return "Failed(" + f->recording_id + " " + f->code + ")";
  if (const auto* s = e.get<CameraEvent::Started>()) return "Started(" + s->recording.recording_id + ")";
  return "SweepRequested";
}

// The same without ids: "Status(idle)", "Started", "Finalized", "Failed(io-error)", "SweepRequested".
inline std::string event_kind(const CameraEvent& e) {
  if (const auto* s = e.get<CameraEvent::Status>()) return "Status(" + std::string(wire_name(s->status.state)) + ")";
  if (e.is<CameraEvent::Started>()) return "Started";
  if (e.is<CameraEvent::Finalized>()) return "Finalized";
  if (const auto* f = e.get<CameraEvent::Failed>()) return "Failed(" + f->code + ")";
  return "SweepRequested";
}

inline std::vector<std::string> event_names(const std::vector<CameraEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(event_name(e));
  return out;
}

inline std::vector<std::string> event_kinds(const std::vector<CameraEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(event_kind(e));
  return out;
}

}  // namespace framlet::test
