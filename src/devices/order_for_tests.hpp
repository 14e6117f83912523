#pragma once
// The device-number order of list_devices, declared apart for its table of
// cases in the tests; list_devices is its one caller in the service, and
// nothing else includes this.
#include <string_view>

namespace framlet {

// True when the device number of `first` is smaller than that of `second`.
// The number is what follows every leading "video", read as an unsigned 32-bit
// decimal; names without one count as 4294967295.
bool compare_video_names(std::string_view first, std::string_view second);

}  // namespace framlet
