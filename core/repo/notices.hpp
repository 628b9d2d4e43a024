#pragma once
// Things said once per repository, not at every command: a marker file under `.vek/notices/`
// remembers that a notice was given.
#include <string_view>

namespace vek {

class Repo;

namespace repo {

// True the first time it is asked for this notice in this repository (all its workspaces);
// false after, and false when the marker cannot be written, so that a read-only repository is
// not told the same thing at every command either.
bool first_notice(Repo& repo, std::string_view notice);

}  // namespace repo
}  // namespace vek
