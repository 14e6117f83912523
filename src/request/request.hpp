#pragma once
// Request parsing: the payload bytes of one request become a typed Command or
// the error Reply that answers a payload that is not a usable request. The
// reply messages quote the JSON reader's errors and the field reader's own
// texts ("unknown field `id`, expected `recording_id`", "invalid type: string
// \"ten\", expected usize"), so both are fixed output. Pure: no state, no log.
//
// Integer types in type errors are named as the JSON value readers name them:
// "u64" for the 64-bit fields, "usize" for `limit`.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "mqtt/payloads/payloads.hpp"
#include "records/records.hpp"

namespace framlet {

// One request as the command handlers act on it. On the wire an object whose
// "command" key holds the variant's wire name; the other keys are its fields.
// Absent and null optional fields alike are not given. Only JSON types are
// checked here; what the values mean is the handlers' business.
class Command : public VariantAccess<Command> {
 public:
  struct Start {
    std::optional<std::string> recording_id{};
    std::optional<std::string> session_id{};
    std::optional<std::uint64_t> max_duration_s{};
    std::optional<nlohmann::json> metadata{};  // any JSON value but null
    bool operator==(const Start&) const = default;
  };
  struct Stop {
    std::optional<std::string> recording_id{};
    bool operator==(const Stop&) const = default;
  };
  struct Status {
    bool operator==(const Status&) const = default;
  };
  struct List {
    std::optional<std::string> session_id{};
    std::optional<std::uint64_t> since_ms{};
    std::optional<std::uint64_t> until_ms{};
    std::optional<std::size_t> limit{};
    bool operator==(const List&) const = default;
  };
  struct Get {
    std::string recording_id{};
    bool operator==(const Get&) const = default;
  };
  struct Delete {
    std::string recording_id{};
    bool operator==(const Delete&) const = default;
  };
  struct Devices {
    bool operator==(const Devices&) const = default;
  };
  struct Sweep {
    bool operator==(const Sweep&) const = default;
  };

  using Variant = std::variant<Start, Stop, Status, List, Get, Delete, Devices, Sweep>;

  // Implicit from any variant, so `Command c = Command::Status{};` works.
  template <class T>
    requires std::is_constructible_v<Variant, T&&> && (!std::is_same_v<std::remove_cvref_t<T>, Command>)
  Command(T&& value) : value_(std::forward<T>(value)) {}

  const Variant& value() const { return value_; }
  Variant& value() { return value_; }

  // "start", "stop", "status", "list", "get", "delete", "devices" or "sweep".
  std::string_view wire_name() const;

  bool operator==(const Command&) const = default;

 private:
  Variant value_;
};

// A request's command, or the error reply that refuses its payload.
using ParsedCommand = std::expected<Command, Reply>;

// The Command of one request payload, or the error reply to publish: code
// "invalid-request" for text that is not JSON ("not JSON: {error} at line L
// column C") or fields that do not fit, "unknown-command" when there is no
// known "command" name. Never fails otherwise.
ParsedCommand parse_request(std::string_view payload);

}  // namespace framlet
