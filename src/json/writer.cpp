#include "json/writer.hpp"

namespace framlet {

namespace {
constexpr auto kReplace = nlohmann::json::error_handler_t::replace;
}  // namespace

std::string write_json_compact(const nlohmann::json& v) { return v.dump(-1, ' ', false, kReplace); }
std::string write_json_compact(const nlohmann::ordered_json& v) { return v.dump(-1, ' ', false, kReplace); }
std::string write_json_indented(const nlohmann::json& v) { return v.dump(2, ' ', false, kReplace); }
std::string write_json_indented(const nlohmann::ordered_json& v) { return v.dump(2, ' ', false, kReplace); }

// The conversion copies members in iteration order, which for nlohmann::json is
// ascending byte order.
nlohmann::ordered_json free_json_value(const nlohmann::json& v) { return nlohmann::ordered_json(v); }

}  // namespace framlet
