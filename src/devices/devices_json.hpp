#pragma once
// The JSON form of a device list.
#include <span>

#include <nlohmann/json.hpp>

#include "devices/devices.hpp"

namespace framlet {

// An array with one object per device, keys in the order path, name, index,
// capture, links. `nlohmann::json(devices_json(list))` gives the same array
// with its keys in byte order, as run-time result values carry them.
nlohmann::ordered_json devices_json(std::span<const Device> devices);

}  // namespace framlet
