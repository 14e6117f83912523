// Request parsing: payload bytes to a Command or to the exact error reply.
#include "request/request.hpp"
#include "request/request_detail.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <ostream>
#include <string>
#include <variant>

namespace framlet {

// Readable failures: gtest finds these by argument-dependent lookup.
static void PrintTo(const ErrorObject& e, std::ostream* os) { *os << e.code << ": " << e.message; }
// Only the variant's wire name is printed, so when two commands of the same variant differ in
// their fields, both sides of a failed comparison read alike; the payload that expect_case prints
// tells them apart.
static void PrintTo(const Command& c, std::ostream* os) { *os << "Command::" << c.wire_name(); }

namespace {

using nlohmann::json;

// The tail of every unknown-command message: the eight accepted names in a fixed order, appended
// after the quoted name, as unknown() below does.
constexpr std::string_view kKnown = "; known: start, stop, status, list, get, delete, devices, sweep";
// What follows "expected " when a start request has a key it does not know. A variant with one
// field, such as get, stop or delete, names just `recording_id`, without "one of".
constexpr std::string_view kStartFields = "one of `recording_id`, `session_id`, `max_duration_s`, `metadata`";
// The same list for list requests: the three filters and the limit.
constexpr std::string_view kListFields = "one of `session_id`, `since_ms`, `until_ms`, `limit`";

// Every syntax failure and every field that does not fit is reported with this code; only an
// unusable command name gets unknown-command.
ErrorObject invalid(std::string message) { return {"invalid-request", std::move(message)}; }
// Takes the name already quoted and escaped as the reply shows it. For example,
// unknown(R"("halt")") yields `unknown command "halt"; known: start, ...`.
ErrorObject unknown(std::string quoted_name) {
  return {"unknown-command", "unknown command " + quoted_name + std::string(kKnown)};
}

// One payload and the single outcome it must produce: either a Command compared with ==, or the
// exact error code and message.
struct Case {
  std::string payload;
  std::variant<Command, ErrorObject> want;
};

// Runs one case. An ASSERT failure here returns from this helper only, so the TEST's loop goes on
// with the next case. On failure, parse_request's error side is a reply that must not be ok() and
// must carry an ErrorObject through error().
void expect_case(const Case& c) {
  const auto got = parse_request(c.payload);
  if (const auto* want = std::get_if<Command>(&c.want)) {
    // Asserted first so that *got is never read from a failed parse; the message shows the error
    // that came back instead.
    ASSERT_TRUE(got.has_value()) << c.payload << " -> " << got.error().error()->code << ": "
                                 << got.error().error()->message;
    EXPECT_EQ(*got, *want) << c.payload;
  } else {
    // Stops before got.error() is touched when the payload was wrongly accepted, and names the
    // variant it became.
    ASSERT_FALSE(got.has_value()) << c.payload << " was accepted as " << got->wire_name();
    EXPECT_FALSE(got.error().ok());
    // The pointer is checked here because the next line dereferences it.
    ASSERT_NE(got.error().error(), nullptr);
    EXPECT_EQ(*got.error().error(), std::get<ErrorObject>(c.want)) << c.payload;
  }
}

// Optional fields may be left out or set to null, and both give std::nullopt. Integers reach the
// full u64 range. Metadata is kept as the parsed JSON value, whatever its kind, except null.
TEST(ParseRequest, CompleteRequests) {
  const Case cases[] = {
      {R"({"command":"start","recording_id":"door-1","max_duration_s":60,"metadata":{"operator":"night shift"}})",
       Command::Start{.recording_id = "door-1",
                      .session_id = std::nullopt,
                      .max_duration_s = 60,
                      .metadata = json{{"operator", "night shift"}}}},
      {R"({"command":"start"})", Command::Start{}},
      {R"({"command":"start","session_id":"s","recording_id":null,"max_duration_s":null})",
       Command::Start{.session_id = "s"}},
      {R"({"command":"start","max_duration_s":18446744073709551615})",
       Command::Start{.max_duration_s = std::numeric_limits<std::uint64_t>::max()}},
      // null metadata is no metadata; any other value passes this stage.
      {R"({"command":"start","metadata":null})", Command::Start{}},
      {R"({"command":"start","metadata":[1]})", Command::Start{.metadata = json::array({1})}},
      {R"({"command":"start","metadata":"x"})", Command::Start{.metadata = json("x")}},
      {R"({"command":"stop"})", Command::Stop{}},
      {R"({"command":"stop","recording_id":null})", Command::Stop{}},
      {R"({"command":"stop","recording_id":"a b"})", Command::Stop{"a b"}},
      {R"({"command":"status"})", Command::Status{}},
      {R"({"command":"list","limit":10})", Command::List{.limit = 10}},
      {R"({"command":"list"})", Command::List{}},
      {R"({"command":"list","session_id":"s","since_ms":0,"until_ms":18446744073709551615,"limit":0})",
       Command::List{.session_id = "s",
                     .since_ms = 0,
                     .until_ms = std::numeric_limits<std::uint64_t>::max(),
                     .limit = 0}},
      {R"({"command":"list","session_id":null,"since_ms":null,"until_ms":null,"limit":null})", Command::List{}},
      {R"({"command":"get","recording_id":"door-1"})", Command::Get{"door-1"}},
      {R"({"command":"delete","recording_id":"door-1"})", Command::Delete{"door-1"}},
      {R"({"command":"devices"})", Command::Devices{}},
      {R"({"command":"sweep"})", Command::Sweep{}},
      // Unit variants ignore every other key, whatever its value.
      {R"({"command":"status","verbose":true})", Command::Status{}},
      {R"({"command":"devices","camera":"x"})", Command::Devices{}},
      {R"({"limit":"x","command":"sweep","metadata":{"a":[{}]}})", Command::Sweep{}},
      // The later of two equal keys wins, "command" included.
      {R"({"command":"stop","command":"status"})", Command::Status{}},
      {R"({"command":"get","recording_id":"a","recording_id":"b"})", Command::Get{"b"}},
      {R"({"command":"get","recording_id":5,"recording_id":"b"})", Command::Get{"b"}},
      // White space around and inside the value.
      {"{\"command\":\"status\"}\n", Command::Status{}},
      {" \t\r\n{ \"command\" :\n\"status\" }  \t\r\n", Command::Status{}},
      // Strings arrive decoded.
      {R"({"command":"get","recording_id":"\u0064oor\n\u00fc"})", Command::Get{"door\nü"}},
  };
  // Each case's failures name its payload, so one loop can hold the whole table.
  for (const auto& c : cases) expect_case(c);
}

TEST(ParseRequest, NotJson) {
  const Case cases[] = {
      {"", invalid("not JSON: EOF while parsing a value at line 1 column 0")},
      {"   ", invalid("not JSON: EOF while parsing a value at line 1 column 3")},
      {"\n\n", invalid("not JSON: EOF while parsing a value at line 3 column 0")},
      {R"({"command":"status"}x)", invalid("not JSON: trailing characters at line 1 column 21")},
      {"{\"command\":\"status\"}\n;", invalid("not JSON: trailing characters at line 2 column 1")},
      {R"({"command":"status"}{})", invalid("not JSON: trailing characters at line 1 column 21")},
      {"{\"command\":\"status\"}\f", invalid("not JSON: trailing characters at line 1 column 21")},
      {R"({"command":"start",})", invalid("not JSON: trailing comma at line 1 column 20")},
      {R"({"command" "start"})", invalid("not JSON: expected `:` at line 1 column 12")},
      {R"({"command":"start")", invalid("not JSON: EOF while parsing an object at line 1 column 18")},
      {R"({"command":"sta)", invalid("not JSON: EOF while parsing a string at line 1 column 15")},
      {"{\"command\":\n}", invalid("not JSON: expected value at line 2 column 1")},
      {R"({command:"start"})", invalid("not JSON: key must be a string at line 1 column 2")},
      {"{\"command\":\"st\x01\"}", invalid("not JSON: control character (\\u0000-\\u001F) found while parsing a "
                                            "string at line 1 column 15")},
      {"{\"command\":\"\xff\"}", invalid("not JSON: invalid unicode code point at line 1 column 14")},
  };
  for (const auto& c : cases) expect_case(c);
}

TEST(ParseRequest, UnknownCommand) {
  const Case cases[] = {
      {R"({"command":"halt"})",
       ErrorObject{"unknown-command",
                   "unknown command \"halt\"; known: start, stop, status, list, get, delete, devices, sweep"}},
      {"null", unknown(R"("")")},
      {"[1,2]", unknown(R"("")")},
      {R"("start")", unknown(R"("")")},
      {"17", unknown(R"("")")},
      {"{}", unknown(R"("")")},
      {R"({"cmd":"stop"})", unknown(R"("")")},
      {R"({"command":7})", unknown(R"("")")},
      {R"({"command":null})", unknown(R"("")")},
      {R"({"command":["stop"]})", unknown(R"("")")},
      {R"({"command":"Status"})", unknown(R"("Status")")},
      {R"({"command":"STOP"})", unknown(R"("STOP")")},
      {R"({"command":""})", unknown(R"("")")},
      {R"({"command":" stop"})", unknown(R"(" stop")")},
      // The name is quoted with escapes; non-ASCII stands as it is.
      {R"({"command":"a\"b\\c\n\t\u0001ü"})", unknown(R"("a\"b\\c\n\t\u{1}ü")")},
      // Checked before any field, and the later "command" decides.
      {R"({"command":"halt","recording_id":5})", unknown(R"("halt")")},
      {R"({"command":"stop","command":"halt"})", unknown(R"("halt")")},
  };
  for (const auto& c : cases) expect_case(c);
}

// Field types are named by JSON kind: null is a unit value, an object a map and an array a
// sequence. Numbers and booleans show their value in backticks, and strings show theirs in quotes.
// Ids want a string, max_duration_s, since_ms and until_ms want u64, and limit wants usize.
TEST(ParseRequest, FieldsThatDoNotFit) {
  // A negative integer for an unsigned field is an invalid value, while a float, string or boolean
  // is an invalid type; -0 and 6e1 are read as floats and shown as -0.0 and 60.0. In byte order
  // "limit" comes before "until_ms", so limit:-2 is reported and until_ms:-1 never is. "Zeta"
  // sorts before "max_duration_s" and "zeta" after it, which is why those two start cases differ.
  const Case cases[] = {
      {R"({"command":"get"})", invalid("missing field `recording_id`")},
      {R"({"command":"delete"})", invalid("missing field `recording_id`")},
      {R"({"command":"get","recording_id":null})", invalid("invalid type: unit value, expected a string")},
      {R"({"command":"delete","recording_id":{}})", invalid("invalid type: map, expected a string")},
      {R"({"command":"get","recording_id":[1]})", invalid("invalid type: sequence, expected a string")},
      {R"({"command":"stop","recording_id":5})", invalid("invalid type: integer `5`, expected a string")},
      {R"({"command":"stop","recording_id":false})", invalid("invalid type: boolean `false`, expected a string")},
      {R"({"command":"start","session_id":-1})", invalid("invalid type: integer `-1`, expected a string")},
      {R"({"command":"list","session_id":1.5})", invalid("invalid type: floating point `1.5`, expected a string")},
      // Unknown keys, compared with their letter case, name the variant's fields.
      {R"({"command":"stop","id":"x"})", invalid("unknown field `id`, expected `recording_id`")},
      {R"({"command":"get","Recording_id":"x"})", invalid("unknown field `Recording_id`, expected `recording_id`")},
      {R"({"command":"delete","recording_id":"x","force":true})",
       invalid("unknown field `force`, expected `recording_id`")},
      {R"({"command":"start","alpha":1,"max_duration_s":"x"})",
       invalid("unknown field `alpha`, expected " + std::string(kStartFields))},
      {R"({"command":"start","camera":"main"})",
       invalid("unknown field `camera`, expected " + std::string(kStartFields))},
      {R"({"command":"list","offset":3})", invalid("unknown field `offset`, expected " + std::string(kListFields))},
      {R"({"command":"list","recording_id":"x"})",
       invalid("unknown field `recording_id`, expected " + std::string(kListFields))},
      {R"({"command":"start","a\"b":1})", invalid("unknown field `a\"b`, expected " + std::string(kStartFields))},
      // Keys are examined in ascending byte order and the first failure decides.
      {R"({"command":"start","zeta":1,"max_duration_s":"x"})",
       invalid("invalid type: string \"x\", expected u64")},
      {R"({"command":"start","Zeta":1,"max_duration_s":"x"})",
       invalid("unknown field `Zeta`, expected " + std::string(kStartFields))},
      {R"({"command":"get","zz":1,"recording_id":5})", invalid("invalid type: integer `5`, expected a string")},
      {R"({"command":"get","a":1})", invalid("unknown field `a`, expected `recording_id`")},
      {R"({"command":"list","until_ms":-1,"limit":-2})", invalid("invalid value: integer `-2`, expected usize")},
      // Integer fields.
      {R"({"command":"start","max_duration_s":-5})", invalid("invalid value: integer `-5`, expected u64")},
      {R"({"command":"start","max_duration_s":"60"})", invalid("invalid type: string \"60\", expected u64")},
      {R"({"command":"start","max_duration_s":60.0})", invalid("invalid type: floating point `60.0`, expected u64")},
      {R"({"command":"start","max_duration_s":6e1})", invalid("invalid type: floating point `60.0`, expected u64")},
      {R"({"command":"start","max_duration_s":-0})", invalid("invalid type: floating point `-0.0`, expected u64")},
      {R"({"command":"start","max_duration_s":true})", invalid("invalid type: boolean `true`, expected u64")},
      {R"({"command":"list","limit":"ten"})", invalid("invalid type: string \"ten\", expected usize")},
      {R"({"command":"list","limit":[10]})", invalid("invalid type: sequence, expected usize")},
      {R"({"command":"list","since_ms":1.5})", invalid("invalid type: floating point `1.5`, expected u64")},
      {R"({"command":"list","until_ms":{}})", invalid("invalid type: map, expected u64")},
      {R"({"command":"list","since_ms":-9223372036854775808})",
       invalid("invalid value: integer `-9223372036854775808`, expected u64")},
      // Beyond 64 bits a number is floating point.
      {R"({"command":"list","until_ms":18446744073709551616})",
       invalid("invalid type: floating point `18446744073709552000.0`, expected u64")},
      {R"({"command":"list","limit":-9223372036854775809})",
       invalid("invalid type: floating point `-9223372036854776000.0`, expected usize")},
  };
  for (const auto& c : cases) expect_case(c);
}

