#include <exception>
#include <iostream>

#include <span>

#include "cli/subcommands.hpp"
#include "devices/devices.hpp"
#include "devices/devices_json.hpp"

namespace framlet {
namespace {

// Writes the indented JSON array and a newline to `out` (status 0), or
// "error: " and the reason to `err` when the text cannot be produced (1).
int print_devices(std::span<const Device> devices, std::ostream& out, std::ostream& err) {
  std::string text;
  try {
    text = devices_json(devices).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::exception& e) {
    err << "error: " << e.what() << "\n";
    return 1;
  }
  out << text << "\n";
  out.flush();
  return 0;
}

}  // namespace

int devices_command(std::ostream& out, std::ostream& err) {
  const auto devices = list_devices(kSysfsVideoDir, kV4lLinksDir);
  return print_devices(devices, out, err);
}

}  // namespace framlet
