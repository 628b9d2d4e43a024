/*
 * Base fixture for tests that build history by hand: it creates or opens repositories under a
 * temporary directory and stores changes and head sets straight into them. A test usually stores
 * changes, groups their hashes with put_state, then takes head() to record a new operation on top
 * of the current one.
 */
#pragma once
// A fresh repository per test, with the per-user directory pointed into the test directory.
#include <gtest/gtest.h>

#include "core/objects/state_object.hpp"
#include "core/repo/repo.hpp"
#include "tests/unit/repo_test_util.hpp"

namespace vek::testing {

class StatesRepoFixture : public ::testing::Test {
 protected:
  TempDir dir;
  // Declared after `dir`, whose path its initialiser uses; members are built in declaration order.
  EnvVar home{"VEK_HOME", (dir.path() / "user").c_str()};

  Repo init_repo(const std::string& name = "wc") {
    auto r = repo::init(dir / name);
    if (!r) ADD_FAILURE() << r.error().to_string();
    return std::move(*r);
  }
  Repo open_repo(const std::string& name = "wc") {
    auto r = Repo::open(dir / name, fs::posix());
    if (!r) ADD_FAILURE() << r.error().to_string();
    return std::move(*r);
  }

  // A stored normal change with the given dependencies.
  static Hash put_change(Repo& r, std::vector<Hash> deps, const std::string& msg) {
    Change c = repo::new_working_copy_change(r.config, std::move(deps), msg);
    c.kind = ChangeKind::Normal;
    auto h = r.store.put(ObjectKind::Change, c.encode());
    EXPECT_TRUE(h.has_value());
    return *h;
  }
  static Hash put_state(Repo& r, std::vector<Hash> heads) {
    // Sorted so that the same heads in any order are stored as one list.
    std::sort(heads.begin(), heads.end());
    auto h = r.store.put_state(heads);
    EXPECT_TRUE(h.has_value());
    return *h;
  }
  static std::pair<Hash, Op> head(Repo& r) {
    auto cur = r.current_op();
    EXPECT_TRUE(cur.has_value()) << cur.error().to_string();
    return std::move(*cur);
  }
};

}  // namespace vek::testing