// Objects and arrays nest at most 127 levels, the outermost counting as one,
// whether or not the command itself is good.
TEST(ParseRequest, NestingLimit) {
  // This is already one level, the request object itself, and the arrays nest inside it as the
  // value of "x".
  const std::string prefix = R"({"command":"status","x":)";
  // nested(n) yields the prefix, n opening and n closing brackets, and the closing brace, so its
  // depth is 1 + n levels.
  const auto nested = [&](int arrays) {
    return prefix + std::string(static_cast<std::size_t>(arrays), '[') + std::string(static_cast<std::size_t>(arrays), ']') +
           "}";
  };
  // Status ignores the extra key "x", so only the depth decides this case; 126 arrays make 127
  // levels, the deepest accepted.
  expect_case({nested(126), Command::Status{}});
  // The 127th array opens the 128th level.
  expect_case({nested(127), invalid("not JSON: recursion limit exceeded at line 1 column " +
                                    std::to_string(prefix.size() + 127))});

  // Nested objects count alike, inside metadata too.
  std::string deep = R"({"command":"start","metadata":)";
  // Together with the outer request object, these 126 objects make 127 levels, the limit itself,
  // so start must accept them as metadata.
  for (int i = 0; i < 126; ++i) deep += R"({"a":)";
  deep += "1";
  for (int i = 0; i < 126; ++i) deep += "}";
  deep += "}";
  const auto accepted = parse_request(deep);
  ASSERT_TRUE(accepted.has_value()) << accepted.error().error()->message;
  const auto* start = accepted->get<Command::Start>();
  ASSERT_NE(start, nullptr);
  ASSERT_TRUE(start->metadata.has_value());
  EXPECT_TRUE(start->metadata->is_object());

  // Puts one more object, {"b":, in front of deep's metadata value, for 128 levels. Only the start
  // of the message is checked, not the column.
  const std::string too_deep = R"({"command":"start","metadata":{"b":)" + deep.substr(std::string_view(R"({"command":"start","metadata":)").size());
  const auto refused = parse_request(too_deep);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().error()->code, "invalid-request");
  EXPECT_TRUE(refused.error().error()->message.starts_with("not JSON: recursion limit exceeded at line 1 column "))
      << refused.error().error()->message;
}

