// The texts of the session's failures: library return codes, lookups and
// CONNACK refusals, and which return codes refuse a command itself.
#include "mqtt/client/reasons.hpp"

#include <mosquitto.h>
#include <netdb.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

namespace framlet::detail {
namespace {

// Each return code is paired with the errno that goes with it. MOSQ_ERR_ERRNO shows the system's
// text and number, and both keepalive and timeout read "Network timeout".
TEST(Reasons, ConnectionErrorTexts) {
  struct Case {
    int rc;
    int err;
    std::string text;
  };
  const Case cases[] = {
      {MOSQ_ERR_ERRNO, ECONNREFUSED, "I/O: Connection refused (os error 111)"},
      {MOSQ_ERR_ERRNO, ECONNRESET, "I/O: Connection reset by peer (os error 104)"},
      {MOSQ_ERR_CONN_LOST, 0, "I/O: connection closed by peer"},
      {MOSQ_ERR_KEEPALIVE, 0, "Network timeout"},
      {MOSQ_ERR_TIMEOUT, ETIMEDOUT, "Network timeout"},
      {MOSQ_ERR_EAI, EAI_NONAME, "I/O: failed to lookup address information: Name or service not known"},
      {MOSQ_ERR_NO_CONN, 0, "I/O: not connected"},
      {MOSQ_ERR_PROTOCOL, 0, "Mqtt state: A network protocol error occurred when communicating with the broker."},
      {MOSQ_ERR_NOMEM, ENOMEM, "Mqtt state: Out of memory."},
  };
  // The failing return code is printed with each mismatch.
  for (const auto& c : cases) EXPECT_EQ(connection_error_text(c.rc, c.err), c.text) << "rc " << c.rc;
  EXPECT_EQ(lookup_error_text("no address"), "I/O: failed to lookup address information: no address");
}

// names is indexed by return code, so entry 0 is never used. Codes 1 to 5 are named refusals,
// while 0, 6 and 255 are all invalid.
TEST(Reasons, ConnackRefusalTexts) {
  const std::string names[] = {"", "UnacceptableProtocolVersion", "IdentifierRejected", "ServerUnavailable",
                               "BadUserNamePassword", "NotAuthorized"};
  for (int rc = 1; rc <= 5; ++rc)
    EXPECT_EQ(connack_refusal_text(rc), "Connection refused, return code: `" + names[rc] + "`");
  EXPECT_EQ(connack_refusal_text(0), "Mqtt state: invalid CONNACK return code 0");
  EXPECT_EQ(connack_refusal_text(6), "Mqtt state: invalid CONNACK return code 6");
  EXPECT_EQ(connack_refusal_text(255), "Mqtt state: invalid CONNACK return code 255");
}

// Faults of the command itself (arguments, memory, sizes, encoding, unsupported features) refuse
// it. Success and connection or protocol failures do not.
TEST(Reasons, OnlyTheCommandsOwnFaultsRefuseIt) {
  struct Case {
    int rc;
    bool refused;
  };
  const Case cases[] = {
      {MOSQ_ERR_INVAL, true},         {MOSQ_ERR_NOMEM, true},
      {MOSQ_ERR_PAYLOAD_SIZE, true},  {MOSQ_ERR_MALFORMED_UTF8, true},
      {MOSQ_ERR_OVERSIZE_PACKET, true}, {MOSQ_ERR_NOT_SUPPORTED, true},
      {MOSQ_ERR_QOS_NOT_SUPPORTED, true}, {MOSQ_ERR_SUCCESS, false},
      {MOSQ_ERR_NO_CONN, false},      {MOSQ_ERR_CONN_LOST, false},
      {MOSQ_ERR_ERRNO, false},        {MOSQ_ERR_PROTOCOL, false},
      {MOSQ_ERR_KEEPALIVE, false},
  };
  for (const auto& c : cases) EXPECT_EQ(refused_command(c.rc), c.refused) << "rc " << c.rc;
}

}  // namespace
}  // namespace framlet::detail
