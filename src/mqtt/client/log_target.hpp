#pragma once
// The target of every log line the session writes, so that one filter
// directive ("framlet::mqtt::client=debug") reaches them all: the pump's, the
// event loop's and the dropped publications'. The library's own lines go to
// logging::kMosquittoTarget instead. Module-private.
#include <string_view>

namespace framlet::detail {

inline constexpr std::string_view kMqttClientTarget = "framlet::mqtt::client";

}  // namespace framlet::detail
