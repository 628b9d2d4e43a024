#include "cli/run.hpp"

int main(int argc, char** argv) { vek::cli::main(argc, argv); }
