#pragma once
// The checks that a configuration read without error must pass.
#include <string>
#include <vector>

#include "config/model.hpp"

namespace framlet {

// One message per failed check, in check order; empty when all pass.
std::vector<std::string> validate_config(const ConfigFile& config);

}  // namespace framlet
