// Resolving a prefix walks the history without listing it: the outcome must be the one the
// full listing (working_copy_history) gives, for every prefix, ambiguous and divergent ones too.
#include <gtest/gtest.h>

#include "tests/unit/history_repo_fixture.hpp"
#include "core/ops/history/history_entry.hpp"
#include "core/ops/history/history.hpp"

namespace vek::testing {
namespace {

using ResolveWalk = HistoryRepoTest;

ChangeId id_from(std::uint8_t first, std::uint8_t second, std::uint8_t last) {
  ChangeId id;
  id.bytes[0] = first;
  id.bytes[1] = second;
  id.bytes[15] = last;
  return id;
}

// The outcome by the listing: the hash, or the message of the refusal.
std::string by_listing(Repo& repo, const std::string& spec) {
  auto history = history::working_copy_history(repo);
  if (!history) return history.error().to_string();
  const bool by_hash = spec.starts_with('#');
  const std::string_view prefix = std::string_view(spec).substr(by_hash ? 1 : 0);
  std::vector<const HistoryEntry*> matches;
  for (const HistoryEntry& e : *history)
    if (by_hash ? e.hash.matches_prefix(prefix) : e.change_id.matches_prefix(prefix)) matches.push_back(&e);
  if (matches.empty()) return "no change matches " + spec;
  if (matches.size() == 1) return matches.front()->hash.to_hex();
  for (const HistoryEntry* m : matches)
    if (m->change_id != matches.front()->change_id) return spec + " is ambiguous";
  return "change " + spec + " is divergent: " + std::to_string(matches.size()) + " variants";
}

TEST_F(ResolveWalk, EveryShortPrefixResolvesAsTheListingSays) {
  // A history longer than the walk takes one by one, ids crowded into a few prefixes, two
  // variants of one id (divergent), and a side branch only another bookmark reaches.
  std::vector<Hash> chain;
  Hash prev = put({}, {}, {}, "root", ChangeKind::Normal, {}, id_from(0x10, 0, 0));
  chain.push_back(prev);
  for (int i = 1; i < 72; ++i) {
    auto first = static_cast<std::uint8_t>(i % 3 == 0 ? 0xab : i % 3 == 1 ? 0xa0 : 0x1b);
    prev = put({prev}, {}, {}, "c" + std::to_string(i), ChangeKind::Normal, {},
               id_from(first, static_cast<std::uint8_t>(i * 37), static_cast<std::uint8_t>(i)));
    chain.push_back(prev);
  }
  Hash twin1 = put({chain[40]}, {}, {}, "twin one", ChangeKind::Normal, {}, id_from(0xcd, 0xef, 1));
  Hash twin2 = put({chain[41]}, {}, {}, "twin two", ChangeKind::Normal, {}, id_from(0xcd, 0xef, 1));
  Hash side = put({chain[5]}, {}, {}, "side", ChangeKind::Normal, {}, id_from(0x77, 0x77, 7));
  set_heads({prev, twin1, twin2});
  set_view([&](View& v) { v.bookmarks["side"] = put_state({side}); });

  std::vector<std::string> specs = {"cdef", "cd", "7777", "10", "ab", "a0", "1b", "#", "", "AB", "#A", "a-",
                                    "#" + std::string(65, 'a'), std::string(33, 'a')};
  const char* digits = "0123456789abcdef";
  // Every one-digit prefix; two digits where the ids crowd; hash prefixes of both lengths.
  for (int a = 0; a < 16; ++a) {
    specs.push_back(std::string(1, digits[a]));
    specs.push_back("#" + std::string(1, digits[a]));
    for (char first : {'a', '1'}) specs.push_back(std::string{first, digits[a]});
    specs.push_back("#" + std::string{chain[static_cast<std::size_t>(a)].to_hex()[0], digits[a]});
  }
  for (std::size_t i = 0; i < chain.size(); i += 6) specs.push_back("#" + chain[i].to_hex().substr(0, 3));
  int resolved = 0;
  for (const auto& spec : specs) {
    if (spec.empty() || spec == "#") continue;  // refused before any walk
    auto r = history::resolve_change(repo(), spec);
    const std::string got = r ? r->to_hex() : r.error().to_string();
    EXPECT_EQ(got, by_listing(repo(), spec)) << spec;
    resolved += r.has_value();
  }
  EXPECT_GT(resolved, 10);
}

}  // namespace
}  // namespace vek::testing
