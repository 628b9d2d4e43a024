#pragma once
// Recording a history rewrite: the engine's results stored, the current bookmark and this
// workspace's working-copy change moved, and one operation recorded. Other bookmarks, tags and
// workspaces keep naming the old changes, which stay in the store; no working-copy file is
// written.
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error/error.hpp"
#include "core/hash/hash.hpp"
#include "core/objects/types.hpp"
#include "core/repo/op.hpp"
#include "core/ops/rewrite/rewrite.hpp"

namespace vek {

class Repo;

namespace rewrite {

inline constexpr std::string_view kThatIsTheWorkingCopy = "that is the working copy; commit it instead";

// What a recorded rewrite returns: the stored replacement (none when the target was dropped)
// and the engine's notes, in order, for the command to show.
struct RewriteDone {
  std::optional<Hash> replacement;
  std::vector<std::string> notes;
};

// A rewrite worked out on a view and stored, not yet recorded: commands that make several
// moves record them as one operation, so that no view holds half of what they do.
struct ViewRewrite {
  View view;
  RewriteDone done;
  bool working_copy_moved = false;
  std::vector<Hash> below;  // the target's dependencies
};

// `rewrite` on the view `from`, without recording it.
[[nodiscard]] Result<ViewRewrite> rewrite_in_view(Repo& repo, const View& from, const Hash& target,
                                                  const std::optional<Change>& replacement, const RewriteMap& map);
// `replace_head` on `view`, which is changed in place, without recording it.
[[nodiscard]] Result<std::optional<Hash>> replace_head_in_view(
    Repo& repo, View& view, const Hash& target, const std::optional<Change>& replacement,
    const std::optional<std::vector<Hash>>& base_heads = std::nullopt);
// This workspace's working-copy change in a view.
[[nodiscard]] Result<std::pair<Hash, Change>> working_copy_in(Repo& repo, const View& view);
// The current bookmark pointed at a state of `heads` and this workspace at `working_copy`.
[[nodiscard]] Result<void> point_view(Repo& repo, View& view, std::vector<Hash> heads, const Hash& working_copy);
// One operation after `from_op`; the manifest is forgotten unless the caller keeps it.
[[nodiscard]] Result<void> record_view(Repo& repo, const Hash& from_op, View view, std::string_view description,
                                       bool forget_manifest = true);

// Replaces or drops any change of the current bookmark's history or under the working copy,
// rewrites every change above it and records one operation with `description`.
[[nodiscard]] Result<RewriteDone> rewrite(Repo& repo, const Hash& target, const std::optional<Change>& replacement,
                                          const RewriteMap& map, std::string_view description);

// For a head of the current bookmark (the caller checks): nothing sits above it, so nothing is
// rewritten. The working copy gets a new, empty working-copy change on its remapped
// dependencies, its message kept. One operation is recorded. `base_heads`: the working copy's
// dependencies reduced to their heads, when the caller knows them already. With
// `keep_manifest` the caller brings the workspace's manifest up to date itself.
[[nodiscard]] Result<std::optional<Hash>> replace_head(Repo& repo, const Hash& target,
                                                       const std::optional<Change>& replacement,
                                                       std::string_view description,
                                                       const std::optional<std::vector<Hash>>& base_heads = std::nullopt,
                                                       bool keep_manifest = false);

// The record of a head of the current bookmark that is no working-copy change.
[[nodiscard]] Result<Change> load_head_change(Repo& repo, const Hash& hash);

// The bookmark's heads after a rewrite, before reduction: a dropped target gives its own
// dependencies, every other head its new version (or itself).
std::vector<Hash> rewrite_heads(const std::vector<Hash>& heads, const Hash& target, bool replaced,
                                const Change& target_record, const std::unordered_map<Hash, Hash>& old_to_new);
// The heads without the target, followed by the replacement or else the target's dependencies.
std::vector<Hash> replace_in_heads(const std::vector<Hash>& heads, const Hash& target,
                                   const std::optional<Hash>& replacement, const std::vector<Hash>& target_deps);

}  // namespace rewrite
}  // namespace vek
