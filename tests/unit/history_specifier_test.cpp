/*
 * Checks how a change specifier turns into a hash and in what order the history is listed, on
 * small repositories built by hand. Each test stores changes with chosen ids or clocks, points the
 * working copy's heads, bookmarks or tags at them, and compares the answers, exact refusal texts
 * included. The order of calls matters: a change is put before whatever names its hash, and the
 * heads are set before the history is walked. Tests of pages take the full listing as the
 * reference, so the ordering itself is pinned down separately.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <limits>

#include "tests/unit/history_repo_fixture.hpp"
#include "core/ops/history/history.hpp"
#include "core/repo/load.hpp"
#include "core/repo/state_cache.hpp"

namespace vek::testing {
namespace {

struct Specifiers : HistoryRepoTest {
  // Changes whose clocks are out of the walk's order, with ties (b and c, e and f) that the
  // hash orders: a below b and c, both below d, which is below e and f.
  std::array<Hash, 6> put_clock_ties() {
    // Newest first, these read b and c (9000), d (7000), e and f (6000), then a (5000). A walk
    // from e and f meets d before b and c, so returning changes as they are met gives the wrong
    // order.
    Hash a = put({}, {}, {}, "a", ChangeKind::Normal, 5000);
    Hash b = put({a}, {}, {}, "b", ChangeKind::Normal, 9000);
    Hash c = put({a}, {}, {}, "c", ChangeKind::Normal, 9000);
    Hash d = put({b, c}, {}, {}, "d", ChangeKind::Normal, 7000);
    Hash e = put({d}, {}, {}, "e", ChangeKind::Normal, 6000);
    Hash f = put({d}, {}, {}, "f", ChangeKind::Normal, 6000);
    return {a, b, c, d, e, f};
  }
};

// The first byte decides which short prefixes match and the last tells apart ids that share it:
// id_with(0xab, 1) and id_with(0xab, 2) both answer to "ab".
ChangeId id_with(std::uint8_t first, std::uint8_t last) {
  ChangeId id;
  id.bytes[0] = first;
  id.bytes[15] = last;
  return id;
}

TEST_F(Specifiers, FormsResolveInTheirOrder) {
  Hash a = put({}, {}, {}, "a", ChangeKind::Normal, {}, id_with(0xab, 1));
  Hash b = put({a}, {}, {}, "b", ChangeKind::Normal, {}, id_with(0xcd, 2));
  Hash wc = set_heads({b});
  EXPECT_EQ(history::resolve_change(repo(), "@"), wc);
  EXPECT_EQ(history::resolve_change(repo(), "main"), b);
  EXPECT_EQ(history::resolve_change(repo(), "ab"), a);
  // One digit is enough: c is the upper half of b's first id byte, 0xcd.
  EXPECT_EQ(history::resolve_change(repo(), "c"), b);
  // The "#" switches the search from change ids to hashes; a ten-digit prefix and the full hash
  // both work.
  EXPECT_EQ(history::resolve_change(repo(), "#" + a.to_hex().substr(0, 10)), a);
  EXPECT_EQ(history::resolve_change(repo(), "#" + b.to_hex()), b);

  // A bookmark named like an id prefix wins; of a bookmark and a tag of one name, the bookmark.
  set_view([&](View& v) {
    // The id prefix and the tag "ab" both lead to a, so getting b below can only come from the
    // bookmark.
    v.bookmarks["ab"] = put_state({b});
    v.tags["ab"] = put_state({a});
    v.tags["release"] = put_state({a});
  });
  EXPECT_EQ(history::resolve_change(repo(), "ab"), b);
  EXPECT_EQ(history::resolve_change(repo(), "release"), a);
  auto tagged = history::tag_heads(repo(), "release");
  ASSERT_TRUE(tagged.has_value());
  EXPECT_EQ(*tagged, std::optional<std::vector<Hash>>(std::vector<Hash>{a}));
  // An unknown tag is no failure: the call succeeds and holds an empty optional, which lets a
  // caller tell it from a real error.
  EXPECT_EQ(history::tag_heads(repo(), "nope").value(), std::nullopt);
}

TEST_F(Specifiers, Refusals) {
  Hash a = put({}, {}, {}, "a", ChangeKind::Normal, {}, id_with(0xab, 1));
  Hash other = put({}, {}, {}, "elsewhere", ChangeKind::Normal, {}, id_with(0x77, 3));
  set_heads({a});
  set_view([&](View& v) {
    v.bookmarks["two"] = put_state({a, other});
    v.bookmarks["none"] = put_state({});
    v.bookmarks["side"] = put_state({other});
  });
  // The texts are compared whole, so rewording a message means changing it here too. The last case
  // has 42 digits, more than the 32 of a change id, and must be refused as no match although it
  // starts with a's "ab".
  struct Case {
    std::string spec;
    std::string message;
  } cases[] = {
      {"", "empty change specifier"},
      {"#", "empty change specifier"},
      {"AB", "no change matches AB"},                  // upper case never matches
      {a.to_hex(), "no change matches " + a.to_hex()},  // a hash without "#" is an id prefix
      {"#zz", "no change matches #zz"},
      {"77", "no change matches 77"},  // only another bookmark reaches it
      {"two", "bookmark two has 2 heads; name a change, or use it where a state is expected"},
      {"none", "bookmark none has 0 heads; name a change, or use it where a state is expected"},
      {"ab" + std::string(40, '0'), "no change matches ab" + std::string(40, '0')},
  };
  for (const Case& c : cases) EXPECT_EQ(err(history::resolve_change(repo(), c.spec)), c.message) << c.spec;

  // Where a state is expected, the number of heads is free: "two" gives both in sorted order,
  // "none" an empty list without an error, and an id prefix a list of one. Only a name that
  // matches nothing is still refused.
  auto heads = history::resolve_heads(repo(), "two");
  ASSERT_TRUE(heads.has_value());
  EXPECT_EQ(*heads, hash::sorted_unique({a, other}));
  EXPECT_EQ(history::resolve_heads(repo(), "none").value(), std::vector<Hash>{});
  EXPECT_EQ(history::resolve_heads(repo(), "ab").value(), std::vector<Hash>{a});
  EXPECT_EQ(history::resolve_heads(repo(), "nothing").error().to_string(), "no change matches nothing");

  // A bookmark named "#" or "" is a name like any other.
  set_view([&](View& v) { v.bookmarks["#"] = put_state({a}); });
  // The same "#" was refused as empty above, so bookmark names have to be looked up before the
  // specifier is checked for emptiness.
  EXPECT_EQ(history::resolve_change(repo(), "#"), a);
}

TEST_F(Specifiers, DivergentAndAmbiguousPrefixes) {
  Hash base = put({}, {}, {}, "base", ChangeKind::Normal, {}, id_with(0x10, 0));
  Hash v1 = put({base}, {}, {}, "one", ChangeKind::Normal, {}, id_with(0xab, 1));
  // Same id as v1 but another message, hence another hash: two variants of one change. v3 shares
  // only the first id byte with them.
  Hash v2 = put({base}, {}, {}, "two", ChangeKind::Normal, {}, id_with(0xab, 1));
  Hash v3 = put({base}, {}, {}, "three", ChangeKind::Normal, {}, id_with(0xab, 2));
  // v3 is stored but not reachable from these heads, so it neither adds to the variant count nor
  // makes the prefix ambiguous.
  set_heads({v1, v2});
  EXPECT_EQ(err(history::resolve_change(repo(), "ab")), "change ab is divergent: 2 variants");
  std::string h1 = v1.to_hex(), h2 = v2.to_hex();
  // Counts the leading digits the two hashes share; n + 1 digits are then the shortest prefix that
  // separates them. The loop ends because the hashes differ.
  std::size_t n = 0;
  while (h1[n] == h2[n]) ++n;
  // The floor of 12 digits matters when n is small: with n = 0 a single digit would separate v1
  // from v2 but could still match base or the working copy by chance.
  EXPECT_EQ(history::resolve_change(repo(), "#" + h1.substr(0, std::max<std::size_t>(n + 1, 12))), v1);

  set_heads({v1, v3});
  EXPECT_EQ(err(history::resolve_change(repo(), "ab")), "ab is ambiguous");
  // The whole id settles what the prefix could not, as v1 and v3 differ in the last byte.
  EXPECT_EQ(history::resolve_change(repo(), id_with(0xab, 2).to_hex()), v3);
}

TEST_F(Specifiers, AtInABareRepositoryIsRefused) {
  auto bare = repo::init_bare(dir / "bare");
  ASSERT_TRUE(bare.has_value()) << bare.error().to_string();
  EXPECT_EQ(history::resolve_change(*bare, "@").error().to_string(),
            "this is a bare repository: it has no working copy");
}

TEST_F(Specifiers, HistoryOrderPutsTheWorkingCopyFirstThenNewestThenLargerHash) {
  Hash a = put({}, {}, {}, "a", ChangeKind::Normal, 5000);
  Hash b = put({a}, {}, {}, "b", ChangeKind::Normal, 9000);
  Hash c = put({a}, {}, {}, "c", ChangeKind::Normal, 9000);
  // Committed later than the working copy's own clock.
  Hash d = put({b, c}, {}, {}, "d", ChangeKind::Normal, std::uint64_t{1} << 60);
  Hash wc = set_heads({d});
  auto hist = history::working_copy_history(repo());
  ASSERT_TRUE(hist.has_value()) << hist.error().to_string();
  std::vector<Hash> order;
  for (const auto& e : *hist) order.push_back(e.hash);
  // The working copy leads although d's clock is far greater, so its place does not come from its
  // clock. The tie at 9000 goes to the larger hash, and a at 5000 comes last.
  std::vector<Hash> want{wc, d, std::max(b, c), std::min(b, c), a};
  EXPECT_EQ(order, want);
  EXPECT_TRUE((*hist)[0].working_copy);
  EXPECT_TRUE((*hist)[0].head);
  EXPECT_TRUE((*hist)[1].head);
  EXPECT_FALSE((*hist)[2].head);
  EXPECT_FALSE((*hist)[1].working_copy);
  EXPECT_EQ((*hist)[4].message, "a");
  // Dependencies are listed in hash order, so the expected value is sorted as well.
  EXPECT_EQ((*hist)[1].deps, hash::sorted_unique({b, c}));
}

TEST_F(Specifiers, APageOfHistoryIsTheFullOrdersFirstEntries) {
  // Clock ties (b and c, e and f) are ordered by hash; the working copy comes first.
  auto [a, b, c, d, e, f] = put_clock_ties();
  set_heads({e, f});
  auto full = history::working_copy_history(repo());
  ASSERT_TRUE(full.has_value()) << full.error().to_string();
  // The six changes and the working copy's own.
  ASSERT_EQ(full->size(), 7u);
  auto by_hash = [](const HistoryEntry& x, const HistoryEntry& y) { return x.hash < y.hash; };
  // The values cover an empty page, a cut through the tie of b and c (2), all but one entry (6),
  // the exact size (7) and a request past the end (50).
  for (std::size_t k : {0u, 1u, 2u, 3u, 6u, 7u, 50u}) {
    SCOPED_TRACE(k);
    auto page = history::working_copy_history(repo(), k);
    ASSERT_TRUE(page.has_value()) << page.error().to_string();
    // The limit bounds how much is put in order, not how much is returned: every entry is still
    // there.
    ASSERT_EQ(page->size(), full->size());
    const std::size_t n = std::min(k, full->size());
    EXPECT_TRUE(std::equal(page->begin(), page->begin() + static_cast<std::ptrdiff_t>(n), full->begin()));
    // The rest is the same entries, in whatever order.
    std::vector<HistoryEntry> rest(page->begin() + static_cast<std::ptrdiff_t>(n), page->end());
    std::vector<HistoryEntry> want(full->begin() + static_cast<std::ptrdiff_t>(n), full->end());
    // Past the first n entries no order is promised, so both remainders are sorted by hash before
    // they are compared.
    std::sort(rest.begin(), rest.end(), by_hash);
    std::sort(want.begin(), want.end(), by_hash);
    EXPECT_EQ(rest, want);
  }
}

// A page built as the walk goes, from stored changes and from the cached state file's records in
// place, against the first entries of the whole list.
TEST_F(Specifiers, AHistoryPageIsTheWholeListsFirstEntries) {
  // Clocks out of the walk's order, with ties (b and c, e and f) ordered by hash.
  auto [a, b, c, d, e, f] = put_clock_ties();
  // The newest change sits on e, one of the older ones, while the head h is the oldest of all. The
  // order is working copy, g, i, b and c, d, e and f, a, h, so a page of 9 leaves out just h.
  Hash g = put({e}, {}, {}, "g", ChangeKind::Normal, 12000);
  Hash h = put({f}, {}, {}, "h", ChangeKind::Normal, 3000);
  Hash i = put({a}, {}, {}, "i", ChangeKind::Normal, 10000);
  const std::vector<Hash> heads{g, h, i};
  set_heads(heads);
  // The uncached round has to come first, since the second one writes the cache file.
  for (bool cached : {false, true}) {
    SCOPED_TRACE(cached ? "records of the cached state file" : "stored changes");
    if (cached) {
      ASSERT_TRUE(repo::load_state(repo(), heads, {.cache = repo::CacheUse::Refresh}).has_value());
      auto file = repo::checked_cache_file(repo());
      // Without these two checks a cache file that was not written, or has no change table, could
      // let the second round pass by reading stored changes again.
      ASSERT_NE(file, nullptr);
      ASSERT_NE(file->change_table(), nullptr);
    }
    auto full = history::working_copy_history(repo());
    ASSERT_TRUE(full.has_value()) << full.error().to_string();
    ASSERT_EQ(full->size(), 10u);
    // The largest size_t catches a page that reserves k entries up front or computes something
    // like k + 1, which would wrap to 0.
    for (std::size_t k : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{5}, std::size_t{9},
                          std::size_t{10}, std::size_t{11}, std::size_t{50}, std::numeric_limits<std::size_t>::max()}) {
      SCOPED_TRACE(k);
      auto page = history::working_copy_history_page(repo(), k);
      ASSERT_TRUE(page.has_value()) << page.error().to_string();
      // The total counts the whole history, 10 here, even when k is 0 and the page is empty.
      EXPECT_EQ(page->total, full->size());
      const std::vector<HistoryEntry> want(full->begin(), full->begin() + static_cast<std::ptrdiff_t>(std::min(k, full->size())));
      EXPECT_EQ(page->first, want);
    }
  }
}

TEST_F(Specifiers, BareHistoryMarksChangesNoOtherNames) {
  auto bare = repo::init_bare(dir / "bare");
  ASSERT_TRUE(bare.has_value());
  Change x;
  x.change_id = ChangeId::random();
  x.hlc = {1, 0};
  Hash hx = *bare->store.put_change(x);
  Change y = x;
  y.change_id = ChangeId::random();
  y.deps = {hx};
  y.hlc = {2, 0};
  Hash hy = *bare->store.put_change(y);
  // Copied from x, not y, so z has no dependencies and is a second root.
  Change z = x;
  z.change_id = ChangeId::random();
  z.hlc = {3, 0};
  Hash hz = *bare->store.put_change(z);
  // The walk starts from the heads passed in, and a bare repository adds no working copy entry:
  // three changes give three entries. x is no head, being reached only through y.
  auto hist = history::bookmark_history(*bare, {hy, hz});
  ASSERT_TRUE(hist.has_value());
  ASSERT_EQ(hist->size(), 3u);
  EXPECT_EQ((*hist)[0].hash, hz);
  EXPECT_TRUE((*hist)[0].head);
  EXPECT_EQ((*hist)[1].hash, hy);
  EXPECT_TRUE((*hist)[1].head);
  EXPECT_EQ((*hist)[2].hash, hx);
  EXPECT_FALSE((*hist)[2].head);
}

TEST_F(Specifiers, AMissingChangeEndsTheWalkWithTheStoreError) {
  // No stored change has this hash. Putting a on top of it succeeds, so the gap shows only once
  // the walk follows a's dependencies.
  Hash missing = Hash::from_hex(std::string(64, '7')).value();
  Hash a = put({missing}, {}, {}, "a");
  set_heads({a});
  auto hist = history::working_copy_history(repo());
  ASSERT_FALSE(hist.has_value());
  EXPECT_NE(hist.error().to_string().find("not found"), std::string::npos) << hist.error().to_string();
}

TEST_F(Specifiers, ShallowBoundaryReadsHashLinesAndSkipsTheRest) {
  Hash h = Hash::from_hex(std::string(64, 'a')).value();
  // One usable line among others: upper case digits are accepted, the carriage return is dropped,
  // and the blank and garbage lines are skipped without an error.
  write(repo().repo_dir / "shallow", std::string(64, 'A') + "\r\n\ngarbage\n");
  EXPECT_EQ(repo().shallow_boundary(), std::vector<Hash>{h});
  // A last line without its line feed still counts; the result is sorted whatever the order.
  Hash b = Hash::from_hex(std::string(64, 'b')).value();
  write(repo().repo_dir / "shallow", std::string(64, 'b') + "\n" + std::string(64, 'a'));
  EXPECT_EQ(repo().shallow_boundary(), (std::vector<Hash>{h, b}));
  // A repository without the file simply has no boundary.
  std::filesystem::remove(repo().repo_dir / "shallow");
  EXPECT_TRUE(repo().shallow_boundary().empty());
}

}  // namespace
}  // namespace vek::testing
