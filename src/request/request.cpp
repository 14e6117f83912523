#include "request/request.hpp"

#include <array>
#include <limits>
#include <span>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "json/describe.hpp"
#include "json/reader.hpp"
#include "request/request_detail.hpp"
#include "text/text.hpp"

namespace framlet {

namespace {

using nlohmann::json;

// The wire names, in the order of Command's variants.
constexpr std::array<std::string_view, 8> kCommandNames = {"start",  "stop",   "status",  "list",
                                                            "get",    "delete", "devices", "sweep"};
static_assert(kCommandNames.size() == std::variant_size_v<Command::Variant>);

enum class StartField : std::uint8_t { RecordingId, SessionId, MaxDurationS, Metadata };
constexpr std::array<std::string_view, 4> kStartFieldNames = {"recording_id", "session_id", "max_duration_s",
                                                              "metadata"};
enum class ListField : std::uint8_t { SessionId, SinceMs, UntilMs, Limit };
constexpr std::array<std::string_view, 4> kListFieldNames = {"session_id", "since_ms", "until_ms", "limit"};
enum class RecordingIdField : std::uint8_t { RecordingId };
constexpr std::array<std::string_view, 1> kRecordingIdFieldNames = {"recording_id"};

// What an unknown-field error lists after "expected ": one name in backticks,
// or "one of " and every name in backticks.
template <std::size_t N>
std::string expected_fields(const std::array<std::string_view, N>& names) {
  if constexpr (N == 1) {
    return fmt::format("`{}`", names[0]);
  } else {
    std::string out = "one of ";
    for (std::size_t i = 0; i < N; ++i) out += fmt::format("{}`{}`", i == 0 ? "" : ", ", names[i]);
    return out;
  }
}

// The field a key names, compared byte for byte; the message shows a key that
// is not UTF-8 with U+FFFD in place of its bad bytes.
template <class Field, std::size_t N>
std::expected<Field, std::string> identify_field(std::span<const char> key,
                                                 const std::array<std::string_view, N>& names) {
  const std::string_view bytes(key.data(), key.size());
  for (std::size_t i = 0; i < N; ++i) {
    if (bytes == names[i]) return static_cast<Field>(i);
  }
  return std::unexpected(
      fmt::format("unknown field `{}`, expected {}", text::lossy_utf8(bytes), expected_fields(names)));
}

// The variant a wire name names, as its index in Command::Variant.
std::optional<std::size_t> identify_command_variant(std::string_view name) {
  for (std::size_t i = 0; i < kCommandNames.size(); ++i) {
    if (name == kCommandNames[i]) return i;
  }
  return std::nullopt;
}

// Keys may arrive as raw bytes or as text; both forms decide alike because the
// text form is the byte form on the text's bytes.
std::expected<StartField, std::string> identify_start_field_bytes(std::span<const char> key) {
  return identify_field<StartField>(key, kStartFieldNames);
}
std::expected<StartField, std::string> identify_start_field(std::string_view key) {
  return identify_start_field_bytes(key);
}
std::expected<ListField, std::string> identify_list_field_bytes(std::span<const char> key) {
  return identify_field<ListField>(key, kListFieldNames);
}
std::expected<ListField, std::string> identify_list_field(std::string_view key) {
  return identify_list_field_bytes(key);
}
// The one field of Stop, Get and Delete.
std::expected<RecordingIdField, std::string> identify_recording_id_field(std::span<const char> key) {
  return identify_field<RecordingIdField>(key, kRecordingIdFieldNames);
}

// Field values. Optional fields take null as "not given"; the value is consumed.
std::expected<std::string, std::string> take_string(json& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, json_expected::kString));
  return std::move(v.get_ref<std::string&>());
}

std::expected<std::optional<std::string>, std::string> take_optional_string(json& v) {
  if (v.is_null()) return std::nullopt;
  return take_string(v);
}

std::expected<std::optional<std::uint64_t>, std::string> optional_unsigned(const json& v, std::uint64_t max,
                                                                           std::string_view expected) {
  if (v.is_null()) return std::nullopt;
  auto n = json_to_unsigned(v, max, expected);
  if (!n) return std::unexpected(n.error().message());
  return *n;
}

std::expected<std::optional<std::uint64_t>, std::string> optional_u64(const json& v) {
  return optional_unsigned(v, std::numeric_limits<std::uint64_t>::max(), json_expected::kU64);
}

std::expected<std::optional<std::size_t>, std::string> optional_usize(const json& v) {
  auto n = optional_unsigned(v, std::numeric_limits<std::size_t>::max(), json_expected::kUsize);
  if (!n) return std::unexpected(std::move(n.error()));
  if (!*n) return std::nullopt;
  return static_cast<std::size_t>(**n);
}

// Stores a read value in `field`, or gives its error.
template <class T>
std::optional<std::string> assign(T& field, std::expected<T, std::string> read) {
  if (!read) return std::move(read.error());
  field = std::move(*read);
  return std::nullopt;
}

