#pragma once
// Git trees read whole and checked before an import or a verify takes a commit's files: every
// entry's name must be one a path can hold (not empty, ".", "..", nor holding a "/"), and no
// tree may list a name twice. Git's own listings would join such a name into another path or
// give two entries one path, and one file would be lost without a word.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/error/error.hpp"
#include "core/util/bytes.hpp"

namespace vek::git {

struct CatFileBatch;

struct RawTreeEntry {
  std::string mode;  // octal digits as Git wrote them ("40000" for a tree)
  std::string name;  // bytes as they are
  std::string id;    // lowercase hex
  bool is_tree() const { return mode == "40000" || mode == "040000"; }
};

// A raw tree object's entries, in order; ids are `id_bytes` long (20 for SHA-1, 32 for SHA-256).
// The error says where the bytes stop being a tree.
[[nodiscard]] Result<std::vector<RawTreeEntry>> parse_tree_object(ByteView raw, std::size_t id_bytes);

// What is wrong with a tree's entries, if anything: the first bad name or a name listed twice.
// WHERE names the tree for the message ("the root tree", "tree src/x").
std::optional<std::string> tree_entry_problem(const std::vector<RawTreeEntry>& entries, std::string_view where);

// Checks the trees of commits, each tree once however many commits share it.
class TreeCheck {
 public:
  // (directory path, tree id) of trees to read.
  using Trees = std::vector<std::pair<std::string, std::string>>;

  // The problem of the first bad tree under TREE (the root tree of COMMIT), none when all are
  // sound; an error when a tree cannot be read or is no tree at all. CHANGED, the trees the
  // commit changed against its parent (from the diff), are read together with the root tree:
  // the others are the parent's, checked already.
  [[nodiscard]] Result<std::optional<std::string>> problem(CatFileBatch& cat, std::string_view commit,
                                                           std::string_view tree, const Trees& changed = {});
  // The same as an error naming the commit.
  [[nodiscard]] Result<void> check(CatFileBatch& cat, std::string_view commit, std::string_view tree,
                                   const Trees& changed = {});

 private:
  std::unordered_set<std::string> sound_;
};

}  // namespace vek::git
