#pragma once
// Committing the working copy: what to take of it, the texts a commit shares with its
// callers, and the pieces of the commit road that need no snapshot.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/error.hpp"
#include "core/hash/hash.hpp"
#include "core/ids/ids.hpp"
#include "core/ops/snapshot/graph_keys.hpp"
#include "core/ops/snapshot/snapshot.hpp"
#include "core/ops/snapshot/path_change.hpp"

namespace vek {

class Repo;
class State;
struct Change;
struct TextRef;
struct MaterializedState;

// What a commit takes of the working-copy change.
struct CommitSelection {
  enum class Kind : std::uint8_t { Whole, Paths, Hunks };
  Kind kind = Kind::Whole;
  std::vector<std::string> paths;    // Paths: as typed, relative to the working-copy root
  std::vector<std::uint32_t> hunks;  // Hunks: indices of the hunk listing

  static CommitSelection whole() { return {}; }
  static CommitSelection of_paths(std::vector<std::string> p) { return {Kind::Paths, std::move(p), {}}; }
  static CommitSelection of_hunks(std::vector<std::uint32_t> h) { return {Kind::Hunks, {}, std::move(h)}; }
};

namespace commit {

inline constexpr std::string_view kNothingToCommit = "nothing to commit: the working copy matches its base";
inline constexpr std::string_view kMessageRequired = "a commit message is required";
inline constexpr std::string_view kNothingSelected = "nothing selected to commit";
inline constexpr std::string_view kPartialResolution = "a conflict resolution must be committed whole";
inline constexpr std::string_view kNoSigningKey =
    "core.sign is \"change\" but no secret key is available for author.key";

// Tree ops and edits from which a change is large enough that a commit gives the memory its
// making freed back to the system (util::give_back_freed_memory) rather than keep it.
inline constexpr std::size_t kLargeChangeItems = snapshot::kLargeChangeItems;
bool is_large(const Change& change);
// Hands freed memory back when `change` is that large; called as each large phase ends.
void give_back_if_large(const Change& change);

// "{path} still contains conflict markers".
std::string markers_left(std::string_view path);
// "--depends-on {64 hex digits}: not in the working copy's base state".
std::string dependency_not_in_base(std::string_view hash_hex);

// The message as stored: trailing Unicode white space removed, leading kept.
std::string stored_message(std::string_view message);
// True when nothing but Unicode white space is left.
bool is_blank(std::string_view message);

// "vek commit -m " and the message as a quoted literal (\\, \", \n, \r, \t, \0, \u{hex}).
std::string op_description(std::string_view message);

// What a commit takes of the working copy's snapshot.
struct Recorded {
  Change& change;  // the working-copy change; a whole commit takes its tree ops and edits
  std::vector<PathChange>& path_changes;  // let go of once the hooks have read them
  State& base;  // the new change is applied to it when the bookmark lies within it
  const MaterializedState& rendered;
  std::span<const Hash> extra_deps;
  bool touches_conflict = false;
};

// A recorded commit and what went wrong after it that did not undo it (a skipped hook,
// failed packing), for the command to print as "warning: {text}", in order.
struct Committed {
  Hash id;
  // The new change's id, for the summary: reading the stored change back for it would walk
  // the whole of a large change (a first commit's holds every small file's lines).
  ChangeId change_id{};
  std::vector<std::string> warnings;
  // Set when the selection named paths or hunks but took everything, with no hook run and
  // nothing the scan cannot judge alone (conflicts, subrepos, filters): the snapshot that
  // counts what was left out would find the files as this commit's did and record nothing,
  // so the count is known without it.
  std::optional<std::size_t> left;
};

// Stores a newly made change; with `core.sign` = "change" and the configured author, its
// signature too (refused when no secret key is available, before anything is stored). With
// `texts`, it receives where each insert's lines lie in the stored change, in edit order, as a
// reader of the stored change notes them (`objects::insert_text_refs`), from the bytes at hand.
[[nodiscard]] Result<Hash> store_change(Repo& repo, const Change& change, std::vector<TextRef>* texts = nullptr);
// Records the working copy, or the selected part of it, as a new change on the current
// bookmark, and moves the working copy's base onto it, under the working-copy lock.
[[nodiscard]] Result<Committed> commit(Repo& repo, std::string_view message, std::span<const Hash> depends_on,
                                  const CommitSelection& selection);

// Everything of commit after the snapshot, under the working-copy lock the caller holds.
[[nodiscard]] Result<Committed> record(Repo& repo, const Recorded& snap, std::string_view message,
                                  std::span<const Hash> depends_on, const CommitSelection& selection);

}  // namespace commit

namespace snapshot {
// The graph keys of a whole commit's state for the manifest, as the timed phase
// "commit: graph keys": the plain text files with an unset end of line among those the
// committed change touches. Every other file's graph is the base's, whose key the snapshot
// just left in the manifest.
PathKeys commit_graph_keys(Repo& repo, const State& state, const Change& committed);
// The same for the touched nodes named by the list (ascending, each once).
PathKeys commit_graph_keys(Repo& repo, const State& state, std::span<const NodeId> touched);
}  // namespace snapshot

}  // namespace vek
