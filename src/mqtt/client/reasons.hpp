#pragma once
// What the session says when something does not go through: the library's
// return codes, a failed name lookup and the broker's CONNACK refusals as the
// texts of its log lines, which return codes refuse a command itself rather
// than break the connection, and the one WARN line of a publication that is
// not sent. Module-private: the session, the event loop and the name lookup
// (broker.cpp) use it, nobody else.
#include <string>
#include <string_view>

namespace framlet::detail {

// Whether a publish or subscribe that returned `rc` refused the command itself
// (a topic or payload the library will not take, no memory), as opposed to
// trouble on the connection while writing it.
bool refused_command(int rc);

// The text of a failed or broken connection for the library return code `rc`;
// `err` is the errno captured right after the call that failed (for
// MOSQ_ERR_EAI, the lookup's own error code).
std::string connection_error_text(int rc, int err);

// The text of an OS error `err` (an errno value) on the connection or its lookup.
std::string io_error_text(int err);

// The text of a failed name lookup, and why it failed (gai_strerror's text).
std::string lookup_error_text(std::string_view why);

// The text of a CONNACK that refused the connection with the MQTT 3.1.1
// return code `rc`; an unknown code is said to be invalid.
std::string connack_refusal_text(int rc);

// Logs the WARN line of a publication on `topic` that is not sent, and why.
void warn_dropped(std::string_view topic, std::string_view why);

}  // namespace framlet::detail