// The bodies of the struct variants: every key in ascending byte order (the
// order nlohmann::json keeps), the first failure decides.
std::expected<Command, std::string> read_start(json& body) {
  Command::Start start;
  for (auto it = body.begin(); it != body.end(); ++it) {
    const auto field = identify_start_field(it.key());
    if (!field) return std::unexpected(field.error());
    json& v = it.value();
    std::optional<std::string> error;
    switch (*field) {
      case StartField::RecordingId: error = assign(start.recording_id, take_optional_string(v)); break;
      case StartField::SessionId: error = assign(start.session_id, take_optional_string(v)); break;
      case StartField::MaxDurationS: error = assign(start.max_duration_s, optional_u64(v)); break;
      case StartField::Metadata:
        if (v.is_null()) start.metadata.reset();
        else start.metadata = std::move(v);
        break;
    }
    if (error) return std::unexpected(std::move(*error));
  }
  return start;
}

std::expected<Command, std::string> read_list(json& body) {
  Command::List list;
  for (auto it = body.begin(); it != body.end(); ++it) {
    const auto field = identify_list_field(it.key());
    if (!field) return std::unexpected(field.error());
    json& v = it.value();
    std::optional<std::string> error;
    switch (*field) {
      case ListField::SessionId: error = assign(list.session_id, take_optional_string(v)); break;
      case ListField::SinceMs: error = assign(list.since_ms, optional_u64(v)); break;
      case ListField::UntilMs: error = assign(list.until_ms, optional_u64(v)); break;
      case ListField::Limit: error = assign(list.limit, optional_usize(v)); break;
    }
    if (error) return std::unexpected(std::move(*error));
  }
  return list;
}

// Stop's optional id, or Get's and Delete's required one. The body holds at
// most one key for its one field, so it has one value or none.
std::expected<std::optional<std::string>, std::string> read_recording_id(json& body, bool required) {
  std::optional<std::string> id;
  for (auto it = body.begin(); it != body.end(); ++it) {
    const std::string& key = it.key();
    if (auto field = identify_recording_id_field(key); !field) return std::unexpected(field.error());
    auto read = required ? take_string(it.value()) : take_optional_string(it.value());
    if (!read) return std::unexpected(std::move(read.error()));
    id = std::move(*read);
  }
  if (required && !id) return std::unexpected(std::string("missing field `recording_id`"));
  return id;
}

std::string known_commands() { return fmt::format("{}", fmt::join(kCommandNames, ", ")); }

// The Command of one object, or the reader's error text.
std::expected<Command, std::string> read_command(json value) {
  if (!value.is_object()) return std::unexpected(invalid_type(value, "internally tagged enum Command"));
  const auto tag = value.find("command");
  if (tag == value.end()) return std::unexpected(std::string("missing field `command`"));
  if (!tag->is_string()) return std::unexpected(invalid_type(*tag, "variant identifier"));
  const std::string& name = tag->get_ref<const std::string&>();
  const auto variant = identify_command_variant(name);
  if (!variant) {
    std::string names;
    for (const std::string_view n : kCommandNames) names += fmt::format("{}`{}`", names.empty() ? "" : ", ", n);
    return std::unexpected(fmt::format("unknown variant `{}`, expected one of {}", name, names));
  }
  value.erase(tag);
  json& body = value;

  // One case per command, by its index in Command::Variant: a command added
  // to the variant stops the build here until it has its own case.
  static_assert(std::variant_size_v<Command::Variant> == 8);
  switch (*variant) {
    case 0: return read_start(body);
    case 1: {
      auto id = read_recording_id(body, false);
      if (!id) return std::unexpected(std::move(id.error()));
      return Command::Stop{std::move(*id)};
    }
    case 2: return Command::Status{};
    case 3: return read_list(body);
    case 4:
    case 5: {
      auto id = read_recording_id(body, true);
      if (!id) return std::unexpected(std::move(id.error()));
      if (*variant == 4) return Command::Get{std::move(**id)};
      return Command::Delete{std::move(**id)};
    }
    case 6: return Command::Devices{};
    case 7: return Command::Sweep{};
  }
  std::unreachable();  // identify_command_variant gives only the indices above
}

}  // namespace

std::string_view Command::wire_name() const { return kCommandNames[value_.index()]; }

std::expected<Command, Reply> deserialize_command(json value) {
  auto command = read_command(std::move(value));
  if (!command) return std::unexpected(Reply::failure("invalid-request", std::move(command.error())));
  return std::move(*command);
}

ParsedCommand parse_request(std::string_view payload) {
  auto parsed = parse_json(payload);
  if (!parsed) return std::unexpected(Reply::failure("invalid-request", "not JSON: " + parsed.error().message()));

  // The name that the unknown-command message quotes: empty unless "command" holds text.
  std::string_view name;
  if (parsed->is_object()) {
    const auto tag = parsed->find("command");
    if (tag != parsed->end() && tag->is_string()) name = tag->get_ref<const std::string&>();
  }
  if (!identify_command_variant(name)) {
    return std::unexpected(Reply::failure(
        "unknown-command", fmt::format("unknown command {}; known: {}", text::quoted(name), known_commands())));
  }

  return deserialize_command(std::move(*parsed));
}

}  // namespace framlet
