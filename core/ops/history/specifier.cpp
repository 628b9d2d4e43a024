// Change specifiers: what users type to name a change or a state.

#include <algorithm>
#include <set>
#include <span>
#include <unordered_set>

#include "core/ops/history/history.hpp"
#include "core/flat/change_table.hpp"
#include "core/objects/fields.hpp"
#include "core/repo/cache_parts.hpp"
#include "core/repo/remote_bookmarks.hpp"
#include "core/repo/load.hpp"
#include "core/repo/repo.hpp"
#include "core/repo/state_cache.hpp"
#include "core/state/state.hpp"
#include "core/timings/timings.hpp"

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

// A record's header fields put into a change header or a history entry: both name them alike.
template <class Header>
void put_header_fields(const flat::ChangeRecord& r, Header& out) {
  out.change_id = r.change_id;
  out.deps.clear();
  out.deps.reserve(r.dep_count());
  for (std::size_t i = 0; i < r.dep_count(); ++i) out.deps.push_back(r.dep(i));
  out.author = r.author;
  out.hlc = Hlc{r.wall, r.logical};
  out.message = std::string(r.message);
  out.kind = r.kind;
}

// A change as a walk meets it: a record of the cached state file (`table` at `index`), or the
// change's header (`change`, which the visitor may take).
struct Walked {
  const flat::ChangeTable* table = nullptr;
  std::size_t index = 0;
  Change* change = nullptr;

  ChangeId change_id() const { return table != nullptr ? table->change_id_at(index) : change->change_id; }
  // The entry a listing shows, built from the record or the header.
  HistoryEntry entry(const Hash& hash) const {
    if (table == nullptr) return HistoryEntry::of(hash, *change);
    HistoryEntry e;
    e.hash = hash;
    fill_from_record(e);
    return e;
  }
  // The header fields of the record put into `e`, as HistoryEntry::of puts a header's.
  void fill_from_record(HistoryEntry& e) const { put_header_fields(table->at(index), e); }
  // The header a walk lists, taken or built from the record.
  Change take_header() const { return table == nullptr ? std::move(*change) : record_header(); }
  // The header fields the record holds.
  Change record_header() const {
    Change header;
    put_header_fields(table->at(index), header);
    return header;
  }
};

// The cached state file for its change records: in parts where its side file serves (the
// records are then all that is checked), else checked whole when at most `max_size` bytes.
std::shared_ptr<const repo::CacheFileInParts> records_file(Repo& repo, std::uint64_t max_size) {
  if (auto parts = repo::cache_file_in_parts(repo, /*or_whole=*/false)) return parts;
  auto file = repo::checked_cache_file(repo, max_size);
  return file ? repo::CacheFileInParts::whole(file) : nullptr;
}

// The header fields of a decoded change, without its edits.
Change header_of(const Change& c) {
  Change header;
  header.change_id = c.change_id;
  header.deps = c.deps;
  header.author = c.author;
  header.hlc = c.hlc;
  header.message = c.message;
  header.kind = c.kind;
  return header;
}

