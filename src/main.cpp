#include "cli/cli.hpp"

int main(int argc, char** argv) { return framlet::run_main(argc, argv); }
