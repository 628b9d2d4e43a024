/*
 * Builds history entries from either a full change header or a state's compact change record, and
 * puts lists of them in display order. Both sorts share one comparison, so a partly sorted list
 * starts with the same entries as a fully sorted one.
 */
#include "core/ops/history/history_entry.hpp"

#include <algorithm>

#include "core/state/change_meta.hpp"

namespace vek {

HistoryEntry HistoryEntry::of(const Hash& hash, const Change& header) {
  HistoryEntry e;
  e.hash = hash;
  e.change_id = header.change_id;
  e.deps = header.deps;
  e.author = header.author;
  e.hlc = header.hlc;
  e.message = header.message;
  e.kind = header.kind;
  return e;
}

// As above, working_copy and head stay false: they depend on the list, so the caller sets them.
HistoryEntry HistoryEntry::of(const Hash& hash, const ChangeMeta& meta) {
  HistoryEntry e;
  e.hash = hash;
  e.change_id = meta.change_id;
  e.deps = meta.deps;
  e.author = meta.author;
  e.hlc = Hlc{meta.wall, meta.logical};
  e.message = meta.message;
  e.kind = meta.kind;
  return e;
}

namespace history {

bool comes_before(const HistoryEntry& a, const HistoryEntry& b) {
  if (a.working_copy != b.working_copy) return a.working_copy;
  if (a.hlc != b.hlc) return a.hlc > b.hlc;
  return a.hash > b.hash;
}

void sort_history(std::vector<HistoryEntry>& entries) { std::sort(entries.begin(), entries.end(), comes_before); }

void sort_history_first(std::vector<HistoryEntry>& entries, std::size_t count) {
  // partial_sort needs its middle within the list, so a larger count takes the full sort.
  if (count >= entries.size()) return sort_history(entries);
  std::partial_sort(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(count), entries.end(), comes_before);
}

}  // namespace history
}  // namespace vek
