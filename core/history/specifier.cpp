// Change specifiers: what users type to name a change or a state.
#include <sys/stat.h>

#include <set>
#include <span>
#include <unordered_set>

#include "core/history/cached_metas.hpp"
#include "core/history/load_heads.hpp"
#include "core/objects/fields.hpp"
#include "core/repo/repo.hpp"
#include "core/state/state.hpp"

namespace vek {

namespace {

// A bookmark's heads, or a tag's, as the current view names them; the kind word for messages.
struct NamedHeads {
  std::string_view kind;
  std::vector<Hash> heads;
};

Result<std::optional<NamedHeads>> named_heads(Repo& repo, std::string_view spec) {
  auto cur = repo.current_op();
  if (!cur) return std::unexpected(std::move(cur.error()));
  const auto& bookmarks = cur->second.view.bookmarks;
  if (auto it = bookmarks.find(std::string(spec)); it != bookmarks.end()) {
    auto heads = repo.store.get_state(it->second);
    if (!heads) return std::unexpected(Error::from_store(std::move(heads.error())));
    return NamedHeads{"bookmark", std::move(*heads)};
  }
  // The same view names the tags: the operation is not read again.
  const auto& tags = cur->second.view.tags;
  if (auto it = tags.find(std::string(spec)); it != tags.end()) {
    auto heads = repo.store.get_state(it->second);
    if (!heads) return std::unexpected(Error::from_store(std::move(heads.error())));
    return NamedHeads{"tag", std::move(*heads)};
  }
  return std::optional<NamedHeads>{};
}

// Entries of a walk: `head` for those no other listed change names among its dependencies.
std::vector<HistoryEntry> entries_with_heads(std::vector<std::pair<Hash, Change>> walked) {
  std::set<Hash> named;
  for (const auto& [h, c] : walked)
    for (const Hash& d : c.deps) named.insert(d);
  std::vector<HistoryEntry> out;
  out.reserve(walked.size());
  for (const auto& [h, c] : walked) {
    out.push_back(HistoryEntry::of(h, c));
    out.back().head = !named.contains(h);
  }
  return out;
}

// Every change reachable from the heads, once each, depth first: `visit(hash, meta, change)`
// gets the change's record from the workspace's cached state (`meta`) or its header
// (`change`, which the visitor may take). A long history takes its records from the cached
// state, read once, rather than from one stored object each; a short one is not worth reading
// that file, unless the file is small (its size grows with the files of the tree as much as
// with the history).
template <class Visit>
Result<void> walk_changes(Repo& repo, const std::vector<Hash>& heads, Visit&& visit) {
  constexpr std::size_t kWorthTheCache = 64;
  constexpr std::int64_t kSmallCacheFile = 1 << 20;
  std::unordered_set<Hash> visited;
  std::vector<Hash> stack = heads;
  std::size_t count = 0;
  std::optional<State> cached;
  bool cache_tried = false;
  if (struct stat st; ::stat(repo.state_index_path().c_str(), &st) == 0 && st.st_size <= kSmallCacheFile) {
    cache_tried = true;
    cached = history::cached_change_records(repo.state_index_path());
  }
  while (!stack.empty()) {
    Hash h = stack.back();
    stack.pop_back();
    if (!visited.insert(h).second) continue;
    if (!cache_tried && count >= kWorthTheCache) {
      cache_tried = true;
      cached = history::cached_change_records(repo.state_index_path());
    }
    ++count;
    if (cached) {
      if (const ChangeMeta* meta = cached->change(h)) {
        for (const Hash& d : meta->deps) stack.push_back(d);
        visit(h, meta, static_cast<Change*>(nullptr));
        continue;
      }
    }
    // The working-copy change is decoded already when the walk starts from it.
    if (repo.working_copy_cache && repo.working_copy_cache->first == h) {
      const ChangeMeta meta = ChangeMeta::of(*repo.working_copy_cache->second);
      for (const Hash& d : meta.deps) stack.push_back(d);
      visit(h, &meta, static_cast<Change*>(nullptr));
      continue;
    }
    auto header = repo.store.get_change_header(h);
    if (!header) return std::unexpected(Error::from_store(std::move(header.error())));
    for (const Hash& d : header->deps) stack.push_back(d);
    visit(h, static_cast<const ChangeMeta*>(nullptr), &*header);
  }
  return {};
}

// The changes of the working copy's history (as working_copy_history lists them) whose
// change id, or hash with `by_hash`, begins with the prefix: the walk alone, without building
// and sorting the listing. None for a shallow repository, whose history is listed otherwise.
struct IdMatch {
  Hash hash;
  ChangeId change_id;
};

// Hash::matches_prefix and ChangeId::matches_prefix without spelling the bytes out in hex.
bool hex_prefix_of(std::span<const std::uint8_t> bytes, std::string_view prefix) {
  if (prefix.size() > 2 * bytes.size()) return false;
  constexpr char kDigits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const std::uint8_t b = bytes[i / 2];
    if (prefix[i] != kDigits[i % 2 == 0 ? b >> 4 : b & 15]) return false;
  }
  return true;
}

Result<std::optional<std::vector<IdMatch>>> matching_changes(Repo& repo, std::string_view prefix, bool by_hash) {
  auto heads = repo.current_bookmark_state();
  if (!heads) return std::unexpected(std::move(heads.error()));
  if (!repo.bare) {
    auto wc = repo.working_copy_change();
    if (!wc) return std::unexpected(std::move(wc.error()));
    heads->push_back(wc->first);
  }
  if (!repo.shallow_boundary().empty()) return std::optional<std::vector<IdMatch>>{};
  std::vector<IdMatch> out;
  auto walked = walk_changes(repo, *heads, [&](const Hash& h, const ChangeMeta* meta, Change* change) {
    const ChangeId& id = meta != nullptr ? meta->change_id : change->change_id;
    if (hex_prefix_of(by_hash ? std::span<const std::uint8_t>(h.bytes) : std::span<const std::uint8_t>(id.bytes), prefix))
      out.push_back({h, id});
  });
  if (!walked) return std::unexpected(std::move(walked.error()));
  return std::optional<std::vector<IdMatch>>(std::move(out));
}

}  // namespace

