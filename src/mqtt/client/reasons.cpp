/*
 * Turns the library's return codes, errno values, name-lookup errors and CONNACK codes into the
 * texts of the session's log lines, and sorts return codes into those that refuse a command and
 * those that concern the connection. The texts share the "I/O: " and "Mqtt state: " prefixes, so
 * lines of one kind read alike.
 */
#include "mqtt/client/reasons.hpp"

#include <mosquitto.h>
#include <netdb.h>

#include <fmt/format.h>

#include "logging/log.hpp"
#include "mqtt/client/log_target.hpp"
#include "text/text.hpp"

namespace framlet::detail {
// Only the listed codes, which concern the command's content or memory, count as refusals; any
// other code returns false.
bool refused_command(int rc) {
  switch (rc) {
    case MOSQ_ERR_INVAL:
    case MOSQ_ERR_NOMEM:
    case MOSQ_ERR_PAYLOAD_SIZE:
    case MOSQ_ERR_MALFORMED_UTF8:
    case MOSQ_ERR_OVERSIZE_PACKET:
    case MOSQ_ERR_NOT_SUPPORTED:
    case MOSQ_ERR_QOS_NOT_SUPPORTED:
      return true;
    default:
      return false;
  }
}

std::string connection_error_text(int rc, int err) {
  switch (rc) {
    // `err` matters only here and for MOSQ_ERR_EAI; every other case ignores it.
    case MOSQ_ERR_ERRNO:
      return io_error_text(err);
    case MOSQ_ERR_CONN_LOST:
      return "I/O: connection closed by peer";
    case MOSQ_ERR_KEEPALIVE:
    case MOSQ_ERR_TIMEOUT:
      return "Network timeout";
    case MOSQ_ERR_EAI:
      return lookup_error_text(::gai_strerror(err));
    case MOSQ_ERR_NO_CONN:
      return "I/O: not connected";
    default:
      // Any other code falls back to the library's own description of it.
      return std::string("Mqtt state: ") + ::mosquitto_strerror(rc);
  }
}

std::string io_error_text(int err) { return "I/O: " + text::os_error_text(err); }

std::string lookup_error_text(std::string_view why) {
  return fmt::format("I/O: failed to lookup address information: {}", why);
}

std::string connack_refusal_text(int rc) {
  std::string_view name;
  switch (rc) {
    case 1: name = "UnacceptableProtocolVersion"; break;
    case 2: name = "IdentifierRejected"; break;
    case 3: name = "ServerUnavailable"; break;
    case 4: name = "BadUserNamePassword"; break;
    case 5: name = "NotAuthorized"; break;
    // Codes outside 1 to 5 land here, 0 (an acceptance) included: rc 6 gives "Mqtt state: invalid
    // CONNACK return code 6".
    default: return fmt::format("Mqtt state: invalid CONNACK return code {}", rc);
  }
  return fmt::format("Connection refused, return code: `{}`", name);
}

void warn_dropped(std::string_view topic, std::string_view why) {
  // Goes through the session's log target, so the same filter directive that controls the
  // session's other lines also controls this one.
  LOG_WARN(kMqttClientTarget, fmt::format("dropped publication on {} (MQTT queue full or closed): {}", topic, why));
}

}  // namespace framlet::detail