// Every change reachable from the heads, once each, depth first: `visit(hash, walked)` gets
// the change's record from the workspace's cached state file, searched in place, or its
// header. A long history takes its records from the cached state, read once, rather than from
// one stored object each; a short one is not worth reading that file, unless the file is small
// (its size grows with the files of the tree as much as with the history). A walk that lists
// every change (`listing`) reads the file first whatever its size: the file holds the records
// of about all it will meet, and a stored change is read whole (a first commit with every
// file's lines) for a header of a few bytes.
// With `kept`, the file whose records the walk handed out is left there, so that they stay
// readable after it.
// With `given`, that file (read already by the caller, or none) is the one searched.
template <class Visit>
Result<void> walk_changes(Repo& repo, const std::vector<Hash>& heads, Visit&& visit, bool listing = false,
                          std::shared_ptr<const repo::CacheFileInParts>* kept = nullptr,
                          const std::shared_ptr<const repo::CacheFileInParts>* given = nullptr) {
  constexpr std::size_t kWorthTheCache = 64;
  constexpr std::uint64_t kSmallCacheFile = 1 << 20;
  // A file kept for the command is read and checked once whatever its size, and serves here too:
  // its records save reading each change, the first one of a large tree above all. A file whose
  // records can be checked alone (cache_file_in_parts) costs what they take, whatever its size.
  std::shared_ptr<const repo::CacheFileInParts> file =
      given != nullptr
          ? *given
          : records_file(repo,
                         repo.keep_state_file || listing ? std::numeric_limits<std::uint64_t>::max() : kSmallCacheFile);
  bool cache_tried = file != nullptr;
  const flat::ChangeTable* table = file ? file->change_table() : nullptr;
  // Shown only when the records serve, so that VEK_TIMINGS tells which way the walk went.
  std::optional<timings::Phase> from_records;
  if (table != nullptr) from_records.emplace("walk: cached change records");
  const std::size_t none = static_cast<std::size_t>(-1);
  auto find = [&](const Hash& h) {
    if (table == nullptr) return none;
    const std::size_t i = table->find(h);
    return i < table->size() ? i : none;
  };
  // Visited: the changes of the table by position, others by hash.
  std::vector<char> seen(table ? table->size() : 0, 0);
  std::unordered_set<Hash> visited;
  std::vector<Hash> stack = heads;
  std::size_t count = 0;
  while (!stack.empty()) {
    Hash h = stack.back();
    stack.pop_back();
    std::size_t at = find(h);
    if (at != none) {
      if (seen[at] != 0) continue;
      seen[at] = 1;
    } else if (!visited.insert(h).second) {
      continue;
    }
    if (!cache_tried && count >= kWorthTheCache) {
      cache_tried = true;
      file = records_file(repo, std::numeric_limits<std::uint64_t>::max());
      table = file ? file->change_table() : nullptr;
      if (table != nullptr) {
        from_records.emplace("walk: cached change records");
        seen.assign(table->size(), 0);
        for (const Hash& v : visited)
          if (std::size_t i = find(v); i != none) seen[i] = 1;
      }
      at = find(h);
    }
    ++count;
    if (at != none) {
      table->append_deps_at(at, stack);
      visit(h, Walked{table, at, nullptr});
      continue;
    }
    // The working-copy change is decoded already when the walk starts from it.
    if (repo.working_copy_cache && repo.working_copy_cache->first == h) {
      Change header = header_of(*repo.working_copy_cache->second);
      for (const Hash& d : header.deps) stack.push_back(d);
      visit(h, Walked{nullptr, 0, &header});
      continue;
    }
    auto header = repo.store.get_change_header(h);
    if (!header) return std::unexpected(Error::from_store(std::move(header.error())));
    for (const Hash& d : header->deps) stack.push_back(d);
    visit(h, Walked{nullptr, 0, &*header});
  }
  if (kept != nullptr) *kept = std::move(file);
  return {};
}

