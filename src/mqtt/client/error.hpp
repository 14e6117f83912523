#pragma once
// The session module's error: a step of its own that failed before a
// connection could be attempted (a broker address it cannot use, a name
// lookup, a library that could not make a client), with the text that the
// start-up failure or the session's log line shows. What goes wrong on a
// connection is no error value: the event loop reports it as a
// ConnectionError event (a failed lookup among them, with this error's
// text), the pump logs it and pauses a second, and the loop's connect
// (EventLoop::connect) makes the next attempt.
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
