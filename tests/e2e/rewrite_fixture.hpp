#pragma once
// A repository fixture for the history-editing commands: the view, heads, changes and
// operation log read back through the library, and undo checked against an exact view.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/repo/repo.hpp"
#include "tests/e2e/repo_fixture.hpp"

namespace vek::e2e {

class RewriteCommands : public E2eRepoTest {
 protected:
  void SetUp() override {
    E2eRepoTest::SetUp();
    ::setenv("VEK_HOME", home.c_str(), 1);
  }

  Repo open() {
    auto r = Repo::open(wc, fs::posix());
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
  }
  View view() {
    auto v = open().current_view();
    EXPECT_TRUE(v.has_value());
    return *v;
  }
  std::vector<Hash> heads() {
    Repo r = open();
    auto h = r.current_bookmark_state();
    EXPECT_TRUE(h.has_value());
    return *h;
  }
  Change change(const Hash& h) {
    auto c = open().store.load_change(h);
    EXPECT_TRUE(c.has_value());
    return *c;
  }
  std::vector<std::string> op_commands() {
    auto ops = open().op_log();
    EXPECT_TRUE(ops.has_value());
    std::vector<std::string> out;
    for (const auto& [id, op] : *ops) out.push_back(op.command);
    return out;
  }
  // Commits the files as they are; the new change's hash (the head with that message).
  Hash commit(const std::string& msg) {
    auto r = vek({"commit", "-m", msg});
    EXPECT_EQ(r.code, 0) << r.err;
    for (const Hash& h : heads())
      if (change(h).message == msg) return h;
    ADD_FAILURE() << "no head " << msg;
    return Hash{};
  }
  // The ChangeIds of a change's dependencies.
  std::vector<ChangeId> dep_ids(const Change& c) {
    std::vector<ChangeId> out;
    for (const Hash& d : c.deps) out.push_back(change(d).change_id);
    std::sort(out.begin(), out.end());
    return out;
  }
  // The working copy snapshotted, so that the view recorded now is the one undo comes back to.
  View settled_view() {
    auto r = vek({"status"});
    EXPECT_EQ(r.code, 0) << r.err;
    return view();
  }
  void expect_clean() {
    auto r = vek({"status"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("nothing to commit, working copy clean"), std::string::npos) << r.out;
  }
  void expect_undo_to(const View& before) {
    auto r = vek({"undo"});
    EXPECT_EQ(r.code, 0) << r.err;
    const View after = view();
    EXPECT_EQ(after.bookmarks, before.bookmarks);
    EXPECT_EQ(after.workspaces, before.workspaces);
  }
  std::string head_text(const std::string& path) {
    auto r = vek({"cat", path});
    EXPECT_EQ(r.code, 0) << r.err;
    return r.out;
  }
};

}  // namespace vek::e2e
