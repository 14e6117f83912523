#pragma once
// Request parsing: the payload bytes of one request become a typed Command or
// the error Reply that answers a payload that is not a usable request. The
// reply messages quote the JSON reader's errors and the field reader's own
// texts ("unknown field `id`, expected `recording_id`", "invalid type: string
// \"ten\", expected usize"), so both are fixed output. Every command states
// beside its fields what it waits for (CommandKind), which the dispatcher's
// admission reads. Pure: no state, no log.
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

// What carrying out a command waits for. It decides the command's admission
// at the door (TakenRequests in app/dispatch.hpp): a request that waits for its
// camera's recorder, which may be busy for as long as a finalisation takes or
// stuck, holds a room of the recorders' part of the reply rooms; one that
// waits for nothing but what every camera shares (the store, the blocking
// pool) may hold any room, and always finds those the recorders' part leaves.
enum class CommandKind : std::uint8_t {
  WaitsForRecorder,
  WaitsForNothing,
};

// One request as the command handlers act on it. On the wire an object whose
// "command" key holds the variant's wire name; the other keys are its fields.
// Absent and null optional fields alike are not given. Only JSON types are
// checked here; what the values mean is the handlers' business.
//
// Every command struct states its CommandKind as `kKind`, beside its fields:
// a new command must say whether it waits for its recorder, and one that does
// not say fails to compile in kind(), which the dispatcher asks. Its wire name
// and its case in the reader (request.cpp) and its branch in the handler
// (service/handler.cpp) are asked for by the compiler as well.
class Command : public VariantAccess<Command> {
 public:
  struct Start {
    static constexpr CommandKind kKind = CommandKind::WaitsForRecorder;
    std::optional<std::string> recording_id{};
    std::optional<std::string> session_id{};
    std::optional<std::uint64_t> max_duration_s{};
    std::optional<nlohmann::json> metadata{};  // any JSON value but null
    bool operator==(const Start&) const = default;
  };
  struct Stop {
    static constexpr CommandKind kKind = CommandKind::WaitsForRecorder;
    std::optional<std::string> recording_id{};
    bool operator==(const Stop&) const = default;
  };
  struct Status {
    static constexpr CommandKind kKind = CommandKind::WaitsForNothing;
    bool operator==(const Status&) const = default;
  };
  struct List {
    static constexpr CommandKind kKind = CommandKind::WaitsForNothing;
    std::optional<std::string> session_id{};
    std::optional<std::uint64_t> since_ms{};
    std::optional<std::uint64_t> until_ms{};
    std::optional<std::size_t> limit{};
    bool operator==(const List&) const = default;
  };
  struct Get {
    static constexpr CommandKind kKind = CommandKind::WaitsForNothing;
    std::string recording_id{};
    bool operator==(const Get&) const = default;
  };
  struct Delete {
    static constexpr CommandKind kKind = CommandKind::WaitsForNothing;
    std::string recording_id{};
    bool operator==(const Delete&) const = default;
  };
  struct Devices {
    static constexpr CommandKind kKind = CommandKind::WaitsForNothing;
    bool operator==(const Devices&) const = default;
  };
  struct Sweep {
    static constexpr CommandKind kKind = CommandKind::WaitsForNothing;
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

  // The kind its struct states (kKind). Never fails.
  CommandKind kind() const {
    return std::visit(
        [](const auto& command) {
          using T = std::remove_cvref_t<decltype(command)>;
          static_assert(requires { T::kKind; }, "every command struct states its CommandKind as kKind");
          return CommandKind{T::kKind};
        },
        value_);
  }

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
