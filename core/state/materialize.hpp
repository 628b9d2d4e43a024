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
  // Set by a snapshot that rendered only what the scan could not prove clean: `files` then
  // holds those, every directory and every versioned entry, and each entry of `entries` absent
  // from it is plain text the working copy holds unchanged (`unrendered` stays empty). On a
  // large tree this saves a map node and a set node per clean file.
  bool partial = false;

  // Whether `path` is a clean text left unrendered, in either form.
  bool is_unrendered(const std::string& path) const;
  // Turns a partial state into the whole form: an empty text listed in `unrendered` for each
  // entry left out, as a render skipping those entries makes it.
  void make_whole();

  static MaterializedState from_entries(std::shared_ptr<const TreeEntries> entries, std::vector<TreeProblem> problems,
                                        std::vector<std::pair<std::string, MaterializedFile>> files);
};

// A render of `state` that leaves out each plain text file whose mark in `skip` (one per tree
// entry, in path order) is non-zero: the result is `partial`.
MaterializedState materialize_partial(const State& state, std::span<const char> skip);
// The same partial render given the entries to render (of the state's tree view, in path
// order) rather than a mark for every entry: each unlisted plain text file is left out. What
// it costs follows the list, not the tree.
MaterializedState materialize_listed(const State& state, std::span<const TreeEntries::value_type* const> listed);

struct FileDiffBase {
  std::vector<std::pair<AtomId, Bytes>> clean;
  std::vector<AtomId> conflict_atoms;
  std::vector<Hash> conflict_changes;  // ascending, distinct
};

}  // namespace vek