Result<std::optional<std::vector<Hash>>> Repo::tag_heads(std::string_view name) {
  auto cur = current_op();
  if (!cur) return std::unexpected(std::move(cur.error()));
  const auto& tags = cur->second.view.tags;
  auto it = tags.find(std::string(name));
  if (it == tags.end()) return std::optional<std::vector<Hash>>{};
  auto heads = store.get_state(it->second);
  if (!heads) return std::unexpected(Error::from_store(std::move(heads.error())));
  return std::optional<std::vector<Hash>>(std::move(*heads));
}

Result<Hash> Repo::resolve_change(std::string_view spec) {
  if (spec == "@") {
    auto wc = working_copy_change();
    if (!wc) return std::unexpected(std::move(wc.error()));
    return wc->first;
  }
  auto named = named_heads(*this, spec);
  if (!named) return std::unexpected(std::move(named.error()));
  if (*named) {
    const auto& heads = (*named)->heads;
    if (heads.size() == 1) return heads.front();
    return fail_msg(std::string((*named)->kind) + " " + std::string(spec) + " has " + std::to_string(heads.size()) +
                    " heads; name a change, or use it where a state is expected");
  }
  if (spec.empty() || spec == "#") return fail_msg("empty change specifier");

  const bool by_hash = spec.starts_with('#');
  const std::string_view prefix = by_hash ? spec.substr(1) : spec;
  VEK_TRY(auto walked, matching_changes(*this, prefix, by_hash));
  std::vector<IdMatch> matches;
  if (walked) {
    matches = std::move(*walked);
  } else {
    VEK_TRY(auto history, working_copy_history());
    for (const HistoryEntry& e : history) {
      bool hit = by_hash ? e.hash.matches_prefix(prefix) : e.change_id.matches_prefix(prefix);
      if (hit) matches.push_back({e.hash, e.change_id});
    }
  }
  if (matches.empty()) return fail_msg("no change matches " + std::string(spec));
  if (matches.size() == 1) return matches.front().hash;
  for (const IdMatch& m : matches)
    if (m.change_id != matches.front().change_id) return fail_msg(std::string(spec) + " is ambiguous");
  return fail_msg("change " + std::string(spec) + " is divergent: " + std::to_string(matches.size()) + " variants");
}

