/*
 * Builds one ordered JSON object per device, in list order, so each object keeps its keys in the
 * order they are set.
 */
#include "devices/devices_json.hpp"

namespace framlet {

nlohmann::ordered_json devices_json(std::span<const Device> devices) {
  auto array = nlohmann::ordered_json::array();
  for (const auto& d : devices) {
    nlohmann::ordered_json object;
    object["path"] = d.path;
    object["name"] = d.name;
    // An absent index is written as null, so every object carries all five keys.
    object["index"] = d.index ? nlohmann::ordered_json(*d.index) : nlohmann::ordered_json(nullptr);
    object["capture"] = d.capture;
    object["links"] = d.links;
    array.push_back(std::move(object));
  }
  return array;
}

}  // namespace framlet