// The changes the working copy's history walk meets, each visited once, when the cached state
// file was written for the bookmark's heads: its records are then exactly the changes those
// heads reach (the file's state is the closure of the heads it names, each of which the bookmark
// names too), and they are visited in the file's order with no dependency searched for. The
// working-copy change follows unless the file holds it, when the file holds each of its
// dependencies. False, with nothing visited, when the file does not serve so.
template <class Visit>
Result<bool> visit_cached_closure(Repo& repo, const repo::CacheFileInParts& file, std::span<const Hash> bookmark_heads,
                                  const std::pair<Hash, Change>& wc, Visit& visit) {
  const flat::ChangeTable* table = file.change_table();
  if (table == nullptr || file.heads.empty()) return false;
  // A list not as the writer puts it (strictly ascending) does not vouch for the records.
  if (std::adjacent_find(file.heads.begin(), file.heads.end(), std::greater_equal<Hash>()) != file.heads.end())
    return false;
  // Lists as a state and a change store them come sorted and distinct: those are used where
  // they lie (a copy of a large list is fresh memory to fault in); others are sorted into `copy`.
  const auto sorted = [](std::span<const Hash> list, std::vector<Hash>& copy) -> std::span<const Hash> {
    if (std::adjacent_find(list.begin(), list.end(), std::greater_equal<Hash>()) == list.end()) return list;
    copy.assign(list.begin(), list.end());
    std::sort(copy.begin(), copy.end());
    copy.erase(std::unique(copy.begin(), copy.end()), copy.end());
    return copy;
  };
  std::vector<Hash> asked_copy;
  const std::span<const Hash> asked = sorted(bookmark_heads, asked_copy);
  if (!std::includes(asked.begin(), asked.end(), file.heads.begin(), file.heads.end())) return false;
  const auto held = [&](const Hash& h) { return table->find(h) < table->size(); };
  if (!std::all_of(asked.begin(), asked.end(), held)) return false;
  const bool wc_held = held(wc.first);
  if (!wc_held) {
    // Its dependencies are mostly the bookmark's heads, found already.
    std::vector<Hash> deps_copy;
    const std::span<const Hash> deps = sorted(wc.second.deps, deps_copy);
    std::vector<Hash> others;
    std::set_difference(deps.begin(), deps.end(), asked.begin(), asked.end(), std::back_inserter(others));
    if (!std::all_of(others.begin(), others.end(), held)) return false;
  }
  std::optional<timings::Phase> phase("walk: cached change records");
  for (std::size_t i = 0, n = table->size(); i < n; ++i) visit(table->hash_at(i), Walked{table, i, nullptr});
  if (wc_held) return true;
  // The working-copy change is met as the walk meets it: its stored header, or the decoded one.
  if (repo.working_copy_cache && repo.working_copy_cache->first == wc.first) {
    Change header = header_of(*repo.working_copy_cache->second);
    visit(wc.first, Walked{nullptr, 0, &header});
    return true;
  }
  auto header = repo.store.get_change_header(wc.first);
  if (!header) return std::unexpected(Error::from_store(std::move(header.error())));
  visit(wc.first, Walked{nullptr, 0, &*header});
  return true;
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
  auto walked = walk_changes(repo, *heads, [&](const Hash& h, const Walked& w) {
    const ChangeId id = w.change_id();
    if (hex_prefix_of(by_hash ? std::span<const std::uint8_t>(h.bytes) : std::span<const std::uint8_t>(id.bytes), prefix))
      out.push_back({h, id});
  });
  if (!walked) return std::unexpected(std::move(walked.error()));
  return std::optional<std::vector<IdMatch>>(std::move(out));
}

}  // namespace

Result<std::optional<std::vector<Hash>>> history::tag_heads(Repo& repo, std::string_view name) {
  auto cur = repo.current_op();
  if (!cur) return std::unexpected(std::move(cur.error()));
  const auto& tags = cur->second.view.tags;
  auto it = tags.find(std::string(name));
  if (it == tags.end()) return std::optional<std::vector<Hash>>{};
  auto heads = repo.store.get_state(it->second);
  if (!heads) return std::unexpected(Error::from_store(std::move(heads.error())));
  return std::optional<std::vector<Hash>>(std::move(*heads));
}

