#pragma once
// Freed memory handed back to the system between the phases of a large command.
namespace vek::util {

// The program keeps what it frees for reuse (see cli/main.cpp), which suits commands that
// build and drop states of similar sizes. A command whose phase held far more than what comes
// after it (a first commit's build of every file) calls this once that phase is over, so that
// its pages are not counted to the end beside what the later phases take afresh.
void give_back_freed_memory();

}  // namespace vek::util
