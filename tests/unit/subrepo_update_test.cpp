// Bringing nested repositories to their pins, alone and as part of a checkout.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/ops/checkout/check_out.hpp"
#include "core/ops/commit/commit.hpp"
#include "core/repo/repo.hpp"
#include "core/ops/snapshot/snapshot.hpp"
#include "core/ops/subrepo/subrepo.hpp"
#include "core/process/process.hpp"
#include "tests/unit/repo_test_util.hpp"

namespace vek {
namespace {

namespace stdfs = std::filesystem;
using testing::read;
using testing::TempDir;
using testing::write;
using Kind = SubrepoStatus::Kind;

// Updated and Unchanged give no text, so nothing is reported for them. The other texts begin with
// the path, and the count of kept changes picks the wording: 1 gives "change", 2 gives "changes".
TEST(SubrepoStatusMessage, Texts) {
  struct Case {
    SubrepoStatus status;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {SubrepoStatus::of(Kind::Updated), std::nullopt},
      {SubrepoStatus::of(Kind::Unchanged), std::nullopt},
      {SubrepoStatus::of(Kind::NotPresent), "libs/net: nested repository not present; run vek submodule update --init"},
      {SubrepoStatus::of(Kind::Dirty), "libs/net: nested repository has uncommitted changes; left as is"},
      {SubrepoStatus::bookmark_kept("dev", 1),
       "libs/net: checked out at the pin; its bookmark dev keeps 1 newer change "
       "(vek bookmark switch dev there to return to them)"},
      {SubrepoStatus::bookmark_kept("dev", 2),
       "libs/net: checked out at the pin; its bookmark dev keeps 2 newer changes "
       "(vek bookmark switch dev there to return to them)"},
      {SubrepoStatus::failed("no .vekmodules entry to clone from"), "libs/net: no .vekmodules entry to clone from"},
  };
  for (const Case& c : cases) EXPECT_EQ(subrepo::status_message(c.status, "libs/net"), c.text);
}

// A failed commit is recorded as a test failure and yields a zero hash. ASSERT cannot be used here
// because it returns without a value, which only a void function allows.
Hash commit_all(Repo& r, std::string_view message) {
  auto h = commit::commit(r, message, {}, CommitSelection::whole());
  EXPECT_TRUE(h.has_value()) << h.error().to_string();
  return h ? h->id : Hash{};
}

// A nested repository of this system: its bookmark is moved to the pin only when that loses
// none of its changes.
TEST(SubrepoUpdate, VekSubrepoKeepsABookmarkWithNewerChanges) {
  TempDir dir;
  auto outer = repo::init(dir / "w");
  ASSERT_TRUE(outer.has_value()) << outer.error().to_string();
  auto nested = repo::init(dir / "w/sub");
  ASSERT_TRUE(nested.has_value()) << nested.error().to_string();
  write(dir / "w/sub/a.txt", "a\n");
  Hash first = commit_all(*nested, "a");
  write(dir / "w/sub/b.txt", "b\n");
  commit_all(*nested, "b");
  // Independent changes: the working copy stands on both.
  auto wc = nested->working_copy_change();
  ASSERT_TRUE(wc.has_value());
  const std::vector<Hash> both = wc->second.deps;
  ASSERT_EQ(both.size(), 2u);
  auto id = nested->id();
  ASSERT_TRUE(id.has_value());
  const std::string bookmark = nested->config.bookmark;

  // The bookmark holds both changes and the pin only the first, so moving the bookmark there would
  // lose one. The files go back to the pin, which removes b.txt, and the bookmark stays where it
  // was with 1 newer change.
  auto back = checkout::update_subrepos(*outer, "sub", VekPin{*id, {first}, bookmark}, false);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, SubrepoStatus::bookmark_kept(bookmark, 1));
  EXPECT_FALSE(stdfs::exists(dir / "w/sub/b.txt"));

  // The pin now covers all the bookmark has, so nothing can be lost and the plain Updated is
  // returned. Asking for the same pin again has nothing to do and gives Unchanged.
  auto forth = checkout::update_subrepos(*outer, "sub", VekPin{*id, both, bookmark}, false);
  ASSERT_TRUE(forth.has_value()) << forth.error().to_string();
  EXPECT_EQ(*forth, SubrepoStatus::of(Kind::Updated));
  EXPECT_EQ(read(dir / "w/sub/b.txt"), "b\n");
  auto again = checkout::update_subrepos(*outer, "sub", VekPin{*id, both, bookmark}, false);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, SubrepoStatus::of(Kind::Unchanged));
}

