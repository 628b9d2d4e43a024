// The rewrite engine on random linear histories of a few files: one change is described,
// thinned (some of its lines amended away) or dropped, and every descendant, rendered from the
// rewritten records, must hold what replaying the edits without the lost lines gives. Then the
// same histories in a repository, split, squashed or rebased through the real operations: every
// descendant's files must be what the original history (plus the new base) renders.
#include "core/ops/rewrite/rewrite.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <unordered_map>

#include "core/diff/line_diff.hpp"
#include "core/state/materialize.hpp"
#include "core/ops/rewrite/rebase.hpp"
#include "core/ops/rewrite/split.hpp"
#include "core/ops/rewrite/squash.hpp"
#include "core/repo/load.hpp"
#include "core/state/state.hpp"
#include "tests/unit/repo_states_fixture.hpp"

namespace vek {
namespace {

NodeId node_of(std::uint8_t b) {
  NodeId id;
  id.bytes.fill(b);
  return id;
}

// Every line ever written to one file, in the file's one order (a linear history puts each
// insert between two neighbours), with who wrote it and who deleted it.
struct LineRecord {
  std::string text;
  std::size_t writer = 0;
  std::set<std::size_t> deleters;
};

struct Sim {
  std::map<NodeId, std::vector<LineRecord>> files;  // by node
  std::map<NodeId, std::size_t> creator;            // node -> change index
  std::map<NodeId, std::string> names;
};

// The lines a file should hold in `history`, in order; `revived` collects those only the
// dropped change had deleted.
std::string render_expected(const Sim& sim, const NodeId& node, const std::set<std::size_t>& history,
                            const std::set<std::string>& lost_lines, std::optional<std::size_t> dropped,
                            std::set<std::string>& revived) {
  std::string out;
  for (const auto& l : sim.files.at(node)) {
    if (!history.contains(l.writer) || lost_lines.contains(l.text)) continue;
    bool deleted = false, by_dropped = false;
    for (std::size_t d : l.deleters) {
      if (!history.contains(d)) continue;
      if (d == dropped) by_dropped = true;
      else deleted = true;
    }
    if (deleted) continue;
    out += l.text;
    if (by_dropped) revived.insert(l.text);
  }
  return out;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t from = 0;
  for (std::size_t at; (at = text.find('\n', from)) != std::string::npos; from = at + 1)
    out.push_back(text.substr(from, at + 1 - from));
  return out;
}

std::vector<std::string> without(std::vector<std::string> lines, const std::set<std::string>& drop) {
  std::erase_if(lines, [&](const std::string& l) { return drop.contains(l); });
  return lines;
}

struct History {
  std::vector<Change> changes;
  std::vector<Hash> hashes;
  Sim sim;
};

// A chain of `n` changes. The first creates two files; a later one may create a third; each
// writes a few new lines at random places and deletes a few alive ones.
History make_history(std::mt19937& rng, std::size_t n) {
  History h;
  State state;
  auto pick = [&](std::size_t bound) { return std::uniform_int_distribution<std::size_t>(0, bound - 1)(rng); };
  const std::size_t third_at = 1 + pick(n - 1);
  for (std::size_t c = 0; c < n; ++c) {
    Change ch;
    ch.change_id.bytes.fill(static_cast<std::uint8_t>(c + 1));
    ch.hlc = Hlc{1000 + c, 0};
    ch.message = "change " + std::to_string(c);
    if (c > 0) ch.deps = {h.hashes.back()};
    std::vector<NodeId> touch;
    auto create = [&](std::uint8_t b, const std::string& name) {
      NodeId id = node_of(b);
      ch.tree_ops.push_back(TreeOp::create(id, NodeKind::File, Mode{}, NodeId{}, name));
      h.sim.files[id];
      h.sim.creator[id] = c;
      h.sim.names[id] = name;
      touch.push_back(id);
    };
    if (c == 0) {
      create(0xa1, "a.txt");
      create(0xb2, "b.txt");
    } else {
      if (c == third_at) create(0xc3, "c.txt");
      // One or two of the existing files.
      std::vector<NodeId> existing;
      for (const auto& [id, f] : h.sim.files)
        if (std::find(touch.begin(), touch.end(), id) == touch.end()) existing.push_back(id);
      std::shuffle(existing.begin(), existing.end(), rng);
      existing.resize(std::min<std::size_t>(existing.size(), 1 + pick(2)));
      touch.insert(touch.end(), existing.begin(), existing.end());
    }
    for (const NodeId& id : touch) {
      auto& records = h.sim.files[id];
      // The alive lines in order, by their position in `records`.
      std::vector<std::size_t> alive;
      for (std::size_t i = 0; i < records.size(); ++i)
        if (records[i].deleters.empty()) alive.push_back(i);
      std::vector<bool> keep(alive.size(), true);
      for (std::size_t k = 0; k < alive.size(); ++k)
        if (pick(4) == 0) keep[k] = false;
      // New runs at gaps 0..alive.size() (gap g sits before alive[g]).
      std::map<std::size_t, std::vector<std::string>> runs;
      const std::size_t inserts = 1 + pick(3);
      std::size_t line_no = 0;
      for (std::size_t k = 0; k < inserts; ++k) {
        const std::size_t gap = pick(alive.size() + 1);
        const std::size_t len = 1 + pick(3);
        for (std::size_t j = 0; j < len; ++j)
          runs[gap].push_back("c" + std::to_string(c) + "-" + h.sim.names[id] + "-" + std::to_string(line_no++) + "\n");
      }
      std::string new_text;
      for (std::size_t g = 0; g <= alive.size(); ++g) {
        if (auto r = runs.find(g); r != runs.end())
          for (const auto& t : r->second) new_text += t;
        if (g < alive.size() && keep[g]) new_text += records[alive[g]].text;
      }
      std::vector<std::pair<AtomId, Bytes>> old_lines;
      if (c > 0 && h.sim.creator[id] != c) old_lines = state.file_lines_with_vertices(id);
      for (auto& e : diff::diff_file(id, old_lines, as_bytes(new_text))) ch.edits.push_back(std::move(e));
      // The same edit in the record of every line: a new run goes between the two alive lines
      // of its gap (dead lines between them are unordered against it, and any place among them
      // renders the same when the result has a single order).
      for (std::size_t k = 0; k < alive.size(); ++k)
        if (!keep[k]) records[alive[k]].deleters.insert(c);
      std::vector<LineRecord> next;
      std::size_t gap = 0;
      auto flush_gap = [&](std::size_t g) {
        if (auto r = runs.find(g); r != runs.end())
          for (const auto& t : r->second) next.push_back({t, c, {}});
      };
      if (alive.empty()) {
        next = records;
        flush_gap(0);
      } else {
        for (std::size_t i = 0; i < records.size(); ++i) {
          if (gap < alive.size() && i == alive[gap]) {
            flush_gap(gap);
            ++gap;
          }
          next.push_back(records[i]);
          // The last gap goes right after the last alive line.
          if (gap == alive.size() && i == alive.back()) {
            flush_gap(gap);
            ++gap;
          }
        }
      }
      records = std::move(next);
    }
    auto added = state.add_change(ch);
    EXPECT_TRUE(added.has_value());
    h.hashes.push_back(*added);
    h.changes.push_back(std::move(ch));
  }
  return h;
}

enum class Kind { Describe, Thin, Drop };

TEST(RewriteEngine, RandomHistoriesMatchReplayedEdits) {
  std::size_t checked_files = 0, conflicted_files = 0;
  for (std::uint32_t seed = 1; seed <= 300; ++seed) {
    std::mt19937 rng(seed);
    const std::size_t n = 3 + seed % 6;
    History h = make_history(rng, n);
    State full;
    for (const auto& c : h.changes) ASSERT_TRUE(full.add_change(c).has_value());
    const std::size_t t = 1 + rng() % (n - 1);
    const Kind kind = static_cast<Kind>(seed % 3);
    const Hash target = h.hashes[t];
    const Change& old = h.changes[t];
    SCOPED_TRACE("seed " + std::to_string(seed) + " target " + std::to_string(t) + " kind " +
                 std::to_string(static_cast<int>(kind)));

    std::optional<Change> replacement;
    rewrite::RewriteMap map;
    std::set<std::string> lost;  // lines of the target the new version no longer has
    if (kind == Kind::Describe) {
      replacement = old;
      replacement->message = "reworded";
      map = rewrite::RewriteMap::identity(old);
    } else if (kind == Kind::Thin) {
      replacement = old;
      replacement->hlc.wall_ms += 1;
      replacement->edits.clear();
      for (const Edit& e : old.edits) {
        if (e.tag != Edit::Tag::Insert) {
          replacement->edits.push_back(e);
          continue;
        }
        std::vector<ByteView> kept;
        for (std::size_t k = 0; k < e.lines.len(); ++k) {
          if (rng() % 2 == 0) kept.push_back(e.lines.line(k));
          else lost.insert(std::string(as_text(e.lines.line(k))));
        }
        if (!kept.empty()) replacement->edits.push_back(Edit::insert(e.node, e.after, e.before, Lines::from_slices(kept)));
      }
      map = rewrite::RewriteMap::by_content(old, *replacement);
    } else {
      for (const Edit& e : old.edits)
        if (e.tag == Edit::Tag::Insert)
          for (std::size_t k = 0; k < e.lines.len(); ++k) lost.insert(std::string(as_text(e.lines.line(k))));
    }

    auto loader = [&](const Hash& x) -> std::optional<Change> {
      for (std::size_t i = 0; i < h.hashes.size(); ++i)
        if (h.hashes[i] == x) return h.changes[i];
      return std::nullopt;
    };
    auto run = rewrite::rewrite_descendants(full, target, replacement, map, loader);
    ASSERT_TRUE(run.has_value());
    ASSERT_EQ(run->changes.size(), n - 1 - t);
    if (kind == Kind::Describe) {
      EXPECT_TRUE(run->notes.empty());
    }

    // The rewritten history as a state, checked after every descendant.
    State rewritten;
    for (std::size_t i = 0; i < t; ++i) ASSERT_TRUE(rewritten.add_change(h.changes[i]).has_value());
    if (replacement) {
      ASSERT_TRUE(rewritten.add_change(*replacement).has_value());
    }
    std::set<std::size_t> history;
    for (std::size_t i = 0; i < t; ++i) history.insert(i);
    history.insert(t);
    const std::optional<std::size_t> dropped = kind == Kind::Drop ? std::optional(t) : std::nullopt;
    for (std::size_t k = 0; k < run->changes.size(); ++k) {
      const std::size_t d = t + 1 + k;
      history.insert(d);
      EXPECT_EQ(run->changes[k].first, h.hashes[d]);
      const Change& c = run->changes[k].second;
      EXPECT_EQ(c.change_id, h.changes[d].change_id);
      EXPECT_EQ(c.message, h.changes[d].message);
      EXPECT_EQ(c.hlc, h.changes[d].hlc);
      auto added = rewritten.add_change(c);
      ASSERT_TRUE(added.has_value()) << "a rewritten change names a dependency the history lacks";
      const MaterializedState files = rewritten.materialize();
      const std::string label = h.hashes[d].to_hex_prefix(12);
      for (const auto& [id, records] : h.sim.files) {
        const std::string& name = h.sim.names.at(id);
        const bool created = history.contains(h.sim.creator.at(id)) && h.sim.creator.at(id) != dropped;
        auto f = files.files.find(name);
        if (!created) {
          EXPECT_EQ(f, files.files.end()) << name << " outlived the change that created it";
          continue;
        }
        ASSERT_NE(f, files.files.end()) << name << " was lost";
        std::set<std::string> revived;
        const std::string expected = render_expected(h.sim, id, history, lost, dropped, revived);
        const std::string got(as_text(f->second.content.bytes));
        ++checked_files;
        if (!f->second.is_conflicted()) {
          // Exactly the expected lines. A line that comes back because only the dropped change
          // had deleted it may sit on either side of a line written beside it meanwhile: the
          // graph's own tie rule orders those two. Every other line keeps the replayed order.
          std::vector<std::string> got_lines = lines_of(got), want_lines = lines_of(expected);
          EXPECT_EQ(std::multiset<std::string>(got_lines.begin(), got_lines.end()),
                    std::multiset<std::string>(want_lines.begin(), want_lines.end()))
              << name << " of descendant " << d;
          EXPECT_EQ(without(got_lines, revived), without(want_lines, revived)) << name << " of descendant " << d;
        } else {
          // Lines re-anchored to the same place have no single order: they are shown as a
          // conflict, but every line that should be there still is.
          ++conflicted_files;
          for (const auto& line : lines_of(expected)) EXPECT_NE(got.find(line), std::string::npos) << name;
        }
      }
      // A deletion of a lost line that a descendant made is reported for that descendant.
      bool deleted_lost = false;
      for (const auto& [id, records] : h.sim.files)
        for (const auto& l : records)
          if (h.sim.creator.at(id) != dropped && l.deleters.contains(d) && l.writer == t && lost.contains(l.text))
            deleted_lost = true;
      bool noted = false;
      for (const auto& note : run->notes)
        if (note.starts_with("change " + label + ": ") && note.find("deletion(s)") != std::string::npos) noted = true;
      EXPECT_EQ(noted, deleted_lost) << "descendant " << d;
    }
  }
  // The comparison is exact for most files: the property is not carried by the weak form.
  EXPECT_GT(checked_files, 1000u);
  EXPECT_LT(conflicted_files * 5, checked_files);
}

// A dropped change whose second insert hangs on its own first line (an all-zero reference),
// and descendants that name its lines and ops and then each other's ops.
TEST(RewriteEngine, DroppedChangeReferencesAreReexpressed) {
  const NodeId a = node_of(0xa1), b = node_of(0xb2), c = node_of(0xc3);
  State state;
  std::vector<Change> records;
  auto add = [&](Change ch) {
    ch.change_id.bytes.fill(static_cast<std::uint8_t>(records.size() + 1));
    ch.hlc = Hlc{1000 + records.size(), 0};
    auto h = state.add_change(ch);
    EXPECT_TRUE(h.has_value());
    records.push_back(std::move(ch));
    return *h;
  };
  Change c0;
  c0.tree_ops = {TreeOp::create(a, NodeKind::File, Mode{}, NodeId{}, "a.txt")};
  c0.edits = {Edit::insert(a, Vertex::start(), Vertex::end(), Lines::from_bytes(as_bytes(std::string_view("1\n2\n3\n"))))};
  const Hash h0 = add(c0);
  Change t;
  t.deps = {h0};
  t.tree_ops = {TreeOp::create(b, NodeKind::File, Mode{}, NodeId{}, "b.txt"), TreeOp::move(a, OpId{h0, 0}, NodeId{}, "a2.txt")};
  t.edits = {Edit::insert(a, Vertex::at(h0, 0), Vertex::at(h0, 1), Lines::from_bytes(as_bytes(std::string_view("x\n")))),
             Edit::insert(a, Vertex::at(Hash{}, 0), Vertex::at(h0, 1), Lines::from_bytes(as_bytes(std::string_view("y\n")))),
             Edit::insert(b, Vertex::start(), Vertex::end(), Lines::from_bytes(as_bytes(std::string_view("b\n"))))};
  const Hash ht = add(t);
  Change d1;
  d1.deps = {ht};
  d1.tree_ops = {TreeOp::move(a, OpId{ht, 1}, NodeId{}, "a3.txt"), TreeOp::create(c, NodeKind::File, Mode{}, NodeId{}, "c.txt"),
                 TreeOp::move(c, OpId{Hash{}, 1}, NodeId{}, "c1.txt")};
  d1.edits = {Edit::insert(a, Vertex::at(ht, 1), Vertex::at(h0, 1), Lines::from_bytes(as_bytes(std::string_view("z\n")))),
              Edit::insert(b, Vertex::at(ht, 0), Vertex::end(), Lines::from_bytes(as_bytes(std::string_view("b2\n"))))};
  const Hash hd1 = add(d1);
  Change d2;
  d2.deps = {hd1};
  d2.tree_ops = {TreeOp::move(c, OpId{hd1, 2}, NodeId{}, "c2.txt")};
  add(d2);

  auto loader = [&](const Hash& x) -> std::optional<Change> {
    for (const auto& r : records)
      if (rewrite::change_hash(r) == x) return r;
    return std::nullopt;
  };
  auto run = rewrite::rewrite_descendants(state, ht, std::nullopt, {}, loader);
  ASSERT_TRUE(run.has_value());
  ASSERT_EQ(run->changes.size(), 2u);
  const Change& n1 = run->changes[0].second;
  const Change& n2 = run->changes[1].second;
  const Hash nh1 = rewrite::change_hash(n1);
  const std::string l1 = hd1.to_hex_prefix(12);
  EXPECT_EQ(run->notes, (std::vector<std::string>{
                            "change " + l1 + ": a move of a3.txt lost its origin and was dropped",
                            "change " + l1 + ": an anchor line of the removed change vanished; re-anchored to its neighbours",
                            "change " + l1 + ": an edit of a file that vanished with the rewritten change was dropped"}));
  EXPECT_EQ(n1.deps, std::vector<Hash>{h0});
  // The line hung on the dropped change's second line, which hung on its first: both gone, the
  // anchor walks back to the line the first one hung on, never to an all-zero reference that
  // would name a line of this change itself.
  ASSERT_EQ(n1.edits.size(), 1u);
  EXPECT_EQ(n1.edits[0].after, Vertex::at(h0, 0));
  EXPECT_EQ(n1.edits[0].before, Vertex::at(h0, 1));
  // Its first op went: the create and the move after it moved up, and the references to them,
  // its own and the next change's, follow them exactly.
  ASSERT_EQ(n1.tree_ops.size(), 2u);
  EXPECT_EQ(n1.tree_ops[1].old, (OpId{Hash{}, 0}));
  ASSERT_EQ(n2.tree_ops.size(), 1u);
  EXPECT_EQ(n2.tree_ops[0].old, (OpId{nh1, 1}));

  State after;
  ASSERT_TRUE(after.add_change(records[0]).has_value());
  ASSERT_TRUE(after.add_change(n1).has_value());
  ASSERT_TRUE(after.add_change(n2).has_value());
  const MaterializedState files = after.materialize();
  std::map<std::string, std::string> got;
  for (const auto& [path, f] : files.files) got.emplace(path, std::string(as_text(f.content.bytes)));
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"a.txt", "1\nz\n2\n3\n"}, {"c2.txt", ""}}));
}

