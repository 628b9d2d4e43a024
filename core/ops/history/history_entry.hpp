#pragma once
// One change of a history list, and the order every history list is shown in.
#include <span>
#include <string>
#include <vector>

#include "core/hash/hash.hpp"
#include "core/ids/ids.hpp"
#include "core/objects/types.hpp"

namespace vek {

struct ChangeMeta;

struct HistoryEntry {
  Hash hash{};
  ChangeId change_id{};
  std::vector<Hash> deps;
  KeyId author{};
  Hlc hlc{};
  std::string message;
  ChangeKind kind = ChangeKind::Normal;
  bool working_copy = false;  // this workspace's working-copy change
  bool head = false;          // no other listed change depends on it (or one of the start heads)

  static HistoryEntry of(const Hash& hash, const Change& header);
  static HistoryEntry of(const Hash& hash, const ChangeMeta& meta);
  bool operator==(const HistoryEntry&) const = default;
};

namespace history {

// The working copy first, then the later clock, then the larger hash: a total order, so a list
// reads the same whatever walk built it.
bool comes_before(const HistoryEntry& a, const HistoryEntry& b);
void sort_history(std::vector<HistoryEntry>& entries);
// Only the first `count` entries put in that order (all of them when there are no more); the
// rest follow in no particular order: for a listing that shows a page of a long history.
void sort_history_first(std::vector<HistoryEntry>& entries, std::size_t count);

}  // namespace history
}  // namespace vek
