/*
 * Builds the startup errors for a broker failure and for an unusable storage directory, each
 * prefixed with its configuration key.
 */
#include "app/error.hpp"

#include "text/text.hpp"

namespace framlet {

StartupError StartupError::broker(const MqttError& error) { return StartupError("mqtt.broker: " + error.message()); }

StartupError StartupError::storage(const std::string& dir, std::string_view reason) {
  return StartupError("cannot use storage.dir " + text::lossy_utf8(dir) + ": " + std::string(reason));
}

}  // namespace framlet