// ---- split, squash and rebase on the random histories, through a repository

// A rendering's files as path -> text (a file of versions as its hashes), conflicts marked.
std::map<std::string, std::string> files_of(const MaterializedState& m) {
  std::map<std::string, std::string> out;
  for (const auto& [path, f] : m.files) {
    if (f.kind == NodeKind::Dir) continue;
    std::string text(as_text(f.content.bytes));
    for (const Hash& v : f.content.versions) text += v.to_hex() + ";";
    if (f.is_conflicted()) text += "<conflicted>";
    out.emplace(path, std::move(text));
  }
  return out;
}

std::set<NodeId> touched(const Change& c) {
  std::set<NodeId> out;
  for (const TreeOp& op : c.tree_ops) out.insert(op.node);
  for (const Edit& e : c.edits) out.insert(e.node);
  return out;
}

class ReshapeProperty : public ::vek::testing::StatesRepoFixture {
 protected:
  // The history stored, the bookmark on its last change and the working copy on it.
  Repo store_history(const History& h, const std::string& name) {
    Repo r = init_repo(name);
    for (std::size_t i = 0; i < h.changes.size(); ++i) {
      auto put = r.store.put_change(h.changes[i]);
      EXPECT_TRUE(put.has_value());
      EXPECT_EQ(*put, h.hashes[i]);
    }
    auto [op_id, op] = head(r);
    View v = op.view;
    v.bookmarks[r.config.bookmark] = put_state(r, {h.hashes.back()});
    auto wc = r.store.put_change(repo::new_working_copy_change(r.config, {h.hashes.back()}, ""));
    EXPECT_TRUE(wc.has_value());
    v.workspaces[r.workspace_id] = *wc;
    EXPECT_TRUE(r.record_op(op_id, "setup", v).has_value());
    return r;
  }
  // The current version of each ChangeId in the bookmark's and the working copy's history.
  std::map<ChangeId, Hash> versions(Repo& r) {
    auto heads = r.current_bookmark_state();
    EXPECT_TRUE(heads.has_value());
    auto state = repo::load_state(r, *heads, {.history_only = true});
    EXPECT_TRUE(state.has_value());
    std::map<ChangeId, Hash> out;
    for (const auto& [hash, meta] : state->changes) out.emplace(meta->change_id, hash);
    return out;
  }
  std::map<std::string, std::string> render(Repo& r, const std::vector<Hash>& heads) {
    auto state = repo::load_state(r, heads, {.history_only = false});
    EXPECT_TRUE(state.has_value()) << state.error().to_string();
    return files_of(state->materialize());
  }
  // The original history up to change `upto`, replayed.
  static std::map<std::string, std::string> replayed(const History& h, std::size_t upto) {
    State s;
    for (std::size_t i = 0; i <= upto; ++i) EXPECT_TRUE(s.add_change(h.changes[i]).has_value());
    return files_of(s.materialize());
  }
};

