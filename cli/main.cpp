#include <malloc.h>

#include "cli/run.hpp"

int main(int argc, char** argv) {
  // Commands build large states, drop them and build others: freed memory is kept for reuse
  // rather than handed back to the system and faulted in again page by page.
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 1 << 30);
  ::mallopt(M_TOP_PAD, 64 << 20);
  vek::cli::main(argc, argv);
}
