// Repair against a remote: what the check found lacking comes back, a stretch of lost history a
// level at a time, and nothing the remote adds on its own is stored.
#include <gtest/gtest.h>

#include <memory>

#include "core/ops/check/repair.hpp"
#include "core/ops/sync/local_transport.hpp"
#include "core/ops/sync/remote.hpp"
#include "tests/unit/repo_states_fixture.hpp"

namespace vek::testing {
namespace {

// A remote of the same history that sends, beside every answer, a change and a chunk nobody
// asked for, and names a state in its references that nobody asked for either.
class PaddingRemote final : public sync::Transport {
 public:
  PaddingRemote(Repo mirror, Hash stray_change, Bytes stray_chunk)
      : inner_(std::move(mirror), std::nullopt), stray_change_(stray_change), stray_chunk_(std::move(stray_chunk)) {}

  Result<RepoId> capabilities() override { return inner_.capabilities(); }
  Result<RefsReply> refs() override {
    auto r = inner_.refs();
    if (r && !r->refs.empty()) {
      RemoteRef extra = r->refs.front();
      extra.name = "padding";
      extra.heads = {stray_change_};
      extra.state = hash::object_id(ObjectKind::State, StateObject::encode(extra.heads));
      r->refs.push_back(std::move(extra));
    }
    return r;
  }
  Result<std::vector<Hash>> negotiate(const std::vector<Hash>& have, const std::vector<Hash>& want) override {
    return inner_.negotiate(have, want);
  }
  Result<Bundle> fetch(const std::vector<Hash>& changes, std::optional<std::uint64_t> max_blob) override {
    auto b = inner_.fetch(changes, max_blob);
    if (!b) return b;
    auto stray = inner_.repo().store.read_object(stray_change_);
    if (stray) b->stored_changes.push_back(StoredChange{stray->body, {}});
    b->objects.push_back(BundleObject{ObjectKind::Chunk, stray_chunk_});
    return b;
  }
  Result<std::vector<BundleObject>> objects(const std::vector<Hash>& hashes) override {
    auto o = inner_.objects(hashes);
    if (o) o->push_back(BundleObject{ObjectKind::Chunk, stray_chunk_});
    return o;
  }
  Result<Bundle> checkpoint(const std::vector<Hash>& heads) override { return inner_.checkpoint(heads); }
  Result<std::vector<Hash>> shallow(const std::vector<Hash>& heads, std::uint32_t depth) override {
    return inner_.shallow(heads, depth);
  }
  Result<std::vector<PushResult>> push(Bundle, std::vector<RefUpdate>, std::optional<SignedPolicy>,
                                       std::vector<TagRef>) override {
    return std::vector<PushResult>{};
  }

 private:
  sync::LocalTransport inner_;
  Hash stray_change_;
  Bytes stray_chunk_;
};

class Repair : public StatesRepoFixture {
 protected:
  void TearDown() override { sync::set_http_opener(nullptr); }
};

// Two changes of a chain lost here: the check can name only the upper one (the lower is named by
// it alone), so the repair takes the lower one as the upper one's dependency once it arrives.
// The remote's additions (a change, a chunk, a state) are passed over.
TEST_F(Repair, LostHistoryComesBackAndNothingUnaskedIsKept) {
  Repo r = init_repo();
  const Hash base = put_change(r, {}, "base");
  const Hash lower = put_change(r, {base}, "lower");
  const Hash upper = put_change(r, {lower}, "upper");
  const Hash top = put_change(r, {upper}, "top");
  ASSERT_TRUE(r.set_bookmark("main", {top}));
  std::filesystem::copy(dir / "wc", dir / "mirror", std::filesystem::copy_options::recursive);
  Repo mirror = open_repo("mirror");
  const Hash stray = put_change(mirror, {top}, "only the remote has this");
  const Bytes stray_chunk = to_bytes("a chunk nobody asked for");
  const Hash padding_state = hash::object_id(ObjectKind::State, StateObject::encode(std::vector<Hash>{stray}));

  for (const Hash& lost : {lower, upper}) std::filesystem::remove(r.store.loose_path(lost));
  r = open_repo();
  auto before = check::fsck(r);
  ASSERT_TRUE(before) << before.error().to_string();
  EXPECT_EQ(before->lacking_changes, std::vector<Hash>{upper});
  EXPECT_GT(before->error_count(), 0u);

  // No remote: nothing fetched, the findings stand.
  auto alone = check::repair(r, std::nullopt);
  ASSERT_TRUE(alone) << alone.error().to_string();
  EXPECT_FALSE(alone->remote);
  EXPECT_EQ(alone->fetched, 0u);
  EXPECT_EQ(alone->report.lacking_changes, std::vector<Hash>{upper});

  r.config.remote_urls["origin"] = "https://mirror.example/wc";
  sync::set_http_opener([&](std::string_view, const sync::ConnectionSettings&) -> Result<std::unique_ptr<sync::Transport>> {
    return std::unique_ptr<sync::Transport>(std::make_unique<PaddingRemote>(std::move(mirror), stray, stray_chunk));
  });
  const auto remote = check::repair_remote(r, std::nullopt);
  ASSERT_EQ(remote, std::optional<std::string>("origin"));
  auto repaired = check::repair(r, remote);
  ASSERT_TRUE(repaired) << repaired.error().to_string();
  EXPECT_EQ(repaired->remote, std::optional<std::string>("origin"));
  EXPECT_EQ(repaired->fetched, 2u);
  EXPECT_EQ(repaired->report.error_count(), 0u);
  EXPECT_TRUE(repaired->report.lacking_changes.empty());
  EXPECT_TRUE(r.store.read_object(lower));
  EXPECT_TRUE(r.store.read_object(upper));
  EXPECT_FALSE(r.store.contains(stray));
  EXPECT_FALSE(r.store.contains(hash::object_id(ObjectKind::Chunk, stray_chunk)));
  EXPECT_FALSE(r.store.contains(padding_state));
}

// The remote to repair from: the one named, else origin, else the only one.
TEST_F(Repair, RemoteChosenWhenNoneIsNamed) {
  Repo r = init_repo();
  EXPECT_EQ(check::repair_remote(r, std::nullopt), std::nullopt);
  r.config.remote_urls["backup"] = "https://b.example/x";
  EXPECT_EQ(check::repair_remote(r, std::nullopt), std::optional<std::string>("backup"));
  r.config.remote_urls["mirror"] = "https://m.example/x";
  EXPECT_EQ(check::repair_remote(r, std::nullopt), std::nullopt);
  r.config.remote_urls["origin"] = "https://o.example/x";
  EXPECT_EQ(check::repair_remote(r, std::nullopt), std::optional<std::string>("origin"));
  EXPECT_EQ(check::repair_remote(r, std::string("mirror")), std::optional<std::string>("mirror"));
}

}  // namespace
}  // namespace vek::testing
