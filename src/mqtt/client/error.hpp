#pragma once
// The session module's error: a step of its own that failed before any
// connection (a broker address it cannot use, a name lookup, a library that
// could not make a client), with the text that the start-up failure or the
// session's log line shows. What goes wrong on a connection is no error value:
// the event loop reports it as an event (a failed lookup among them) and the
// pump tries again.
#include <string>
#include <utility>

namespace framlet {

class MqttError {
 public:
  explicit MqttError(std::string message) : message_(std::move(message)) {}
  // "invalid broker port \"x\"", "I/O: failed to lookup address information: ...".
  const std::string& message() const { return message_; }

  bool operator==(const MqttError&) const = default;

 private:
  std::string message_;
};

}  // namespace framlet