// wire_name gives back the same string that selects the variant in a request's "command" field.
TEST(Command, WireNames) {
  const std::pair<Command, std::string_view> cases[] = {
      {Command::Start{}, "start"}, {Command::Stop{}, "stop"},       {Command::Status{}, "status"},
      {Command::List{}, "list"},   {Command::Get{"x"}, "get"},      {Command::Delete{"x"}, "delete"},
      {Command::Devices{}, "devices"}, {Command::Sweep{}, "sweep"},
  };
  for (const auto& [command, name] : cases) EXPECT_EQ(command.wire_name(), name);
}

// What each command waits for decides its admission at the door: only a start
// and a stop hold a room of the recorders' part.
TEST(Command, Kinds) {
  const std::pair<Command, CommandKind> cases[] = {
      {Command::Start{}, CommandKind::WaitsForRecorder},   {Command::Stop{}, CommandKind::WaitsForRecorder},
      {Command::Status{}, CommandKind::WaitsForNothing},   {Command::List{}, CommandKind::WaitsForNothing},
      {Command::Get{"x"}, CommandKind::WaitsForNothing},   {Command::Delete{"x"}, CommandKind::WaitsForNothing},
      {Command::Devices{}, CommandKind::WaitsForNothing},  {Command::Sweep{}, CommandKind::WaitsForNothing},
  };
  for (const auto& [command, kind] : cases) EXPECT_EQ(command.kind(), kind) << command.wire_name();
}

