/*
 * Lets a test build up a base state with apply, describe a working copy as a ScanMap of handmade
 * entries, and pass both to build. The scan is never read from disk, though a real repository is
 * set up in a temporary directory because the builder takes one.
 */
#pragma once
// A repository for the change builder's tests, a base state made of test changes, and scanned
// entries made by hand.
#include <gtest/gtest.h>

#include "core/repo/repo.hpp"
#include "core/ops/snapshot/builder.hpp"
#include "tests/unit/repo_test_util.hpp"
#include "tests/unit/state_fixture.hpp"

namespace vek::testing {

inline ScannedEntry scanned_file(std::string_view content, bool exec = false) {
  ScannedEntry e;
  e.kind = NodeKind::File;
  e.executable = exec;
  e.content = std::make_shared<const Bytes>(to_bytes(content));
  return e;
}
inline ScannedEntry scanned_link(std::string_view target) {
  ScannedEntry e = scanned_file(target);
  e.kind = NodeKind::Symlink;
  return e;
}
// The empty content is a placeholder: the clean flag says the file matches the base, not that it
// was emptied.
inline ScannedEntry scanned_clean(bool exec = false) {
  ScannedEntry e = scanned_file("", exec);
  e.clean = true;
  return e;
}

// Member order matters: home points into dir, so dir must be constructed before it and destroyed
// after it.
class SnapshotBuilderTest : public ::testing::Test {
 protected:
  TempDir dir;
  EnvVar home{"VEK_HOME", (dir.path() / "user").c_str()};
  std::optional<Repo> repo_;
  State base = State::new_full();
  std::uint8_t next_change = 1;

  void SetUp() override {
    auto r = repo::init(dir / "wc");
    ASSERT_TRUE(r) << r.error().to_string();
    repo_.emplace(std::move(*r));
  }
  Repo& repo() { return *repo_; }

  // Applies a test change to the base under the next chosen hash; returns that hash.
  Hash apply(std::vector<TreeOp> ops, std::vector<Edit> edits = {}, std::vector<Hash> deps = {}) {
    Hash h = change(next_change++);
    base.apply_change(h, mk_change(std::move(deps), std::move(ops), std::move(edits)));
    return h;
  }

  snapshot::BuildOutput build(const ScanMap& scan, const snapshot::CreatedByPath& created = {}) {
    auto rendered = base.materialize();
    auto out = snapshot::build_change_plain(repo(), base, rendered, created, scan);
    EXPECT_TRUE(out) << out.error().to_string();
    // ASSERT can't be used in a function that returns a value, so a failed build is recorded and
    // an empty output returned.
    return out ? std::move(*out) : snapshot::BuildOutput{};
  }
};

inline std::vector<PathChange> changes_of(std::initializer_list<std::pair<std::string, PathChangeKind>> list) {
  std::vector<PathChange> out;
  for (const auto& [p, k] : list) out.push_back({p, k});
  return out;
}

}  // namespace vek::testing