Result<Hash> history::resolve_change(Repo& repo, std::string_view spec) {
  if (spec == "@") {
    auto wc = repo.working_copy_change();
    if (!wc) return std::unexpected(std::move(wc.error()));
    return wc->first;
  }
  auto named = named_heads(repo, spec);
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
  VEK_TRY(auto walked, matching_changes(repo, prefix, by_hash));
  std::vector<IdMatch> matches;
  if (walked) {
    matches = std::move(*walked);
  } else {
    VEK_TRY(auto history, working_copy_history(repo));
    for (const HistoryEntry& e : history) {
      bool hit = by_hash ? e.hash.matches_prefix(prefix) : e.change_id.matches_prefix(prefix);
      if (hit) matches.push_back({e.hash, e.change_id});
    }
  }
  if (matches.empty()) {
    // "origin/feat" names no change; it may name a remote's bookmark, which can be taken up.
    std::string hint;
    if (auto cur = repo.current_op()) hint = repo::remote_specifier_hint(cur->second.view, spec);
    return fail_msg("no change matches " + std::string(spec) + hint);
  }
  if (matches.size() == 1) return matches.front().hash;
  for (const IdMatch& m : matches)
    if (m.change_id != matches.front().change_id) return fail_msg(std::string(spec) + " is ambiguous");
  return fail_msg("change " + std::string(spec) + " is divergent: " + std::to_string(matches.size()) + " variants");
}

Result<std::vector<Hash>> history::resolve_heads(Repo& repo, std::string_view spec) {
  auto named = named_heads(repo, spec);
  if (!named) return std::unexpected(std::move(named.error()));
  if (*named) return std::move((*named)->heads);
  auto one = resolve_change(repo, spec);
  if (!one) return std::unexpected(std::move(one.error()));
  return std::vector<Hash>{*one};
}

Result<std::vector<std::pair<Hash, Change>>> history::walk_history(Repo& repo, const std::vector<Hash>& heads) {
  std::vector<std::pair<Hash, Change>> out;
  auto walked =
      walk_changes(repo, heads, [&](const Hash& h, const Walked& w) { out.emplace_back(h, w.take_header()); });
  if (!walked) return std::unexpected(std::move(walked.error()));
  return out;
}

