/*
 * Gives each camera source its name: "test", else "v4l2".
 */
#include "config/model.hpp"

namespace framlet {

const char* source_name(Source s) { return s == Source::Test ? "test" : "v4l2"; }

}  // namespace framlet