TEST_F(ReshapeProperty, SplitKeepsEveryDescendantsFiles) {
  std::size_t checked = 0, head_splits = 0;
  for (std::uint32_t seed = 1; seed <= 60; ++seed) {
    std::mt19937 rng(seed);
    const std::size_t n = 3 + seed % 5;
    History h = make_history(rng, n);
    // Head splits for a quarter of the seeds; else a change with descendants, split by the
    // files none of them touches (the others are refused).
    const std::size_t t = seed % 4 == 0 ? n - 1 : 1 + rng() % (n - 2);
    std::set<NodeId> later;
    for (std::size_t d = t + 1; d < n; ++d)
      for (const NodeId& x : touched(h.changes[d])) later.insert(x);
    std::set<NodeId> mine = touched(h.changes[t]), chosen;
    for (const NodeId& x : mine)
      if (!later.contains(x) && chosen.size() + 1 < mine.size()) chosen.insert(x);
    if (chosen.empty()) continue;
    std::vector<std::string> paths;
    for (const NodeId& x : chosen) paths.push_back(h.sim.names.at(x));
    SCOPED_TRACE("seed " + std::to_string(seed) + " target " + std::to_string(t));

    Repo r = store_history(h, "split" + std::to_string(seed));
    auto done = rewrite::split(r, h.hashes[t], paths);
    ASSERT_TRUE(done.has_value()) << done.error().to_string();
    if (t == n - 1) ++head_splits;
    const auto now = versions(r);
    for (std::size_t d = t; d < n; ++d) {
      const Hash v = now.at(h.changes[d].change_id);
      EXPECT_NE(v, h.hashes[d]);
      // The descendant with the first part: the original history's files exactly.
      EXPECT_EQ(render(r, {v, done->first}), replayed(h, d)) << "descendant " << d;
      ++checked;
    }
    // The first part alone: the parent's files with the split-off files as the change left them.
    auto first = render(r, {done->first});
    auto parent = replayed(h, t - 1), whole = replayed(h, t);
    for (const std::string& p : paths) parent[p] = whole.at(p);
    EXPECT_EQ(first, parent);
  }
  EXPECT_GT(checked, 25u);
  EXPECT_GE(head_splits, 4u);
}

