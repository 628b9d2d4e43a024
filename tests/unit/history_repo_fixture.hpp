#pragma once
// A repository with a working copy whose history the tests lay down change by change: stored
// changes with chosen clocks, then a view naming the bookmark's heads and the working copy.
#include <gtest/gtest.h>

#include "core/objects/state_object.hpp"
#include "core/repo/repo.hpp"
#include "tests/unit/repo_test_util.hpp"

namespace vek::testing {

class HistoryRepoTest : public ::testing::Test {
 protected:
  TempDir dir;
  EnvVar home{"VEK_HOME", (dir.path() / "user").c_str()};
  std::optional<Repo> repo_;
  std::uint64_t clock_ = 1'700'000'000'000;

  void SetUp() override {
    auto r = repo::init(dir / "wc");
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    repo_.emplace(std::move(*r));
  }
  Repo& repo() { return *repo_; }

  // A stored change; each one gets a later clock than the one before unless `wall` is given.
  Hash put(std::vector<Hash> deps, std::vector<TreeOp> ops, std::vector<Edit> edits, std::string msg,
           ChangeKind kind = ChangeKind::Normal, std::optional<std::uint64_t> wall = {},
           std::optional<ChangeId> id = {}) {
    Change c;
    hash::sort_unique_in_place(deps);
    c.deps = std::move(deps);
    c.change_id = id ? *id : ChangeId::random();
    // Ids the tests do not choose all begin "ee", so that the prefixes the tests type stay unique.
    if (!id) c.change_id.bytes[0] = 0xee;
    c.hlc = Hlc{wall ? *wall : (clock_ += 1000), 0};
    c.message = std::move(msg);
    c.tree_ops = std::move(ops);
    c.edits = std::move(edits);
    c.kind = kind;
    auto h = repo().store.put_change(c);
    EXPECT_TRUE(h.has_value()) << h.error().to_string();
    return *h;
  }

  Hash put_state(std::vector<Hash> heads) {
    hash::sort_unique_in_place(heads);
    auto h = repo().store.put_state(heads);
    EXPECT_TRUE(h.has_value());
    return *h;
  }

  // Records an operation whose view names the current bookmark's heads and a fresh, empty
  // working-copy change on `base` (the bookmark's heads when not given); returns that change.
  Hash set_heads(std::vector<Hash> heads, std::optional<std::vector<Hash>> base = {},
                 std::vector<TreeOp> wc_ops = {}, std::vector<Edit> wc_edits = {}, std::string wc_msg = "") {
    auto cur = repo().current_op();
    EXPECT_TRUE(cur.has_value());
    View v = cur->second.view;
    v.bookmarks[repo().config.bookmark] = put_state(heads);
    Hash wc = put(base ? *base : heads, std::move(wc_ops), std::move(wc_edits), std::move(wc_msg),
                  ChangeKind::WorkingCopy);
    v.workspaces[repo().workspace_id] = wc;
    auto rec = repo().record_op(cur->first, "test", std::move(v));
    EXPECT_TRUE(rec.has_value()) << rec.error().to_string();
    return wc;
  }

  void set_view(const std::function<void(View&)>& edit) {
    auto cur = repo().current_op();
    ASSERT_TRUE(cur.has_value());
    View v = cur->second.view;
    edit(v);
    auto rec = repo().record_op(cur->first, "test", std::move(v));
    ASSERT_TRUE(rec.has_value()) << rec.error().to_string();
  }

  std::string err(const Result<Hash>& r) { return r ? std::string("ok") : r.error().to_string(); }
};

inline Lines lines_of(std::string_view s) { return Lines::from_bytes(as_bytes(s)); }

inline NodeId node_n(std::uint8_t n) {
  NodeId id;
  id.bytes[0] = 0xf0;
  id.bytes[15] = n;
  return id;
}

inline TreeOp create_file(NodeId node, std::string name, NodeId parent = {}) {
  return TreeOp::create(node, NodeKind::File, Mode{}, parent, std::move(name));
}

}  // namespace vek::testing
