// parse_broker over the address forms the configuration may hold, and
// resolve_host over numeric hosts with and without brackets and scopes.
#include <net/if.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mqtt/client/broker.hpp"

namespace framlet {
namespace {

// One input text and the host and port parse_broker must give for it.
struct Accepted {
  std::string text;
  std::string host;
  std::uint16_t port;
};

class ParseBrokerAccepts : public ::testing::TestWithParam<Accepted> {};

TEST_P(ParseBrokerAccepts, GivesHostAndPort) {
  const auto& c = GetParam();
  const auto parsed = parse_broker(c.text);
  // On an unexpected refusal, prints the error's message.
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->host, c.host);
  EXPECT_EQ(parsed->port, c.port);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, ParseBrokerAccepts,
    ::testing::Values(Accepted{"mqtt://broker", "broker", 1883}, Accepted{"tcp://broker", "broker", 1883},
                      Accepted{"MQTT://broker", "broker", 1883}, Accepted{"TcP://Broker.Example", "Broker.Example", 1883},
                      Accepted{"broker", "broker", 1883}, Accepted{"  mqtt://broker:1884/  ", "broker", 1884},
                      // U+00A0 and U+3000 are white space too.
                      Accepted{"\u00a0\tbroker:1884\u3000\n", "broker", 1884}, Accepted{"://broker", "broker", 1883},
                      Accepted{"broker:+1883", "broker", 1883}, Accepted{"broker:0", "broker", 0},
                      Accepted{"broker:01883", "broker", 1883}, Accepted{"broker:65535", "broker", 65535},
                      Accepted{"broker:0000000000000000000001", "broker", 1},
                      Accepted{"broker///", "broker", 1883}, Accepted{"broker/path", "broker/path", 1883},
                      Accepted{"mqtt://broker:1884///", "broker", 1884}, Accepted{"[::1]:1884", "[::1]", 1884},
                      Accepted{"mqtt://[fe80::1%eth0]:1", "[fe80::1%eth0]", 1},
                      Accepted{"my broker:1884", "my broker", 1884}, Accepted{"mqtt://b:c:1", "b:c", 1}));

// One input text and the exact message of its refusal.
struct Refused {
  std::string text;
  std::string message;
};

class ParseBrokerRefuses : public ::testing::TestWithParam<Refused> {};

TEST_P(ParseBrokerRefuses, WithItsMessage) {
  const auto& c = GetParam();
  const auto parsed = parse_broker(c.text);
  // The streamed text is evaluated only when the assertion fails, that is when parsed holds a
  // value, so parsed-> is reached only then.
  ASSERT_FALSE(parsed) << parsed->host << ":" << parsed->port;
  EXPECT_EQ(parsed.error().message(), c.message);
}

// The shared tail for schemes that are known but not built in. The scheme shows lowercased, so
// "MQTTS" and "Tls" appear as "mqtts" and "tls".
constexpr std::string_view kNoTransport = " is not supported: this build has no TLS or WebSocket transport compiled in";

INSTANTIATE_TEST_SUITE_P(
    Forms, ParseBrokerRefuses,
    ::testing::Values(Refused{"mqtts://broker", "broker scheme \"mqtts\"" + std::string(kNoTransport)},
                      Refused{"MQTTS://broker", "broker scheme \"mqtts\"" + std::string(kNoTransport)},
                      Refused{"ws://broker", "broker scheme \"ws\"" + std::string(kNoTransport)},
                      Refused{"wss://broker", "broker scheme \"wss\"" + std::string(kNoTransport)},
                      Refused{"ssl://broker", "broker scheme \"ssl\"" + std::string(kNoTransport)},
                      Refused{"Tls://broker", "broker scheme \"tls\"" + std::string(kNoTransport)},
                      Refused{"FTP://broker", "unknown broker scheme \"ftp\""},
                      Refused{"a\"b://broker", "unknown broker scheme \"a\\\"b\""},
                      Refused{"broker:", "invalid broker port \"\""}, Refused{"broker:65536", "invalid broker port \"65536\""},
                      Refused{"broker:-1", "invalid broker port \"-1\""}, Refused{"broker:+", "invalid broker port \"+\""},
                      Refused{"broker:++1", "invalid broker port \"++1\""}, Refused{"broker: 1", "invalid broker port \" 1\""},
                      Refused{"broker:99999999999999999999", "invalid broker port \"99999999999999999999\""},
                      Refused{"broker:1883/path", "invalid broker port \"1883/path\""},
                      Refused{"broker:x\ty", "invalid broker port \"x\\ty\""}, Refused{":1883", "broker host is empty"},
                      Refused{":x", "invalid broker port \"x\""}, Refused{":", "invalid broker port \"\""},
                      Refused{"mqtt://", "broker host is empty"}, Refused{"", "broker host is empty"},
                      Refused{"   ", "broker host is empty"}, Refused{"mqtt:///", "broker host is empty"},
                      Refused{"[::1]", "invalid broker port \"1]\""},
                      Refused{"tcp://mqtt://b", "invalid broker port \"//b\""}));

// Numeric hosts only: they resolve without a name server. Brackets go only
// when they enclose the whole host.
TEST(ResolveHost, DropsTheBracketsAroundAnAddressForTheLookup) {
  using Addresses = std::vector<std::string>;
  // resolved holds either the expected addresses or the expected error.
  struct Case {
    std::string host;
    std::expected<Addresses, MqttError> resolved;
  };
  // The failure text expected for "[]", whose brackets leave an empty host.
  const MqttError kNoName("I/O: failed to lookup address information: Name or service not known");
  // A scope given by index, that of "lo", must come back named "lo".
  const Case cases[] = {
      {"127.0.0.1", Addresses{"127.0.0.1"}},
      {"[127.0.0.1]", Addresses{"127.0.0.1"}},
      {"::1", Addresses{"::1"}},
      {"[::1]", Addresses{"::1"}},
      {"[0:0::1]", Addresses{"::1"}},
      {"[]", std::unexpected(kNoName)},
      // A link-local address keeps its scope, given by name or by index, for
      // the library's lookup of the numeric form ("lo" exists everywhere).
      {"fe80::1%lo", Addresses{"fe80::1%lo"}},
      {"[fe80::1%lo]", Addresses{"fe80::1%lo"}},
      {"[fe80::1%" + std::to_string(::if_nametoindex("lo")) + "]", Addresses{"fe80::1%lo"}},
  };
  // EXPECT_EQ on std::expected compares the value when both hold one, and the error when both hold
  // errors.
  for (const auto& c : cases) EXPECT_EQ(resolve_host(c.host), c.resolved) << c.host;
}

}  // namespace
}  // namespace framlet
