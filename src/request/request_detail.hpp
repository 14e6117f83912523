#pragma once
// The field reader behind parse_request, exposed for its unit tests: the
// dispatcher calls parse_request (once per request), which hands it only
// objects with a known "command". A test gives it the values parse_request never
// passes on, to see that those are refused too.
#include <expected>

#include <nlohmann/json.hpp>

#include "mqtt/payloads/payloads.hpp"
#include "request/request.hpp"

namespace framlet {

// The Command of one parsed JSON object, or the "invalid-request" reply with
// the reader's error text: keys are examined in ascending byte order and the
// first that fails decides. Also refuses what parse_request never passes: a
// non-object, a missing, non-text or unknown "command".
std::expected<Command, Reply> deserialize_command(nlohmann::json value);

}  // namespace framlet
