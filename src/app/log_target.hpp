#pragma once
// The target of every log line the app module writes (the start-up and the
// shutdown, the dispatcher's refusals, the reload task), so that one filter
// directive ("framlet::app=debug") reaches them all. Module-private.
#include <string_view>

namespace framlet {

inline constexpr std::string_view kAppTarget = "framlet::app";

}  // namespace framlet