// A working copy whose state pins a Git subrepo at "sub": `one` pins its first commit,
// `two` its second, which is where it stands.
class GitSubrepoCheckout : public ::testing::Test {
 protected:
  // The order matters: each outer commit pins the commit the nested repository stands on at that
  // moment, so git_commit has to come before commit_all. The declaration is written before the
  // first outer commit, so both states contain it and differ only in the pin.
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running.
    if (!process::find_program("git")) GTEST_SKIP() << "git is not installed";
    auto r = repo::init(dir_ / "w");
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    repo_.emplace(std::move(*r));
    stdfs::create_directories(sub());
    git({"init", "-q"});
    write(sub() / "f.txt", "1\n");
    first_ = git_commit("one");
    // The fixture makes nothing at this URL. The tests that clone write a declaration of their own
    // first.
    write(dir_ / "w/.vekmodules", "[sub]\nurl = ../elsewhere\nkind = git\n");
    one_ = commit_all(*repo_, "one");
    write(sub() / "f.txt", "2\n");
    second_ = git_commit("two");
    two_ = commit_all(*repo_, "two");
  }

  stdfs::path sub() const { return dir_ / "w/sub"; }
  std::string git(std::vector<std::string> args) {
    auto out = subrepo::run_git(sub(), args);
    EXPECT_TRUE(out.has_value()) << out.error().to_string();
    return out.value_or("");
  }
  // Commits everything in the nested repository and returns the new commit's id. Identity and
  // signing are set on the command line, so the user's own git configuration cannot make the
  // commit fail.
  std::string git_commit(const std::string& message) {
    git({"add", "-A"});
    git({"-c", "user.name=t", "-c", "user.email=t@e", "-c", "commit.gpgsign=false", "commit", "-q", "-m", message});
    return git({"rev-parse", "HEAD"});
  }
  // On failure the test is marked as failed and an empty outcome is returned, so the caller can go
  // on without touching a missing value.
  CheckoutOutcome check_out(const Hash& head, bool discard) {
    auto out = checkout::check_out(*repo_, {head}, discard, "vek checkout");
    EXPECT_TRUE(out.has_value()) << out.error().to_string();
    return out.value_or(CheckoutOutcome{});
  }

  // Declared before repo_, so it is destroyed after it: the directory outlives the repository
  // object working in it.
  TempDir dir_;
  std::optional<Repo> repo_;
  std::string first_, second_;
  Hash one_{}, two_{};
};

TEST_F(GitSubrepoCheckout, MovesTheNestedRepositoryToThePin) {
  CheckoutOutcome out = check_out(one_, false);
  EXPECT_EQ(git({"rev-parse", "HEAD"}), first_);
  EXPECT_EQ(read(sub() / "f.txt"), "1\n");
  // The file f.txt belongs to the nested repository. For the outer checkout only the pin differs,
  // and that counts as the one entry written.
  EXPECT_EQ(out.written, 1u);
  EXPECT_TRUE(out.notices.empty());
  // The working copy now matches the state it shows, pin included.
  auto snap = snapshot::snapshot(*repo_, "vek status", true);
  ASSERT_TRUE(snap.has_value()) << snap.error().to_string();
  EXPECT_TRUE(snap->change.tree_ops.empty() && snap->change.edits.empty());

  out = check_out(two_, false);
  EXPECT_EQ(git({"rev-parse", "HEAD"}), second_);
  EXPECT_EQ(out.written, 1u);
}

TEST_F(GitSubrepoCheckout, DirtyOrMissingNestedRepositoryIsLeftAlone) {
  // An uncommitted edit in the nested repository is enough: the checkout then neither moves its
  // HEAD nor touches the file, and counts nothing as written.
  write(sub() / "f.txt", "mine\n");
  CheckoutOutcome out = check_out(one_, false);
  EXPECT_EQ(out.notices, std::vector<std::string>{"sub: nested repository has uncommitted changes; left as is"});
  EXPECT_EQ(out.written, 0u);
  EXPECT_EQ(git({"rev-parse", "HEAD"}), second_);
  EXPECT_EQ(read(sub() / "f.txt"), "mine\n");

  stdfs::rename(sub(), dir_ / "aside");
  // Even with discard set, a checkout does not clone a missing nested repository. It reports it
  // and goes on.
  out = check_out(two_, true);
  EXPECT_EQ(out.notices, std::vector<std::string>{"sub: nested repository not present; run vek submodule update --init"});
  EXPECT_EQ(out.written, 0u);
}

