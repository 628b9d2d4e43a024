#pragma once
// A repository's history: changes named by specifiers, history lists of bookmarks, paths and
// lines, and the contents of single changes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error/error.hpp"
#include "core/hash/hash.hpp"
#include "core/ids/ids.hpp"
#include "core/objects/types.hpp"
#include "core/ops/history/history_entry.hpp"
#include "core/ops/snapshot/diff_records.hpp"
#include "core/state/materialize.hpp"
#include "core/state/state.hpp"
#include "core/util/bytes.hpp"

namespace vek {

class Repo;

namespace history {

// ---- change specifiers and history lists (specifier.cpp)
// One change named by "@", a bookmark or tag of one head, "#" and a hash prefix, or a
// ChangeId prefix of the working copy's history.
[[nodiscard]] Result<Hash> resolve_change(Repo& repo, std::string_view spec);
// A bookmark's or tag's stored heads as they are; anything else as resolve_change.
[[nodiscard]] Result<std::vector<Hash>> resolve_heads(Repo& repo, std::string_view spec);
// The current bookmark's heads plus the working-copy change and all they reach, in history order.
// With `sorted_first`, only that many entries are in order, the rest following in none
// (history::sort_history_first).
[[nodiscard]] Result<std::vector<HistoryEntry>> working_copy_history(
    Repo& repo, std::optional<std::size_t> sorted_first = std::nullopt);
// The first `count` entries of working_copy_history, in its order, and how many it lists in
// all: the others are counted as the walk meets them, never built (a listing of a page).
struct HistoryPage {
  std::vector<HistoryEntry> first;
  std::size_t total = 0;
};
[[nodiscard]] Result<HistoryPage> working_copy_history_page(Repo& repo, std::size_t count);
// The same without a working copy (bare repositories).
[[nodiscard]] Result<std::vector<HistoryEntry>> bookmark_history(Repo& repo, const std::vector<Hash>& heads);
// Every change reachable from the heads, headers only, unsorted.
[[nodiscard]] Result<std::vector<std::pair<Hash, Change>>> walk_history(Repo& repo, const std::vector<Hash>& heads);
// Every change of a loaded state, its own heads marked, in history order.
std::vector<HistoryEntry> state_history(const State& state);
// None when the view has no tag of that name.
[[nodiscard]] Result<std::optional<std::vector<Hash>>> tag_heads(Repo& repo, std::string_view name);

// ---- path log and line log (path_log.cpp): the changes that touch a path's node (so renames
// are followed), and those that wrote or deleted lines FIRST..LAST of a file.
[[nodiscard]] Result<std::vector<HistoryEntry>> log(Repo& repo, std::string_view path);
[[nodiscard]] Result<std::vector<HistoryEntry>> bookmark_log(Repo& repo, std::string_view path,
                                                             const std::vector<Hash>& heads);
[[nodiscard]] Result<std::vector<HistoryEntry>> path_history_in_state(Repo& repo, const State& state,
                                                                      std::string_view path);
std::vector<HistoryEntry> filter_touching_node(Repo& repo, const std::vector<HistoryEntry>& entries,
                                               const NodeId& node);
[[nodiscard]] Result<std::vector<HistoryEntry>> line_log(Repo& repo, const std::vector<Hash>& heads,
                                                         std::string_view path, std::uint64_t first,
                                                         std::uint64_t last);

// ---- change contents (contents.cpp, show_diff.cpp)
// The state just before a change, with only the files it edits rendered in the view.
[[nodiscard]] Result<std::pair<State, MaterializedState>> diff_states(Repo& repo, const Change& change);
// A file as the heads' state holds it, or the working copy's base without heads.
[[nodiscard]] Result<Bytes> file_content(Repo& repo, std::string_view path,
                                         const std::optional<std::vector<Hash>>& heads);
// One change's edits as text (show), and as per-file records; without a change, the working
// copy's against its base, snapshotted first as "vek diff".
[[nodiscard]] Result<std::string> show(Repo& repo, const Hash& hash);
[[nodiscard]] Result<std::string> diff_text(Repo& repo, const std::optional<Hash>& hash);
[[nodiscard]] Result<std::vector<snapshot::FileDiff>> diff(Repo& repo, const std::optional<Hash>& hash);
// The change's files as `diff` lists them, without hunks: no file graph is built.
[[nodiscard]] Result<std::vector<snapshot::FileDiff>> diff_files(Repo& repo, const Hash& hash);

}  // namespace history
}  // namespace vek
