#pragma once
// A state's files as a working copy would hold them.
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "core/graph/order.hpp"
#include "core/state/state.hpp"

namespace vek {

struct MaterializedContent {
  enum class Kind : std::uint8_t { Text, Versions, Directory };
  Kind kind = Kind::Text;
  Bytes bytes;                    // Text: the rendered file
  std::vector<Section> sections;  // Text: what it was rendered from
  std::vector<Hash> versions;     // Versions: sorted distinct contents

  static MaterializedContent text(Bytes b, std::vector<Section> s) { return {Kind::Text, std::move(b), std::move(s), {}}; }
  static MaterializedContent of_versions(std::vector<Hash> v) { return {Kind::Versions, {}, {}, std::move(v)}; }
  static MaterializedContent directory() { return {Kind::Directory, {}, {}, {}}; }
  bool operator==(const MaterializedContent&) const = default;
};

struct MaterializedFile {
  MaterializedContent content;
  NodeId node{};
  Mode mode{};
  NodeKind kind = NodeKind::File;

  bool is_conflicted() const;
  bool operator==(const MaterializedFile&) const = default;
};

// What makes a file conflicted, for every reader that renders files: a text whose sections are
// not all plain runs, or a file of versions (binary, link, subrepo) with two or more alive.
bool sections_conflict(std::span<const Section> sections);
bool versions_conflict(std::span<const Hash> versions);

struct MaterializedState {
  std::vector<TreeProblem> problems;
  std::shared_ptr<const TreeEntries> entries;
  std::map<std::string, MaterializedFile> files;  // by the path's bytes
  std::set<std::string> unrendered;

  static MaterializedState from_entries(std::shared_ptr<const TreeEntries> entries, std::vector<TreeProblem> problems,
                                        std::vector<std::pair<std::string, MaterializedFile>> files);
};

struct FileDiffBase {
  std::vector<std::pair<AtomId, Bytes>> clean;
  std::vector<AtomId> conflict_atoms;
  std::vector<Hash> conflict_changes;  // ascending, distinct
};

}  // namespace vek