Result<std::vector<Hash>> Repo::resolve_heads(std::string_view spec) {
  auto named = named_heads(*this, spec);
  if (!named) return std::unexpected(std::move(named.error()));
  if (*named) return std::move((*named)->heads);
  auto one = resolve_change(spec);
  if (!one) return std::unexpected(std::move(one.error()));
  return std::vector<Hash>{*one};
}

Result<std::vector<std::pair<Hash, Change>>> Repo::walk_history(const std::vector<Hash>& heads) {
  std::vector<std::pair<Hash, Change>> out;
  auto walked = walk_changes(*this, heads, [&](const Hash& h, const ChangeMeta* meta, Change* change) {
    if (change != nullptr) {
      out.emplace_back(h, std::move(*change));
      return;
    }
    Change header;
    header.change_id = meta->change_id;
    header.deps = meta->deps;
    header.author = meta->author;
    header.hlc = Hlc{meta->wall, meta->logical};
    header.message = meta->message;
    header.kind = meta->kind;
    out.emplace_back(h, std::move(header));
  });
  if (!walked) return std::unexpected(std::move(walked.error()));
  return out;
}

std::vector<HistoryEntry> Repo::state_history(const State& state) {
  std::vector<Hash> heads = state.heads();
  std::set<Hash> head_set(heads.begin(), heads.end());
  std::vector<HistoryEntry> out;
  out.reserve(state.changes.size());
  for (const auto& [h, meta] : state.changes) {
    out.push_back(HistoryEntry::of(h, *meta));
    out.back().head = head_set.contains(h);
  }
  history::sort_history(out);
  return out;
}

Result<std::vector<HistoryEntry>> Repo::bookmark_history(const std::vector<Hash>& heads) {
  if (!shallow_boundary().empty()) {
    auto state = history::load_heads(*this, heads, true);
    if (!state) return std::unexpected(std::move(state.error()));
    return state_history(*state);
  }
  auto walked = walk_history(heads);
  if (!walked) return std::unexpected(std::move(walked.error()));
  auto out = entries_with_heads(std::move(*walked));
  history::sort_history(out);
  return out;
}

Result<std::vector<HistoryEntry>> Repo::working_copy_history() {
  auto heads = current_bookmark_state();
  if (!heads) return std::unexpected(std::move(heads.error()));
  if (bare) return bookmark_history(*heads);
  auto wc = working_copy_change();
  if (!wc) return std::unexpected(std::move(wc.error()));
  heads->push_back(wc->first);
  const std::set<Hash> head_set(heads->begin(), heads->end());

  std::vector<HistoryEntry> out;
  if (!shallow_boundary().empty()) {
    auto state = history::load_heads(*this, *heads, true);
    if (!state) return std::unexpected(std::move(state.error()));
    out.reserve(state->changes.size());
    for (const auto& [h, meta] : state->changes) out.push_back(HistoryEntry::of(h, *meta));
  } else {
    auto walked = walk_history(*heads);
    if (!walked) return std::unexpected(std::move(walked.error()));
    out.reserve(walked->size());
    for (const auto& [h, c] : *walked) out.push_back(HistoryEntry::of(h, c));
  }
  for (HistoryEntry& e : out) {
    e.working_copy = e.hash == wc->first;
    e.head = head_set.contains(e.hash);
  }
  history::sort_history(out);
  return out;
}

}  // namespace vek
