#pragma once

namespace framlet {

// Builds the runtime, runs the command line to completion and gives the exit status.
int run_main(int argc, char** argv);

}  // namespace framlet