TEST_F(GitSubrepoCheckout, CloningAMissingOneNeedsItsDeclaration) {
  // Moving the directory aside does two things: the nested repository is now missing, and there is
  // a real one to clone from.
  stdfs::rename(sub(), dir_ / "aside");
  auto undeclared = checkout::update_subrepos(*repo_, "other", GitPin{first_, "HEAD"}, true);
  ASSERT_TRUE(undeclared.has_value()) << undeclared.error().to_string();
  EXPECT_EQ(*undeclared, SubrepoStatus::failed("no .vekmodules entry to clone from"));
  write(dir_ / "w/.vekmodules", "[sub]\nurl = " + (dir_ / "aside").string() + "\nkind = git\n");
  // A declared URL is not the user's own: git clones a local path for it only where the user's
  // configuration allows local clones, as it does for its own submodules.
  write(dir_ / "home/.gitconfig", "[protocol \"file\"]\n\tallow = always\n");
  testing::EnvVar home("HOME", (dir_ / "home").c_str());
  // If this variable were set, git would read the file it names in place of the .gitconfig under
  // HOME, and the local clone would not be allowed.
  testing::EnvVar global("GIT_CONFIG_GLOBAL", nullptr);
  auto cloned = checkout::update_subrepos(*repo_, "sub", GitPin{first_, "HEAD"}, true);
  ASSERT_TRUE(cloned.has_value()) << cloned.error().to_string();
  EXPECT_EQ(*cloned, SubrepoStatus::of(Kind::Updated));
  // A fresh clone stands on the HEAD of its source, which is second_. Finding first_ here shows
  // that the pin was checked out after cloning.
  EXPECT_EQ(git({"rev-parse", "HEAD"}), first_);
}

// A link at the subrepo's place, to an empty directory elsewhere: the clone must not follow it.
TEST_F(GitSubrepoCheckout, CloneNeverGoesThroughALink) {
  stdfs::rename(sub(), dir_ / "aside");
  write(dir_ / "w/.vekmodules", "[sub]\nurl = " + (dir_ / "aside").string() + "\nkind = git\n");
  write(dir_ / "home/.gitconfig", "[protocol \"file\"]\n\tallow = always\n");
  testing::EnvVar home("HOME", (dir_ / "home").c_str());
  testing::EnvVar global("GIT_CONFIG_GLOBAL", nullptr);
  // Left empty because git clone accepts an existing empty directory as its target, so the clone
  // would not fail of its own accord.
  stdfs::create_directories(dir_ / "outside");
  stdfs::create_directory_symlink(dir_ / "outside", sub());
  // The refusal comes back as a Failed status in a successful result, so the outer check is that
  // the call itself has a value.
  auto cloned = checkout::update_subrepos(*repo_, "sub", GitPin{first_, "HEAD"}, true);
  ASSERT_TRUE(cloned.has_value()) << cloned.error().to_string();
  EXPECT_EQ(*cloned, SubrepoStatus::failed("refusing to write through symlink " + sub().string()));
  EXPECT_TRUE(stdfs::is_empty(dir_ / "outside"));
}

// On a git command line a commit name that begins with dashes would be read as an option. It is
// refused by its form, and HEAD stays at second_.
TEST_F(GitSubrepoCheckout, PinnedCommitMustBeAPlainId) {
  auto st = checkout::update_subrepos(*repo_, "sub", GitPin{"--orphan=x", "HEAD"}, false);
  ASSERT_TRUE(st.has_value()) << st.error().to_string();
  EXPECT_EQ(*st, SubrepoStatus::failed("the pinned commit --orphan=x is not a commit id"));
  EXPECT_EQ(git({"rev-parse", "HEAD"}), second_);
  // From the root w, "../w" leads back to w itself, but a path that climbs out is refused as
  // written. Unlike the cases above, this is an error of the call and not a status.
  EXPECT_FALSE(checkout::update_subrepos(*repo_, "../w", GitPin{first_, "HEAD"}, false).has_value());
}

}  // namespace
}  // namespace vek
