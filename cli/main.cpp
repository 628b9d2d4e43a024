/*
 * Applies the memory tuning before the arguments reach the command runner.
 */
#include "cli/run.hpp"
#include "core/util/process_tricks.hpp"

int main(int argc, char** argv) {
  vek::util::tune_memory_at_start();
  vek::cli::main(argc, argv);
}
