// The shallow boundary as `.vek/shallow` lists it: a cache of what a shallow fetch left out, so
// any unreadable line or file simply counts as no boundary there.
#include <fstream>

#include "core/repo/repo.hpp"

namespace vek {

std::vector<Hash> Repo::shallow_boundary() const {
  std::vector<Hash> out;
  std::ifstream f(repo_dir / "shallow", std::ios::binary);
  if (!f) return out;
  std::string line;
  while (std::getline(f, line)) {
    if (line.ends_with('\r')) line.pop_back();
    if (auto h = Hash::from_hex(line)) out.push_back(*h);
  }
  hash::sort_unique_in_place(out);
  return out;
}

}  // namespace vek
