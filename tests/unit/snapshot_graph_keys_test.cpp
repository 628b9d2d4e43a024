// Graph keys by path for the snapshot and the commit.
#include <gtest/gtest.h>

#include "core/ops/snapshot/graph_keys.hpp"
#include "tests/unit/history_fixture.hpp"

namespace vek {
namespace {

using namespace vek::testing;
const NodeId kRootNode{};

ScannedEntry scanned(NodeKind kind, bool clean = false) {
  ScannedEntry e;
  e.content = std::make_shared<const Bytes>();
  e.kind = kind;
  e.clean = clean;
  return e;
}

// A base with text files (one executable, two names differing in case), an opaque file, a
// symlink and a directory, applied to a full and to a history-only state.
struct KeysBase {
  RepoFixture fx;
  State full = State::new_full();
  State history = State::new_history_only();
  KeysBase() {
    Mode exec{true, false}, opaque{false, true};
    fx.apply_both(mk_change({},
                            {mk_file(node(1), kRootNode, "a.txt"), mk_file(node(2), kRootNode, "tool", exec),
                             mk_file(node(3), kRootNode, "bin", opaque),
                             TreeOp::create(node(4), NodeKind::Symlink, {}, kRootNode, "ln"),
                             mk_dir(node(5), kRootNode, "d"), mk_file(node(6), node(5), "x.crlf"),
                             mk_file(node(7), kRootNode, "A.TXT"), mk_file(node(8), kRootNode, "y.both"),
                             mk_file(node(9), kRootNode, "z.lf")},
                            {insert_at_start(node(1), "a\n"), insert_at_start(node(2), "#!/bin/sh\n"),
                             insert_at_start(node(6), "x\n"), insert_at_start(node(7), "A\n")}),
                  full, history);
  }
  std::string key(std::uint8_t n) const { return history.graph_key(node(n))->to_hex(); }
};

TEST(SnapshotGraphKeys, ScannedKeysOnlyForReadPlainTextFilesOfTheBase) {
  KeysBase b;
  ScanMap scan;
  scan["a.txt"] = scanned(NodeKind::File);
  scan["tool"] = scanned(NodeKind::File);
  scan["A.TXT"] = scanned(NodeKind::File, /*clean=*/true);  // taken as unchanged: keeps its key
  scan["bin"] = scanned(NodeKind::File);                      // opaque in the base
  scan["ln"] = scanned(NodeKind::File);                       // a symlink in the base
  scan["d"] = scanned(NodeKind::File);                        // a directory in the base
  scan["d/x.crlf"] = scanned(NodeKind::Symlink);              // a text file in the base, a link now
  scan["new.txt"] = scanned(NodeKind::File);                  // not in the base

  auto entries = b.history.tree_entries().second;
  auto keys = snapshot::scanned_graph_keys(scan, *entries, b.history);
  snapshot::GraphKeyMap want{{"a.txt", b.key(1)}, {"tool", b.key(2)}};
  EXPECT_EQ(keys, want);
  EXPECT_EQ(keys.at("a.txt").size(), 64u);
  EXPECT_EQ(keys.at("a.txt").find_first_not_of("0123456789abcdef"), std::string::npos);

  // A full state, or a graph already loaded, gives no key.
  auto full_entries = b.full.tree_entries().second;
  EXPECT_TRUE(snapshot::scanned_graph_keys(scan, *full_entries, b.full).empty());
  b.history.graphs[node(1)] = std::make_shared<FileGraph>();
  keys = snapshot::scanned_graph_keys(scan, *entries, b.history);
  EXPECT_EQ(keys, (snapshot::GraphKeyMap{{"tool", b.key(2)}}));
}

TEST(SnapshotGraphKeys, CommitKeysSkipPathsWithAnEndOfLine) {
  KeysBase b;
  AttributeRules rules;
  AttributeRules::parse(rules, "", "*.crlf eol=crlf\n*.lf eol=lf\n*.both eol=crlf\n*.both -eol\n*.txt text\n");
  auto entries = b.history.tree_entries().second;
  auto keys = snapshot::graph_keys(*entries, rules, b.history);
  // bin (opaque), ln (link) and d (directory) never get one; d/x.crlf and z.lf have an eol;
  // y.both's eol is cancelled by the later rule; a.txt and A.TXT are different paths.
  snapshot::GraphKeyMap want{{"a.txt", b.key(1)}, {"A.TXT", b.key(7)}, {"tool", b.key(2)}, {"y.both", b.key(8)}};
  EXPECT_EQ(keys, want);
  EXPECT_NE(keys.at("a.txt"), keys.at("A.TXT"));

  EXPECT_TRUE(snapshot::graph_keys(*b.full.tree_entries().second, rules, b.full).empty());
  EXPECT_TRUE(snapshot::graph_keys(TreeEntries{}, rules, b.history).empty());
}

}  // namespace
}  // namespace vek
