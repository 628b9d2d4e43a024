#include "core/worktree/scan_base.hpp"

#include "core/util/huge_pages.hpp"

namespace vek::repo {

namespace {

bool is_plain_text(const TreeEntry& e) { return e.kind == NodeKind::File && !e.mode.opaque; }

TrackedEntry describe(const TreeEntry& e, const State& base) {
  TrackedEntry t{e.kind, std::nullopt};
  if (!is_plain_text(e)) {
    auto versions = base.binary_versions(e.node);  // sorted: the first is the smallest
    if (!versions.empty()) t.content_hash = versions.front();
  }
  return t;
}

}  // namespace

TrackedMap tracked_paths(const TreeEntries& entries, const State& base) {
  TrackedMap out;
  util::prefer_huge_pages_for_next(entries.size() * sizeof(TrackedMap::value_type));
  out.reserve(entries.size());
  for (const auto& [path, e] : entries) out.push_back(path, describe(e, base));
  return out;
}

TrackedMap tracked_view(std::shared_ptr<const TreeEntries> entries, const State& base) {
  return TrackedMap::of_entries(std::move(entries), [&base](const TreeEntry& e) { return describe(e, base); });
}

std::optional<Hash> BaseKeyCursor::at(std::string_view path) {
  // A few steps forward, else a search: a few paths far apart (a few edits on a large tree)
  // cost a search each rather than a walk over every entry between them.
  constexpr int kMostSteps = 32;
  int steps = 0;
  if (placed_)
    while (steps < kMostSteps && at_ != entries_->end() && std::string_view(at_->first) < path) ++at_, ++steps;
  if (!placed_ || (at_ != entries_->end() && std::string_view(at_->first) < path)) {
    at_ = entries_->lower_bound(std::string(path));
    placed_ = true;
  }
  if (at_ == entries_->end() || at_->first != path || !is_plain_text(at_->second)) return std::nullopt;
  return base_->graph_key(at_->second.node);
}

GraphKeyPass graph_key_pass(std::shared_ptr<const TreeEntries> entries, const State& base) {
  return [entries = std::move(entries), &base]() -> GraphKeyCursor {
    return [entries, cursor = BaseKeyCursor(*entries, base)](std::string_view path, const Hash& key) mutable {
      auto base_key = cursor.at(path);
      return base_key && *base_key == key;
    };
  };
}

}  // namespace vek::repo