TEST_F(ReshapeProperty, SquashKeepsEveryDescendantsFiles) {
  std::size_t checked = 0, refused = 0;
  for (std::uint32_t seed = 1; seed <= 30; ++seed) {
    std::mt19937 rng(seed);
    const std::size_t n = 4 + seed % 5;
    History h = make_history(rng, n);
    const std::size_t f = 2 + rng() % (n - 2);
    const std::size_t a = seed % 2 ? f - 1 : 1 + rng() % (f - 1);
    SCOPED_TRACE("seed " + std::to_string(seed) + " fold " + std::to_string(f) + " into " + std::to_string(a));
    Repo r = store_history(h, "squash" + std::to_string(seed));
    auto done = rewrite::squash(r, h.hashes[f], h.hashes[a]);
    if (!done) {
      // Only a change further down can lack what the folded one names.
      EXPECT_NE(a, f - 1) << done.error().to_string();
      EXPECT_TRUE(done.error().message().find("squash into a later change") != std::string::npos)
          << done.error().to_string();
      ++refused;
      continue;
    }
    const auto now = versions(r);
    EXPECT_FALSE(now.contains(h.changes[f].change_id)) << "the folded change left the history";
    EXPECT_EQ(now.at(h.changes[a].change_id), done->id);
    if (a == f - 1) {
      EXPECT_EQ(render(r, {done->id}), replayed(h, f));
    }
    for (std::size_t d = f + 1; d < n; ++d) {
      EXPECT_EQ(render(r, {now.at(h.changes[d].change_id)}), replayed(h, d)) << "descendant " << d;
      ++checked;
    }
  }
  EXPECT_GT(checked, 30u);
  EXPECT_LT(refused, 15u);
}

