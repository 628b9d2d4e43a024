#include "core/worktree/scan_base.hpp"

#include <cstdint>
#include <functional>
#include <vector>

#include "core/util/huge_pages.hpp"

namespace vek::repo {

namespace {

bool is_plain_text(const TreeEntry& e) { return e.kind == NodeKind::File && !e.mode.opaque; }

// The plain text files of a tree by path: the scan asks for nearly every file, from many
// threads, and a lookup here builds no string and walks no tree.
class TextFiles {
 public:
  explicit TextFiles(const TreeEntries& entries) {
    rows_.reserve(entries.size());
    for (const auto& item : entries)
      if (is_plain_text(item.second)) rows_.push_back(&item);
    rows_.shrink_to_fit();
    std::size_t cap = 16;
    while (cap < rows_.size() * 2) cap *= 2;
    slots_.assign(cap, 0);
    for (std::size_t i = 0; i < rows_.size(); ++i) {
      std::size_t at = hash(rows_[i]->first) & (cap - 1);
      while (slots_[at] != 0) at = (at + 1) & (cap - 1);
      slots_[at] = static_cast<std::uint32_t>(i + 1);
    }
  }

  const TreeEntry* find(std::string_view path) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = hash(path) & mask;; at = (at + 1) & mask) {
      const std::size_t slot = slots_[at];
      if (slot == 0) return nullptr;
      if (rows_[slot - 1]->first == path) return &rows_[slot - 1]->second;
    }
  }

 private:
  static std::size_t hash(std::string_view path) { return std::hash<std::string_view>{}(path); }
  std::vector<const TreeEntries::value_type*> rows_;
  // Row index + 1, 0 for empty: 32 bits, as this is held through a large tree's whole snapshot
  // (a view of four billion files would not fit in memory first).
  std::vector<std::uint32_t> slots_;
};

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

namespace {

GraphKeyMatch match_over(std::shared_ptr<const TreeEntries> entries, std::shared_ptr<const TextFiles> files,
                         const State& base) {
  return [entries = std::move(entries), files = std::move(files), &base](std::string_view path, std::string_view key) {
    const TreeEntry* e = files->find(path);
    if (e == nullptr) return false;
    auto base_key = base.graph_key(e->node);
    return base_key && base_key->is_hex(key);
  };
}

GraphKeySource source_over(std::shared_ptr<const TreeEntries> entries, std::shared_ptr<const TextFiles> files,
                           const State& base) {
  return [entries = std::move(entries), files = std::move(files), &base](std::string_view path) -> std::optional<std::string> {
    const TreeEntry* e = files->find(path);
    if (e == nullptr) return std::nullopt;
    auto key = base.graph_key(e->node);
    if (!key) return std::nullopt;
    return key->to_hex();
  };
}

}  // namespace

GraphKeyMatch graph_key_match(std::shared_ptr<const TreeEntries> entries, const State& base) {
  auto files = std::make_shared<const TextFiles>(*entries);
  return match_over(std::move(entries), std::move(files), base);
}

GraphKeySource graph_key_source(std::shared_ptr<const TreeEntries> entries, const State& base) {
  auto files = std::make_shared<const TextFiles>(*entries);
  return source_over(std::move(entries), std::move(files), base);
}

BaseGraphKeys base_graph_keys(std::shared_ptr<const TreeEntries> entries, const State& base) {
  auto files = std::make_shared<const TextFiles>(*entries);
  return {source_over(entries, files, base), match_over(entries, files, base)};
}

std::optional<Hash> BaseKeyCursor::at(std::string_view path) {
  if (!placed_) {
    at_ = entries_->lower_bound(std::string(path));
    placed_ = true;
  }
  while (at_ != entries_->end() && std::string_view(at_->first) < path) ++at_;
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
