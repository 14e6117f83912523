// libFuzzer target: request parsing on arbitrary bytes. Every payload gives a
// Command or an error reply with one of the two codes; text the JSON reader
// refuses is always "not JSON"; an accepted command written back as JSON parses
// to the same command; every reply can be built and read back.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "mqtt/payloads/payloads.hpp"
#include "request/request.hpp"

namespace {

using nlohmann::json;

void check(bool ok) {
  if (!ok) std::abort();
}

template <class T>
void put(json& o, const char* key, const std::optional<T>& v) {
  if (v) o[key] = *v;
}

// The command as a request payload would carry it.
json request_of(const framlet::Command& command) {
  json o = json::object();
  o["command"] = command.wire_name();
  if (const auto* s = command.get<framlet::Command::Start>()) {
    put(o, "recording_id", s->recording_id);
    put(o, "session_id", s->session_id);
    put(o, "max_duration_s", s->max_duration_s);
    put(o, "metadata", s->metadata);
  } else if (const auto* s = command.get<framlet::Command::Stop>()) {
    put(o, "recording_id", s->recording_id);
  } else if (const auto* l = command.get<framlet::Command::List>()) {
    put(o, "session_id", l->session_id);
    put(o, "since_ms", l->since_ms);
    put(o, "until_ms", l->until_ms);
    put(o, "limit", l->limit);
  } else if (const auto* g = command.get<framlet::Command::Get>()) {
    o["recording_id"] = g->recording_id;
  } else if (const auto* d = command.get<framlet::Command::Delete>()) {
    o["recording_id"] = d->recording_id;
  }
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  const auto parsed = framlet::parse_json(payload);
  const auto command = framlet::parse_request(payload);

  if (command) {
    check(parsed.has_value() && parsed->is_object());
    check(parsed->at("command") == command->wire_name());
    if (const auto* start = command->get<framlet::Command::Start>()) {
      check(!start->metadata || !start->metadata->is_null());
    }
    const auto again = framlet::parse_request(framlet::write_json_compact(request_of(*command)));
    check(again.has_value() && *again == *command);
    return 0;
  }

  const framlet::Reply& reply = command.error();
  check(!reply.ok() && reply.error() != nullptr);
  const framlet::ErrorObject& error = *reply.error();
  if (!parsed) {
    check(error.code == "invalid-request" && error.message == "not JSON: " + parsed.error().message());
  } else if (error.code == "unknown-command") {
    check(error.message.starts_with("unknown command \"") &&
          error.message.ends_with("\"; known: start, stop, status, list, get, delete, devices, sweep"));
  } else {
    check(error.code == "invalid-request" && !error.message.empty() && !error.message.starts_with("not JSON"));
  }

  // The reply goes out as JSON that the reader reads back.
  const framlet::Publication p = framlet::reply_publication("main", "r-1", reply);
  const auto back = framlet::parse_json(p.payload);
  check(back.has_value() && back->at("ok") == false && back->at("error").at("code") == error.code &&
        back->at("error").at("message") == error.message);
  return 0;
}