TEST_F(ReshapeProperty, RebaseKeepsEveryDescendantsFilesOnTheNewBase) {
  std::size_t checked = 0;
  for (std::uint32_t seed = 1; seed <= 30; ++seed) {
    std::mt19937 rng(seed);
    const std::size_t n = 3 + seed % 6;
    History h = make_history(rng, n);
    const std::size_t t = 1 + rng() % (n - 1);
    SCOPED_TRACE("seed " + std::to_string(seed) + " target " + std::to_string(t));
    Repo r = store_history(h, "rebase" + std::to_string(seed));
    // A change beside the target, on the same parent, adding a file of its own.
    Change side;
    side.change_id.bytes.fill(0xee);
    side.hlc = Hlc{5000, 0};
    side.message = "side";
    side.deps = {h.hashes[t - 1]};
    side.tree_ops = {TreeOp::create(node_of(0xd4), NodeKind::File, Mode{}, NodeId{}, "d.txt")};
    side.edits = {Edit::insert(node_of(0xd4), Vertex::start(), Vertex::end(),
                               Lines::from_bytes(as_bytes(std::string_view("side\n"))))};
    auto side_hash = r.store.put_change(side);
    ASSERT_TRUE(side_hash.has_value());

    auto done = rewrite::rebase(r, h.hashes[t], {*side_hash, h.hashes[t - 1]});
    ASSERT_TRUE(done.has_value()) << done.error().to_string();
    EXPECT_TRUE(done->notes.empty()) << done->notes.front();
    const auto now = versions(r);
    for (std::size_t d = t; d < n; ++d) {
      auto want = replayed(h, d);
      want["d.txt"] = "side\n";
      EXPECT_EQ(render(r, {now.at(h.changes[d].change_id)}), want) << "descendant " << d;
      ++checked;
    }
  }
  EXPECT_GT(checked, 50u);
}

}  // namespace
}  // namespace vek