std::vector<HistoryEntry> history::state_history(const State& state) {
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

Result<std::vector<HistoryEntry>> history::bookmark_history(Repo& repo, const std::vector<Hash>& heads) {
  if (!repo.shallow_boundary().empty()) {
    auto state = repo::load_state(repo, heads, {.cache = repo::CacheUse::Read});
    if (!state) return std::unexpected(std::move(state.error()));
    return state_history(*state);
  }
  auto walked = walk_history(repo, heads);
  if (!walked) return std::unexpected(std::move(walked.error()));
  auto out = entries_with_heads(std::move(*walked));
  history::sort_history(out);
  return out;
}

Result<std::vector<HistoryEntry>> history::working_copy_history(Repo& repo, std::optional<std::size_t> sorted_first) {
  auto heads = repo.current_bookmark_state();
  if (!heads) return std::unexpected(std::move(heads.error()));
  if (repo.bare) return bookmark_history(repo, *heads);
  auto wc = repo.working_copy_change();
  if (!wc) return std::unexpected(std::move(wc.error()));
  heads->push_back(wc->first);
  const std::set<Hash> head_set(heads->begin(), heads->end());

  std::vector<HistoryEntry> out;
  if (!repo.shallow_boundary().empty()) {
    auto state = repo::load_state(repo, *heads, {.cache = repo::CacheUse::Read});
    if (!state) return std::unexpected(std::move(state.error()));
    out.reserve(state->changes.size());
    for (const auto& [h, meta] : state->changes) out.push_back(HistoryEntry::of(h, *meta));
  } else {
    // The records are read where the walk finds them (the cached state file's, in place): the
    // listing needs their header fields only, never the state they make up.
    auto walked = walk_changes(
        repo, *heads, [&](const Hash& h, const Walked& w) { out.push_back(w.entry(h)); }, /*listing=*/true);
    if (!walked) return std::unexpected(std::move(walked.error()));
  }
  for (HistoryEntry& e : out) {
    e.working_copy = e.hash == wc->first;
    e.head = head_set.contains(e.hash);
  }
  if (sorted_first) history::sort_history_first(out, *sorted_first);
  else history::sort_history(out);
  return out;
}

Result<history::HistoryPage> history::working_copy_history_page(Repo& repo, std::size_t count) {
  if (repo.bare || !repo.shallow_boundary().empty()) {
    auto all = working_copy_history(repo, count);
    if (!all) return std::unexpected(std::move(all.error()));
    HistoryPage page;
    page.total = all->size();
    if (all->size() > count) all->resize(count);
    page.first = std::move(*all);
    return page;
  }
  auto heads = repo.current_bookmark_state();
  if (!heads) return std::unexpected(std::move(heads.error()));
  auto wc = repo.working_copy_change();
  if (!wc) return std::unexpected(std::move(wc.error()));
  // The working-copy change joins the heads only for the walk below, when the cached file does
  // not serve: appending it to a long list moves the whole list.
  std::set<Hash> head_set(heads->begin(), heads->end());
  head_set.insert(wc->first);

  // The best `count` so far, held as a heap whose front is the one shown last; a change is
  // compared by the fields the order reads (its clock from the record in place). One from the
  // cached file's records joins with those fields alone and is built once it is sure to be shown:
  // most that join a page of a long history are pushed out again.
  struct Candidate {
    HistoryEntry entry;
    const flat::ChangeTable* table = nullptr;  // the record to build `entry` from, if any
    std::size_t index = 0;
  };
  auto before = [](const Candidate& a, const Candidate& b) { return history::comes_before(a.entry, b.entry); };
  std::vector<Candidate> top;
  // The count is the user's (`-n`): room for what a history of that size could fill at most.
  top.reserve(std::min<std::size_t>(count, 1024));
  HistoryPage page;
  // Compared before anything is built: most changes of a long history are not shown.
  HistoryEntry probe;
  auto visit = [&](const Hash& h, const Walked& w) {
    ++page.total;
    if (count == 0) return;
    probe.hash = h;
    probe.working_copy = h == wc->first;
    if (w.table != nullptr) {
      const flat::ChangeRecord r = w.table->at(w.index);
      probe.hlc = Hlc{r.wall, r.logical};
    } else {
      probe.hlc = w.change->hlc;
    }
    if (top.size() == count && !history::comes_before(probe, top.front().entry)) return;
    Candidate c;
    c.entry.hash = h;
    c.entry.working_copy = probe.working_copy;
    c.entry.hlc = probe.hlc;
    if (w.table != nullptr) {
      c.table = w.table;
      c.index = w.index;
    }
    if (top.size() == count) {
      std::pop_heap(top.begin(), top.end(), before);
      top.pop_back();
    }
    // A stored header is not kept past the visit: its entry is built as it joins.
    if (c.table == nullptr) {
      const bool working_copy = c.entry.working_copy;
      c.entry = w.entry(h);
      c.entry.working_copy = working_copy;
    }
    c.entry.head = head_set.contains(h);
    top.push_back(std::move(c));
    std::push_heap(top.begin(), top.end(), before);
  };
  // The listing reads the cached file whatever its size (see walk_changes); it stays alive
  // while the page's entries are built from its records.
  std::shared_ptr<const repo::CacheFileInParts> records = records_file(repo, std::numeric_limits<std::uint64_t>::max());
  bool served = false;
  if (records) {
    auto scanned = visit_cached_closure(repo, *records, std::span<const Hash>(*heads), *wc, visit);
    if (!scanned) return std::unexpected(std::move(scanned.error()));
    served = *scanned;
  }
  if (!served) {
    heads->push_back(wc->first);
    auto walked = walk_changes(repo, *heads, visit, /*listing=*/true, nullptr, &records);
    if (!walked) return std::unexpected(std::move(walked.error()));
  }
  std::sort_heap(top.begin(), top.end(), before);
  page.first.reserve(top.size());
  for (Candidate& c : top) {
    if (c.table != nullptr) Walked{c.table, c.index, nullptr}.fill_from_record(c.entry);
    page.first.push_back(std::move(c.entry));
  }
  return page;
}

}  // namespace vek
