#include "cli/cli.hpp"

namespace framlet {

int run_main(int, char**) { return 2; }

}  // namespace framlet
