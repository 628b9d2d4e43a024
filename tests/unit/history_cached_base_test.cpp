// The workspace's cached state as the state of a change's dependencies: used only when written
// for exactly those heads, and a diff read through it equals one rebuilt from the changes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <set>

#include <sys/stat.h>

#include "core/ops/history/change_text.hpp"
#include "core/flat/index.hpp"
#include "core/flat/index_head.hpp"
#include "core/fs/fs.hpp"
#include "core/repo/cache_parts.hpp"
#include "core/repo/load.hpp"
#include "core/repo/state_cache.hpp"
#include "core/ops/snapshot/diff_records.hpp"
#include "tests/unit/history_repo_fixture.hpp"
#include "core/ops/history/history.hpp"

namespace vek::testing {
namespace {

class CachedBase : public HistoryRepoTest {
 protected:
  const NodeId a = node_n(1), b = node_n(2), d = node_n(3), e = node_n(4);
  std::vector<Hash> changes;

  void SetUp() override {
    HistoryRepoTest::SetUp();
    auto ins = [](NodeId n, Vertex after, std::string_view s) {
      return Edit::insert(n, after, Vertex::end(), lines_of(s));
    };
    Hash c1 = put({}, {create_file(a, "a.txt"), TreeOp::create(d, NodeKind::Dir, Mode{}, NodeId{}, "dir")},
                  {ins(a, Vertex::start(), "1\n2\n3\n")}, "add a");
    Hash c2 = put({c1}, {create_file(b, "b.txt", d)}, {ins(b, Vertex::start(), "x\ny\n")}, "add dir/b");
    Hash c3 = put({c2}, {}, {Edit::remove(a, {AtomRange{c1, 1, 2}}), ins(a, Vertex::at(c1, 2), "4\n")}, "edit a");
    Hash c4 = put({c3}, {TreeOp::move(d, OpId{c1, 1}, NodeId{}, "moved")},
                  {Edit::remove(b, {AtomRange{c2, 0, 2}})}, "move dir, empty b");
    Hash c5 = put({c4}, {TreeOp::remove(a, OpId{c1, 0})}, {Edit::remove(a, {AtomRange{c1, 0, 1}, AtomRange{c3, 0, 1}})},
                  "drop a");
    // A change beside the line, and a merge whose deletes name a line of it, a line no change
    // inserted and one only a change after it holds.
    Hash side = put({c2}, {TreeOp::set_mode(b, OpId{c2, 0}, Mode{true, false})}, {ins(b, Vertex::start(), "s\n")},
                    "side");
    Hash other = put({c1}, {}, {ins(a, Vertex::at(c1, 0), "o\n")}, "other");
    Hash c6 = put({c5, side}, {create_file(e, "e.txt", d)},
                  {Edit::remove(b, {AtomRange{side, 0, 1}, AtomRange{c2, 5, 6}}), ins(b, Vertex::start(), "z\n"),
                   Edit::remove(a, {AtomRange{other, 0, 1}})},
                  "odd deletes");
    changes = {c1, c2, c3, c4, c5, side, c6, other};
  }

  std::filesystem::path index() { return repo().state_index_path(); }

