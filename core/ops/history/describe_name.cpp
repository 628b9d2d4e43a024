/*
 * Names a working copy by measuring how far its base state lies from the tags. The Repo overloads
 * gather the inputs: describe_working_copy snapshots first, then passes that snapshot's base and
 * change on, so the name and the dirty flag come from the same moment. The span overload does the
 * choosing without touching the repository, and describe_label turns the result into text.
 */
#include "core/ops/history/describe_name.hpp"

#include <algorithm>

#include "core/error/error.hpp"
#include "core/repo/repo.hpp"
#include "core/ops/snapshot/snapshot.hpp"
#include "core/state/state.hpp"

namespace vek::inspect {

Result<WorkingCopyName> name_working_copy(const State& base, std::span<const Hash> deps,
                                          std::span<const TagRecord> tags, std::string bookmark, bool dirty) {
  std::vector<Hash> heads = base.heads_of(deps);
  if (heads.empty()) return fail_msg("the working copy sits on no change yet");
  auto newest = state::latest_change(base, heads);
  const ChangeMeta* meta = newest ? base.change(*newest) : nullptr;
  if (!meta) return fail_msg("the working copy's base is not loaded");
  std::sort(heads.begin(), heads.end());
  const std::uint64_t y = base.changes.size();

  std::optional<std::pair<std::uint64_t, const std::string*>> best;
  for (const TagRecord& t : tags) {
    // A tag with a head outside the base is passed over, since its distance could not be counted
    // from this state.
    if (!std::all_of(t.heads.begin(), t.heads.end(), [&](const Hash& h) { return base.contains_change(h); }))
      continue;
    std::vector<Hash> tag_heads = t.heads;
    std::sort(tag_heads.begin(), tag_heads.end());
    std::uint64_t distance;
    if (tag_heads.empty()) {
      distance = std::max<std::uint64_t>(y, 1);
    } else if (tag_heads == heads) {
      distance = 0;
    } else {
      // A set, so history shared by several tag heads counts once; the heads are put in first so
      // that they count too.
      AncestorSet reach(tag_heads.begin(), tag_heads.end());
      for (const Hash& h : tag_heads) {
        auto anc = base.ancestors(h);
        reach.insert(anc->begin(), anc->end());
      }
      // With 10 changes in the base and 7 reached by the tag, the distance is 3. It stays at least
      // 1 here because describe_label takes 0 for an exact match and would drop the change id.
      distance = reach.size() >= y ? 1 : y - reach.size();
    }
    // On equal distance the smaller name wins, whatever order the tags come in.
    if (!best || distance < best->first || (distance == best->first && t.name < *best->second))
      best = std::pair{distance, &t.name};
  }

  WorkingCopyName out;
  out.bookmark = std::move(bookmark);
  if (best) {
    out.tag = *best->second;
    out.distance = best->first;
  }
  out.change_id = meta->change_id;
  out.hash = *newest;
  out.dirty = dirty;
  return out;
}

std::string describe_label(const WorkingCopyName& name) {
  std::string change = name.change_id.to_hex().substr(0, 8);
  std::string label;
  if (!name.tag) label = name.bookmark + "-" + change;
  else if (name.distance == 0) label = *name.tag;
  else label = *name.tag + "-" + std::to_string(name.distance) + "-" + change;
  if (name.dirty) label += "-dirty";
  return label;
}

}  // namespace vek::inspect

namespace vek {

Result<WorkingCopyName> inspect::name_working_copy(Repo& repo, const State& base, const Change& working_copy,
                                                   bool dirty) {
  auto list = repo.tags();
  if (!list) return std::unexpected(std::move(list.error()));
  return inspect::name_working_copy(base, working_copy.deps, *list, repo.config.bookmark, dirty);
}

Result<WorkingCopyName> inspect::describe_working_copy(Repo& repo) {
  auto snap = snapshot::snapshot_for(repo, "vek describe");
  if (!snap) return std::unexpected(std::move(snap.error()));
  return name_working_copy(repo, snap->base, snap->change, !snap->path_changes.empty());
}

}  // namespace vek