// What deserialize_command says about values that parse_request never hands it.
TEST(DeserializeCommand, ValuesWithoutAUsableCommand) {
  // deserialize_command works on a JSON value that is already parsed. For these same inputs
  // parse_request gives unknown-command with an empty quoted name, while this function reports
  // invalid-request with the type or variant error itself.
  const struct {
    json value;
    std::string message;
  } cases[] = {
      {json::array({1}), "invalid type: sequence, expected internally tagged enum Command"},
      {json(nullptr), "invalid type: unit value, expected internally tagged enum Command"},
      {json::object(), "missing field `command`"},
      {json{{"command", 7}}, "invalid type: integer `7`, expected variant identifier"},
      {json{{"command", "halt"}},
       "unknown variant `halt`, expected one of `start`, `stop`, `status`, `list`, `get`, `delete`, `devices`, "
       "`sweep`"},
  };
  for (const auto& c : cases) {
    const auto got = deserialize_command(c.value);
    ASSERT_FALSE(got.has_value()) << c.value.dump();
    // The whole Reply is compared, built with Reply::failure from the code and the message.
    EXPECT_EQ(got.error(), Reply::failure("invalid-request", c.message)) << c.value.dump();
  }
  // One good value, so the function is seen to do more than refuse.
  const auto get = deserialize_command(json{{"command", "get"}, {"recording_id", "r"}});
  ASSERT_TRUE(get.has_value());
  EXPECT_EQ(*get, Command(Command::Get{"r"}));
}

}  // namespace
}  // namespace framlet