  std::string text(const Hash& h) {
    auto t = history::diff_text(repo(), h);
    EXPECT_TRUE(t.has_value()) << t.error().to_string();
    return t ? *t : "";
  }
  std::vector<snapshot::FileDiff> records(const Hash& h) {
    auto r = history::diff(repo(), h);
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    return r ? *r : std::vector<snapshot::FileDiff>{};
  }
  std::vector<Hash> deps(const Hash& h) {
    auto c = repo().store.load_change(h);
    EXPECT_TRUE(c.has_value());
    return c ? c->deps : std::vector<Hash>{};
  }
};

TEST_F(CachedBase, ServesTheHeadsItWasWrittenForAndThoseAbove) {
  set_heads({changes[2]});
  ASSERT_TRUE(repo::load_state(repo(), {changes[2]}, {.cache = repo::CacheUse::Refresh}).has_value());
  EXPECT_EQ(repo::cached_heads(fs::posix(), index()), std::optional<std::vector<Hash>>(std::vector<Hash>{changes[2]}));
  auto state_of = [&](std::vector<Hash> heads) {
    auto s = repo::cached_state(repo(), heads);
    EXPECT_TRUE(s.has_value()) << s.error().to_string();
    return s && *s ? std::optional<State>(std::move((*s)->state)) : std::optional<State>{};
  };
  auto exact = state_of({changes[2]});
  ASSERT_TRUE(exact.has_value());
  EXPECT_TRUE(exact->contains_change(changes[2]));
  EXPECT_FALSE(exact->contains_change(changes[3]));
  auto above = state_of({changes[4]});
  ASSERT_TRUE(above.has_value());
  EXPECT_TRUE(above->contains_change(changes[3]) && above->contains_change(changes[4]));
  // The cache holds a change these states lack: it is no part of them.
  EXPECT_FALSE(state_of({changes[1]}).has_value());
  EXPECT_FALSE(state_of({changes[5]}).has_value());
  EXPECT_FALSE(state_of({}).has_value());

  // A file whose body no longer matches its check is passed over, not trusted.
  auto body = repo().file_system().read_file(index());
  ASSERT_TRUE(body.has_value());
  body->back() ^= 1;
  {
    std::ofstream out(index(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(body->data()), static_cast<std::streamsize>(body->size()));
  }
  EXPECT_FALSE(state_of({changes[2]}).has_value());
  EXPECT_FALSE(repo::read_cached_file(repo()).has_value());
}

// Checked as it is read and decoded from a mapping that was not filled in (then let go of), or
// mapped whole and checked beside the decoding, the file gives the same state: written again,
// each is the file's own body. A damaged file is refused either way.
TEST_F(CachedBase, ReadsTheSameStateWhicheverWayTheFileIsMapped) {
  const std::vector<Hash> heads{changes[6], changes[7]};
  set_heads(heads);
  ASSERT_TRUE(repo::load_state(repo(), heads, {.cache = repo::CacheUse::Refresh}).has_value());
  auto bytes = repo().file_system().read_file(index());
  ASSERT_TRUE(bytes.has_value());
  auto head = flat::decode_index_head(*bytes);
  ASSERT_TRUE(head.has_value());
  const Bytes body(head->body.begin(), head->body.end());
  constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();
  for (std::uint64_t unfilled_from : {std::uint64_t{0}, std::uint64_t{1}, kNever}) {
    auto file = repo::read_cached_file(repo(), unfilled_from);
    ASSERT_TRUE(file.has_value()) << unfilled_from;
    EXPECT_EQ(file->heads, head->heads) << unfilled_from;
    for (const Hash& h : changes) EXPECT_TRUE(file->state.contains_change(h)) << unfilled_from;
    auto again = flat::write_index(file->state);
    ASSERT_TRUE(again.has_value()) << unfilled_from;
    EXPECT_EQ(*again, body) << unfilled_from;
    // Written back piece by piece from the mapping whose pages were given back: the same file.
    repo::write_state_cache(repo(), file->state, heads);
    auto rewritten = repo().file_system().read_file(index());
    ASSERT_TRUE(rewritten.has_value());
    EXPECT_EQ(*rewritten, *bytes) << unfilled_from;
  }
  // One bit of the body's last record turned: refused both ways.
  bytes->back() ^= 1;
  {
    std::ofstream out(index(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
  }
  for (std::uint64_t unfilled_from : {std::uint64_t{0}, kNever})
    EXPECT_FALSE(repo::read_cached_file(repo(), unfilled_from).has_value()) << unfilled_from;
}

// Every change shown with the cache written for its dependencies, for states below and above
// them, or for none, reads as when the state before it is rebuilt from the changes.
TEST_F(CachedBase, ChangesShowAlikeWhereverTheCacheStands) {
  const std::vector<Hash> heads{changes[6], changes[7]};
  set_heads(heads);
  std::vector<std::string> rebuilt;
  std::vector<std::vector<snapshot::FileDiff>> rebuilt_records;
  std::filesystem::remove(index());
  for (const Hash& h : changes) {
    rebuilt.push_back(text(h));
    rebuilt_records.push_back(records(h));
  }
  std::vector<std::vector<Hash>> cache_heads{{changes[1]}, {changes[3]}, {changes[7]}, heads};
  for (const Hash& h : changes) cache_heads.push_back(deps(h));
  for (const std::vector<Hash>& at : cache_heads) {
    if (at.empty()) continue;
    std::filesystem::remove(index());
    ASSERT_TRUE(repo::load_state(repo(), at, {.cache = repo::CacheUse::Refresh}).has_value());
    for (std::size_t i = 0; i < changes.size(); ++i) {
      EXPECT_EQ(text(changes[i]), rebuilt[i]) << i;
      EXPECT_EQ(records(changes[i]), rebuilt_records[i]) << i;
    }
  }
  // Shown from the cache when it holds the change's dependencies.
  std::filesystem::remove(index());
  ASSERT_TRUE(repo::load_state(repo(), heads, {.cache = repo::CacheUse::Refresh}).has_value());
  auto change = repo().store.load_change(changes[6]);
  ASSERT_TRUE(change.has_value());
  auto file = repo::read_cached_file(repo());
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->heads, (std::vector<Hash>{std::min(heads[0], heads[1]), std::max(heads[0], heads[1])}));
  auto cached = history::change_text_below(repo(), file->state, *change);
  ASSERT_TRUE(cached.has_value()) << cached.error().to_string();
  ASSERT_TRUE(cached->has_value());
  EXPECT_EQ(**cached, rebuilt[6]);

  EXPECT_EQ(rebuilt[6].find("-o\n"), std::string::npos);
  EXPECT_NE(rebuilt[6].find("-s\n"), std::string::npos);
  std::size_t unknown = 0;
  for (auto at = rebuilt[6].find("-<unknown>"); at != std::string::npos; at = rebuilt[6].find("-<unknown>", at + 1))
    ++unknown;
  EXPECT_EQ(unknown, 2u) << rebuilt[6];
  EXPECT_NE(rebuilt[3].find("R dir -> moved"), std::string::npos);
}

// A change's file listing (show's) is its records without their hunks, however the state
// before it is found: rebuilt from the changes, or from the cache wherever it stands.
TEST_F(CachedBase, FileListingsAreTheRecordsWithoutTheirHunks) {
  const std::vector<Hash> heads{changes[6], changes[7]};
  set_heads(heads);
  std::vector<std::vector<Hash>> cache_heads{{}, {changes[1]}, {changes[7]}, heads};
  for (const Hash& h : changes) cache_heads.push_back(deps(h));
  std::set<std::string> kinds;
  for (const std::vector<Hash>& at : cache_heads) {
    std::filesystem::remove(index());
    if (!at.empty()) {
      ASSERT_TRUE(repo::load_state(repo(), at, {.cache = repo::CacheUse::Refresh}).has_value());
    }
    for (std::size_t i = 0; i < changes.size(); ++i) {
      std::vector<snapshot::FileDiff> want = records(changes[i]);
      for (auto& f : want) {
        kinds.insert(f.kind);
        f.hunks.clear();
      }
      auto listed = history::diff_files(repo(), changes[i]);
      ASSERT_TRUE(listed.has_value()) << listed.error().to_string();
      EXPECT_EQ(*listed, want) << i;
    }
  }
  EXPECT_EQ(kinds, (std::set<std::string>{"added", "removed", "renamed", "mode", "modified"}));
}

// The change records searched in place with the tree alone decoded show every change as the
// decoded state does, wherever the cache stands; and a diff through a file kept for a command
// follows the file when it is replaced or damaged.
TEST_F(CachedBase, RecordsInPlaceShowAsTheDecodedState) {
  const std::vector<Hash> heads{changes[6], changes[7]};
  set_heads(heads);
  std::vector<std::string> rebuilt;
  std::filesystem::remove(index());
  for (const Hash& h : changes) rebuilt.push_back(text(h));
  std::vector<std::vector<Hash>> cache_heads{{changes[0]}, {changes[3]}, {changes[5]}, {changes[7]}, heads};
  int shown_in_place = 0;
  for (const std::vector<Hash>& at : cache_heads) {
    std::filesystem::remove(index());
    ASSERT_TRUE(repo::load_state(repo(), at, {.cache = repo::CacheUse::Refresh}).has_value());
    auto file = repo::read_cached_file(repo());
    ASSERT_TRUE(file.has_value());
    auto checked = repo::checked_cache_file(repo());
    ASSERT_NE(checked, nullptr);
    const flat::ChangeTable* table = checked->change_table();
    ASSERT_NE(table, nullptr);
    auto tree = flat::read_index_tree(checked->body, table->end(), checked->owner);
    ASSERT_TRUE(tree.has_value());
    for (std::size_t i = 0; i < changes.size(); ++i) {
      auto change = repo().store.load_change(changes[i]);
      ASSERT_TRUE(change.has_value());
      auto decoded = history::change_text_below(repo(), file->state, *change);
      auto in_place = history::change_text_below(repo(), *table, *tree, *change);
      ASSERT_TRUE(decoded.has_value() && in_place.has_value());
      EXPECT_EQ(*in_place, *decoded) << i;
      auto from_cache = history::change_text_from_cache(repo(), *change);
      ASSERT_TRUE(from_cache.has_value());
      EXPECT_TRUE(from_cache->tried);
      EXPECT_EQ(from_cache->text, *decoded) << i;
      if (*in_place) {
        EXPECT_EQ(**in_place, rebuilt[i]) << i;
        ++shown_in_place;
      }
    }
  }
  EXPECT_GE(shown_in_place, 10);

  repo::KeepCacheFile keep(repo());
  auto all_alike = [&](const char* what) {
    for (std::size_t i = 0; i < changes.size(); ++i) EXPECT_EQ(text(changes[i]), rebuilt[i]) << what << " " << i;
  };
  all_alike("kept");
  std::filesystem::remove(index());
  ASSERT_TRUE(repo::load_state(repo(), {changes[2]}, {.cache = repo::CacheUse::Refresh}).has_value());
  all_alike("kept and replaced");
  auto body = repo().file_system().read_file(index());
  ASSERT_TRUE(body.has_value());
  body->pop_back();
  {
    std::ofstream out(index(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(body->data()), static_cast<std::streamsize>(body->size()));
  }
  auto change = repo().store.load_change(changes[3]);
  ASSERT_TRUE(change.has_value());
  auto from_cache = history::change_text_from_cache(repo(), *change);
  ASSERT_TRUE(from_cache.has_value());
  EXPECT_FALSE(from_cache->tried);
  all_alike("kept and cut");
}

// A change shown from the records in place when neither it nor any change above it moves the
// tree takes the cached tree as it is: its tables are never decoded to be cut back.
TEST_F(CachedBase, TreeLeftUndecodedWhenNothingAboveTheChangeMovesIt) {
  set_heads({changes[6], changes[7]});
  std::filesystem::remove(index());
  std::vector<std::string> rebuilt;
  for (const Hash& h : changes) rebuilt.push_back(text(h));
  struct Case {
    std::size_t cache_at, shown;
    bool cut;  // the tables decoded and cut back
  };
  const std::vector<Case> cases = {
      {2, 2, false},  // "edit a": no tree op in it or above it
      {2, 1, true},   // "add dir/b" creates a file
      {3, 2, true},   // above "edit a", "move dir" moves one
      {7, 7, false},  // "other" beside the line, alone above its dependency
      {4, 2, true},   // "drop a" deletes one
  };
  for (const Case& c : cases) {
    std::filesystem::remove(index());
    ASSERT_TRUE(repo::load_state(repo(), {changes[c.cache_at]}, {.cache = repo::CacheUse::Refresh}).has_value());
    auto checked = repo::checked_cache_file(repo());
    ASSERT_NE(checked, nullptr);
    const flat::ChangeTable* table = checked->change_table();
    ASSERT_NE(table, nullptr);
    auto tree = flat::read_index_tree(checked->body, table->end(), checked->owner);
    ASSERT_TRUE(tree.has_value());
    auto change = repo().store.load_change(changes[c.shown]);
    ASSERT_TRUE(change.has_value());
    auto in_place = history::change_text_below(repo(), *table, *tree, *change);
    ASSERT_TRUE(in_place.has_value()) << in_place.error().to_string();
    ASSERT_TRUE(in_place->has_value()) << c.shown;
    EXPECT_EQ(**in_place, rebuilt[c.shown]) << c.cache_at << " " << c.shown;
    EXPECT_EQ(tree->tables_decoded(), c.cut) << c.cache_at << " " << c.shown;
  }
}

// A change is shown with the lines of only the files it deletes from: the text blob of another
// file of an earlier change is never read, so it may be missing; one the shown change needs is
// named when missing.
TEST_F(CachedBase, ShowingAChangeReadsOnlyTheTextsOfTheFilesItDeletesFrom) {
  const NodeId big = node_n(10), small = node_n(11);
  std::string large;
  for (int i = 0; i < 400; ++i) large += "line " + std::to_string(i) + " of a file stored as a text blob\n";
  Hash first = put({}, {create_file(big, "big.txt"), create_file(small, "small.txt")},
                   {Edit::insert(big, Vertex::start(), Vertex::end(), lines_of(large)),
                    Edit::insert(small, Vertex::start(), Vertex::end(), lines_of("1\n2\n3\n"))},
                   "two files");
  Hash edit = put({first}, {}, {Edit::remove(small, {AtomRange{first, 1, 2}})}, "drop a line of small");
  Hash edit_big = put({edit}, {}, {Edit::remove(big, {AtomRange{first, 0, 2}})}, "drop lines of big");
  set_heads({edit_big});
  std::filesystem::remove(index());
  const std::string shown = text(edit), shown_big = text(edit_big);
  EXPECT_NE(shown.find("-2\n"), std::string::npos) << shown;
  EXPECT_NE(shown_big.find("-line 1 of a file"), std::string::npos) << shown_big;

  ASSERT_TRUE(repo::load_state(repo(), {edit_big}, {.cache = repo::CacheUse::Refresh}).has_value());
  EXPECT_EQ(text(edit), shown);
  EXPECT_EQ(text(edit_big), shown_big);
  auto stored = repo().store.get_change(first);
  ASSERT_TRUE(stored.has_value());
  ASSERT_FALSE(stored->second.empty());  // the large insert's text blob and its chunks
  for (const Hash& h : stored->second) std::filesystem::remove(repo().store.loose_path(h));

  auto again = history::diff_text(repo(), edit);
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  EXPECT_EQ(*again, shown);
  auto needed = history::diff_text(repo(), edit_big);
  ASSERT_FALSE(needed.has_value());
  EXPECT_NE(needed.error().to_string().find("its text blob " + stored->second[0].to_hex_prefix(12) + " is missing"),
            std::string::npos)
      << needed.error().to_string();
}

// The paths a change names, read from the cached tree tables in place, give the text the
// decoded and cut-back tree gives, wherever the cache stands; where telling them takes the
// whole tree (two files under one name, a directory in two places) the in-place reading
// declines rather than guess, and the text is still the rebuilt one.
TEST_F(CachedBase, PathsReadInPlaceShowAsTheCutBackTree) {
  const NodeId same1 = node_n(20), same2 = node_n(21), sub = node_n(22), inner = node_n(23);
  auto ins = [](NodeId n, std::string_view s) { return Edit::insert(n, Vertex::start(), Vertex::end(), lines_of(s)); };
  const Hash c1 = changes[0];
  // Two changes beside each other name a file "same.txt" at the top; a change on both edits one.
  const Hash left = put({c1}, {create_file(same1, "same.txt")}, {ins(same1, "l\n")}, "left same");
  const Hash right = put({c1}, {create_file(same2, "same.txt")}, {ins(same2, "r\n")}, "right same");
  const Hash both = put({left, right}, {}, {ins(same1, "l2\n")}, "edit one of the two");
  // A directory moved to two places by two changes beside each other; a change on both edits
  // a file inside it.
  const Hash mkdir = put({c1}, {TreeOp::create(sub, NodeKind::Dir, Mode{}, NodeId{}, "sub"), create_file(inner, "in.txt", sub)},
                         {ins(inner, "i\n")}, "sub and a file in it");
  const Hash go_x = put({mkdir}, {TreeOp::move(sub, OpId{mkdir, 0}, NodeId{}, "x")}, {}, "sub to x");
  const Hash go_y = put({mkdir}, {TreeOp::move(sub, OpId{mkdir, 0}, NodeId{}, "y")}, {}, "sub to y");
  const Hash inside = put({go_x, go_y}, {}, {ins(inner, "j\n")}, "edit in the twice-moved dir");
  // A move above the shown change: the cache's tree is not the tree before it.
  const Hash moved_above = put({changes[2]}, {TreeOp::move(a, OpId{c1, 0}, NodeId{}, "renamed.txt")}, {}, "rename a");

  std::vector<Hash> all = changes;
  for (const Hash& h : {left, right, both, mkdir, go_x, go_y, inside, moved_above}) all.push_back(h);
  const std::vector<Hash> heads{changes[6], changes[7], both, inside, moved_above};
  set_heads(heads);
  std::filesystem::remove(index());
  std::vector<std::string> rebuilt;
  for (const Hash& h : all) rebuilt.push_back(text(h));
  EXPECT_NE(rebuilt[10].find(".vek-conflict-"), std::string::npos) << rebuilt[10];
  EXPECT_NE(rebuilt[14].find(".vek-conflict-"), std::string::npos) << rebuilt[14];

  struct Case {
    std::vector<Hash> cache_at;
    Hash shown;
    bool in_place;  // the paths can be told from the tables in place
  };
  const std::vector<Case> cases = {
      {heads, changes[2], true},      // "edit a", with a rename of a above it
      {heads, changes[4], true},      // "drop a", after "move dir"
      {heads, changes[6], true},      // the merge that creates e.txt in the moved dir
      {heads, both, false},           // two files named same.txt
      {heads, inside, false},         // its directory in two places
      {heads, mkdir, true},           // creates a directory and a file in it
      {{changes[7]}, changes[7], true},
      {{moved_above}, changes[2], true},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(index());
    ASSERT_TRUE(repo::load_state(repo(), c.cache_at, {.cache = repo::CacheUse::Refresh}).has_value());
    auto checked = repo::checked_cache_file(repo());
    ASSERT_NE(checked, nullptr);
    const flat::ChangeTable* table = checked->change_table();
    ASSERT_NE(table, nullptr);
    auto tables = flat::read_index_tree_tables(checked->body, table->end());
    ASSERT_TRUE(tables.has_value());
    auto change = repo().store.load_change(c.shown);
    ASSERT_TRUE(change.has_value());
    const std::size_t at = static_cast<std::size_t>(std::find(all.begin(), all.end(), c.shown) - all.begin());
    auto in_place = history::change_text_in_place(repo(), *table, *tables, *change);
    ASSERT_TRUE(in_place.has_value()) << in_place.error().to_string();
    EXPECT_EQ(in_place->has_value(), c.in_place) << at;
    if (*in_place) {
      EXPECT_EQ(**in_place, rebuilt[at]) << at;
    }
    EXPECT_EQ(text(c.shown), rebuilt[at]) << at;
  }

  // Every change, read in place from the cache at every head, shows as rebuilt or not at all.
  int answered = 0;
  for (const Hash& at_head : all) {
    std::filesystem::remove(index());
    ASSERT_TRUE(repo::load_state(repo(), {at_head}, {.cache = repo::CacheUse::Refresh}).has_value());
    auto checked = repo::checked_cache_file(repo());
    ASSERT_NE(checked, nullptr);
    const flat::ChangeTable* table = checked->change_table();
    ASSERT_NE(table, nullptr);
    auto tables = flat::read_index_tree_tables(checked->body, table->end());
    ASSERT_TRUE(tables.has_value());
    for (std::size_t i = 0; i < all.size(); ++i) {
      auto change = repo().store.load_change(all[i]);
      ASSERT_TRUE(change.has_value());
      auto in_place = history::change_text_in_place(repo(), *table, *tables, *change);
      ASSERT_TRUE(in_place.has_value()) << in_place.error().to_string();
      if (!*in_place) continue;
      EXPECT_EQ(**in_place, rebuilt[i]) << i;
      ++answered;
    }
  }
  EXPECT_GE(answered, 20);
}

// The entries a change names, read from the stored view of a cache standing above the change,
// are those of the tree of its dependencies rebuilt from the changes, wherever the cache stands:
// with moves, deletes, mode changes and creates outside that tree, and a name two files held
// there that a move outside it took one of them away from (the view then refuses: a walk of the
// tables tells the clash).
TEST_F(CachedBase, EntriesFromTheStoredViewAreTheRebuiltOnes) {
  const NodeId x = node_n(40);
  auto ins = [](NodeId n, Vertex after, std::string_view s) {
    return Edit::insert(n, after, Vertex::end(), lines_of(s));
  };
  const Hash c1 = changes[0], c2 = changes[1];
  const Hash twin = put({c1}, {create_file(x, "a.txt")}, {ins(x, Vertex::start(), "twin\n")}, "a second a.txt");
  const Hash away = put({twin}, {TreeOp::move(x, OpId{twin, 0}, NodeId{}, "x.txt")}, {}, "move the twin away");
  const Hash beside = put({twin}, {}, {ins(a, Vertex::at(c1, 0), "beside\n")}, "edit a beside its twin");
  const Hash in_dir = put({c2}, {}, {ins(b, Vertex::start(), "top\n")}, "edit dir/b");
  std::vector<Hash> all = changes;
  all.insert(all.end(), {twin, away, beside, in_dir});

  // The named entries of the tree of each change's dependencies, rebuilt without the cache.
  auto rebuilt = [&](const Change& change) {
    auto state = repo::load_state(repo(), change.deps, {.cache = repo::CacheUse::Skip});
    EXPECT_TRUE(state.has_value());
    NodeSet named;
    for (const Edit& e : change.edits) named.insert(e.node);
    TreeEntries out;
    if (!state) return out;
    for (const auto& [path, entry] : *state->tree_entries().second)
      if (named.contains(entry.node)) out.insert_or_assign(path, entry);
    return out;
  };
  std::vector<Hash> heads_of_all = {changes[6], changes[7], away, beside, in_dir};
  int answered = 0;
  for (const auto& heads : {heads_of_all, std::vector<Hash>{changes[3]}, std::vector<Hash>{away, beside},
                            std::vector<Hash>{in_dir, changes[2]}}) {
    set_heads(heads);
    std::filesystem::remove(index());
    ASSERT_TRUE(repo::load_state(repo(), heads, {.cache = repo::CacheUse::Refresh}).has_value());
    for (std::size_t i = 0; i < all.size(); ++i) {
      auto change = repo().store.load_change(all[i]);
      ASSERT_TRUE(change.has_value());
      auto entries = history::named_entries_from_stored_view(repo(), *change, std::numeric_limits<std::size_t>::max());
      if (!entries) continue;
      EXPECT_EQ(*entries, rebuilt(*change)) << i;
      ++answered;
    }
    if (heads == std::vector<Hash>{away, beside}) {
      auto change = repo().store.load_change(beside);
      ASSERT_TRUE(change.has_value());
      EXPECT_FALSE(history::named_entries_from_stored_view(repo(), *change, std::numeric_limits<std::size_t>::max()));
      std::filesystem::remove(index());
      const std::string text_rebuilt = text(beside);
      EXPECT_NE(text_rebuilt.find(".vek-conflict-"), std::string::npos) << text_rebuilt;
      ASSERT_TRUE(repo::load_state(repo(), heads, {.cache = repo::CacheUse::Refresh}).has_value());
      EXPECT_EQ(text(beside), text_rebuilt);
    }
  }
  EXPECT_GE(answered, 5);
}

// The per-file records of a change, its files' graphs built from the cached file's records cut
// back to the state before it, equal those of the state rebuilt from the changes, wherever the
// cache stands: line numbers past lines of changes above it, of both sides of a conflict, of
// files renamed or deleted since, and binary files.
TEST_F(CachedBase, RecordsFromTheCacheAreTheRebuiltOnes) {
  const NodeId bin = node_n(30), late = node_n(31);
  auto ins = [](NodeId n, Vertex after, std::string_view s) {
    return Edit::insert(n, after, Vertex::end(), lines_of(s));
  };
  const Hash c1 = changes[0], c3 = changes[2];
  // Two changes beside each other put a line after the same line of a: a conflict, which a
  // merge then settles by dropping one side and adding after the other.
  const Hash p = put({c3}, {}, {ins(a, Vertex::at(c1, 0), "p\n")}, "p after 1");
  const Hash q = put({c3}, {}, {ins(a, Vertex::at(c1, 0), "q\n")}, "q after 1");
  const Hash settle = put({p, q}, {}, {Edit::remove(a, {AtomRange{p, 0, 1}, AtomRange{c1, 2, 3}}), ins(a, Vertex::at(q, 0), "after q\n")},
                          "settle p and q");
  const Hash binary = put({c1}, {create_file(bin, "bin.dat")}, {Edit::replace(bin, std::nullopt, c1)}, "binary");
  const Hash binary2 = put({binary}, {}, {Edit::replace(bin, c1, c3)}, "binary again");
  // A file above every other change, and a rename of a above the merge.
  const Hash later = put({settle, binary2}, {create_file(late, "late.txt")}, {ins(late, Vertex::start(), "l\n")}, "late");
  const Hash rename = put({later}, {TreeOp::move(a, OpId{c1, 0}, NodeId{}, "a2.txt")},
                          {ins(a, Vertex::at(q, 0), "renamed\n"), Edit::remove(late, {AtomRange{later, 0, 1}})}, "rename a");

  std::vector<Hash> all = changes;
  for (const Hash& h : {p, q, settle, binary, binary2, later, rename}) all.push_back(h);
  const std::vector<Hash> heads{changes[6], changes[7], rename};
  set_heads(heads);
  std::filesystem::remove(index());
  std::vector<std::vector<snapshot::FileDiff>> rebuilt;
  for (const Hash& h : all) rebuilt.push_back(records(h));
  // The merge's records number the lines of both sides of the conflict.
  const auto& settled = rebuilt[10];
  ASSERT_EQ(settled.size(), 1u);
  ASSERT_EQ(settled[0].hunks.size(), 2u);
  EXPECT_GT(settled[0].hunks[0].removed.at(0).line, 1u);
  EXPECT_EQ(settled[0].hunks[0].removed.at(0).text, "p\n");
  EXPECT_GT(settled[0].hunks[1].base_line, 1u);
  EXPECT_EQ(rebuilt[12].at(0).kind, "replaced");

  std::vector<std::vector<Hash>> cache_heads{heads, {rename}, {settle}, {changes[7]}, {later}};
  int served = 0, numbered = 0;
  for (const std::vector<Hash>& at : cache_heads) {
    std::filesystem::remove(index());
    ASSERT_TRUE(repo::load_state(repo(), at, {.cache = repo::CacheUse::Refresh}).has_value());
    for (std::size_t i = 0; i < all.size(); ++i) {
      auto change = repo().store.load_change(all[i]);
      ASSERT_TRUE(change.has_value());
      auto cached = history::change_records_from_cache(repo(), *change);
      ASSERT_TRUE(cached.has_value()) << cached.error().to_string();
      if (*cached) {
        EXPECT_EQ(**cached, rebuilt[i]) << i;
        ++served;
        for (const auto& f : **cached)
          for (const auto& h : f.hunks) numbered += h.base_line > 0 ? 1 : 0;
      }
      EXPECT_EQ(records(all[i]), rebuilt[i]) << i;
    }
  }
  EXPECT_GE(served, 40);
  EXPECT_GE(numbered, 20);
}

// The graphs a change's records are built from are kept as views of the state before it, and a
// later call reads those in place of building them: the records stay those of the state rebuilt
// from the changes, where a view lacks a line the change names (one deleted by a change beside
// it), and where a kept view is damaged and passed over.
TEST_F(CachedBase, RecordsFromKeptViewsAreTheRebuiltOnes) {
  const NodeId long_file = node_n(40), short_file = node_n(41);
  auto ins = [](NodeId n, Vertex after, std::string_view s) {
    return Edit::insert(n, after, Vertex::end(), lines_of(s));
  };
  std::string text;
  for (int i = 0; i < 300; ++i) text += "line " + std::to_string(i) + "\n";
  const Hash c1 = changes[0];
  const Hash l1 = put({c1}, {create_file(long_file, "long.txt"), create_file(short_file, "short.txt")},
                      {ins(long_file, Vertex::start(), text), ins(short_file, Vertex::start(), "s1\ns2\ns3\n")},
                      "long and short");
  const Hash l2 = put({l1}, {},
                      {Edit::remove(long_file, {AtomRange{l1, 10, 13}}), ins(long_file, Vertex::at(l1, 100), "after 100\n"),
                       Edit::remove(short_file, {AtomRange{l1, 1, 2}})},
                      "delete and insert");
  // Beside l2: a line after one l2 deletes, then a merge that inserts after that dead line and
  // deletes the line put beside it.
  const Hash l3 = put({l1}, {}, {ins(long_file, Vertex::at(l1, 11), "beside\n")}, "beside the deleted");
  const Hash l4 = put({l2, l3}, {},
                      {ins(long_file, Vertex::at(l1, 12), "after a dead line\n"),
                       Edit::remove(long_file, {AtomRange{l3, 0, 1}, AtomRange{l1, 200, 202}})},
                      "merge");
  const Hash l5 = put({l4}, {TreeOp::move(short_file, OpId{l1, 1}, NodeId{}, "renamed.txt")},
                      {ins(long_file, Vertex::at(l1, 299), "end\n"), Edit::remove(long_file, {AtomRange{l2, 0, 1}}),
                       ins(short_file, Vertex::at(l1, 2), "s4\n")},
                      "append, delete l2's line, rename short");
  const std::vector<Hash> shown{l2, l3, l4, l5};
  set_heads({l5});
  std::filesystem::remove(index());
  std::vector<std::vector<snapshot::FileDiff>> rebuilt;
  for (const Hash& h : shown) rebuilt.push_back(records(h));
  ASSERT_TRUE(repo::load_state(repo(), {l5}, {.cache = repo::CacheUse::Refresh}).has_value());

  const std::filesystem::path views = repo().repo_dir / "index" / "views";
  auto kept_views = [&] {
    std::map<std::string, std::uintmax_t> out;  // each view file and its inode
    if (!std::filesystem::exists(views)) return out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(views))
      if (e.is_regular_file()) {
        struct stat st {};
        if (::stat(e.path().c_str(), &st) == 0) out.emplace(e.path().string(), st.st_ino);
      }
    return out;
  };
  std::filesystem::remove_all(views);
  struct Round {
    const char* name;
    bool damage_first;  // every kept view damaged before the round
  };
  std::map<std::string, std::uintmax_t> after_first;
  for (const Round& round : {Round{"graphs built, views kept", false}, Round{"from the kept views", false},
                             Round{"kept views damaged", true}}) {
    SCOPED_TRACE(round.name);
    if (round.damage_first)
      for (const auto& [path, ino] : kept_views()) {
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(-1, std::ios::end);
        f.put('\x7f');
      }
    for (std::size_t i = 0; i < shown.size(); ++i) {
      auto change = repo().store.load_change(shown[i]);
      ASSERT_TRUE(change.has_value());
      auto cached = history::change_records_from_cache(repo(), *change);
      ASSERT_TRUE(cached.has_value()) << cached.error().to_string();
      ASSERT_TRUE(cached->has_value()) << i;
      EXPECT_EQ(**cached, rebuilt[i]) << i;
    }
    if (after_first.empty()) {
      after_first = kept_views();
      // Both files' graphs, short as one of them is (the long one's states with a line beside
      // deleted ones may hold a conflict, which no view is kept of).
      EXPECT_GE(after_first.size(), 3u);
      EXPECT_TRUE(std::filesystem::exists(views / long_file.to_hex()));
      EXPECT_TRUE(std::filesystem::exists(views / short_file.to_hex()));
    } else if (!round.damage_first) {
      // Read, not built and written again.
      EXPECT_EQ(kept_views(), after_first);
    }
  }
}

// A command that keeps the cached state file resolves change ids from its records whatever
// the file's size: the changes it holds are not read from the store one by one (a first
// change of a large tree would be read whole just for its id).
TEST_F(CachedBase, AKeptLargeCacheFileServesTheLookupOfChangeIds) {
  std::vector<TreeOp> creates;
  for (std::uint32_t i = 0; i < 12000; ++i) {
    NodeId n = node_n(0);
    n.bytes[1] = 0x77;
    n.bytes[13] = static_cast<std::uint8_t>(i >> 16);
    n.bytes[14] = static_cast<std::uint8_t>(i >> 8);
    n.bytes[15] = static_cast<std::uint8_t>(i);
    creates.push_back(create_file(n, "f" + std::to_string(i)));
  }
  const Hash big = put({}, std::move(creates), {}, "many files");
  const Hash after = put({big}, {}, {}, "after them");
  set_heads({after});
  std::filesystem::remove(index());
  ASSERT_TRUE(repo::load_state(repo(), {after}, {.cache = repo::CacheUse::Refresh}).has_value());
  ASSERT_GT(std::filesystem::file_size(index()), std::uintmax_t{1} << 20);
  auto change = repo().store.load_change(big);
  ASSERT_TRUE(change.has_value());
  const std::string prefix = change->change_id.to_hex_prefix(12);
  // Only the cached file's records still know the first change.
  std::filesystem::remove(repo().store.loose_path(big));
  // With the side file of its leaves, the records are read and checked alone, kept or not;
  // without it, a large file is read whole only when kept for the command.
  ASSERT_TRUE(std::filesystem::exists(repo::cache_pieces_path(repo())));
  for (const bool pieces : {true, false}) {
    if (!pieces) std::filesystem::remove(repo::cache_pieces_path(repo()));
    for (const bool kept : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "pieces " << pieces << " kept " << kept);
      std::optional<repo::KeepCacheFile> keep;
      if (kept) keep.emplace(repo());
      auto resolved = history::resolve_change(repo(), prefix);
      EXPECT_EQ(resolved.has_value(), kept || pieces) << (resolved ? std::string() : resolved.error().to_string());
      if (resolved) {
        EXPECT_EQ(*resolved, big);
      }
      // Checked whole for the kept one, which writes the side file again for the next reader.
      if (kept) std::filesystem::remove(repo::cache_pieces_path(repo()));
    }
  }
}

// Tables cut back to a set of changes: what those changes made, and a node two changes
// created refused when only one of them is inside.
TEST_F(CachedBase, TablesWithinKeepWhatTheChangesMade) {
  const Hash x = changes[0], y = changes[1];
  TreeGraph g;
  g.apply_op(x, 0, create_file(a, "a.txt"));
  g.apply_op(y, 0, TreeOp::move(a, OpId{x, 0}, NodeId{}, "moved.txt"));
  auto only_x = history::tables_within(g.tables(), AncestorSet{x});
  ASSERT_TRUE(only_x.has_value());
  TreeGraph cut = TreeGraph::from_tables(std::move(*only_x));
  EXPECT_EQ(cut.view().entries->begin()->first, "a.txt");
  EXPECT_TRUE(cut.placement_alive(OpId{x, 0}));
  auto none = history::tables_within(g.tables(), AncestorSet{});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(TreeGraph::from_tables(std::move(*none)).view().entries->empty());

  g.apply_op(y, 1, create_file(a, "twice.txt"));
  EXPECT_FALSE(history::tables_within(g.tables(), AncestorSet{std::min(x, y)}).has_value());
}

}  // namespace
}  // namespace vek::testing
