#pragma once
// The app module's error: why run_service did not start the service. It is
// built from the error value of the module that failed (MqttError,
// StoreError, sys::Error), and its message is the whole line the serve
// command logs before it exits 1, so it carries no code: nothing branches on
// it.
#include <string>
#include <string_view>
#include <utility>

#include "mqtt/client/error.hpp"

namespace framlet {

class StartupError {
 public:
  // The broker address did not parse: "mqtt.broker: " + its message.
  static StartupError broker(const MqttError& error);
  // The storage directory cannot be used (the index cannot be loaded, or the
  // directory cannot be claimed): "cannot use storage.dir {dir}: {reason}",
  // the directory made valid UTF-8.
  static StartupError storage(const std::string& dir, std::string_view reason);

  const std::string& message() const { return message_; }

  bool operator==(const StartupError&) const = default;

 private:
  explicit StartupError(std::string message) : message_(std::move(message)) {}
  std::string message_;
};

}  // namespace framlet
