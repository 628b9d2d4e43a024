// Switching bookmarks, carrying uncommitted edits onto another state, and merging bookmarks,
// on a repository whose history is made through its working copy.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "core/ops/checkout/check_out.hpp"
#include "core/ops/commit/commit.hpp"
#include "core/repo/repo.hpp"
#include "core/ops/snapshot/snapshot.hpp"
#include "core/ops/switch/switch.hpp"
#include "core/state/materialize.hpp"
#include "core/state/state.hpp"
#include "tests/unit/history_repo_fixture.hpp"

namespace vek {
namespace {

namespace stdfs = std::filesystem;

// Wraps the base fixture's repo() and dir in helpers that take paths relative to the working copy.
// Helpers that return void stop at a failed ASSERT without ending the calling test, while those
// that return a value use EXPECT and hand back an empty value.
class SwitchRepoTest : public testing::HistoryRepoTest {
 protected:
  stdfs::path wc() { return dir / "wc"; }
  void put(const std::string& rel, const std::string& text) { testing::write(wc() / rel, text); }
  std::string read(const std::string& rel) { return testing::read(wc() / rel); }
  // Looks at the path itself and does not follow a link, so a link whose target is missing still
  // counts as existing.
  bool exists(const std::string& rel) { return stdfs::exists(stdfs::symlink_status(wc() / rel)); }
  void remove(const std::string& rel) { stdfs::remove(wc() / rel); }

  // Commits the whole working copy and returns the new change's id, or a value-initialised hash
  // after recording the failure.
  Hash commit(std::string_view message) {
    auto h = commit::commit(repo(), message, {}, CommitSelection::whole());
    EXPECT_TRUE(h.has_value()) << h.error().to_string();
    return h ? h->id : Hash{};
  }
  // With no start given, the bookmark gets the heads that are current at the time of the call.
  // two_lines() relies on this to leave feature at base_.
  void create(const std::string& name) {
    auto made = repo().create_bookmark(name, std::nullopt);
    ASSERT_TRUE(made.has_value()) << made.error().to_string();
  }
  // Passes false for the discard flag, so the helper fails if the working copy still has
  // uncommitted edits. Commit before calling it.
  void switch_to(const std::string& name) {
    auto done = switching::switch_bookmark(repo(), name, false);
    ASSERT_TRUE(done.has_value()) << done.error().to_string();
  }
  Hash op_head() {
    auto cur = repo().current_op();
    EXPECT_TRUE(cur.has_value());
    return cur ? cur->first : Hash{};
  }
  // The descriptions of the newest `n` operations, oldest first.
  std::vector<std::string> newest_ops(std::size_t n) {
    // The log lists the newest operation first, and inserting at the front turns that round: a log
    // of C, B, A gives B, C for n = 2. A log shorter than n yields what it has.
    auto log = repo().op_log();
    EXPECT_TRUE(log.has_value());
    std::vector<std::string> out;
    for (std::size_t i = 0; log && i < n && i < log->size(); ++i) out.insert(out.begin(), (*log)[i].second.command);
    return out;
  }
  // Reads the heads from the view of the current operation, so the result is what was recorded and
  // not what a call under test reported.
  std::vector<Hash> heads_of(const std::string& bookmark) {
    auto cur = repo().current_op();
    EXPECT_TRUE(cur.has_value());
    auto h = repo().read_bookmark_state(cur->second.view.bookmarks, bookmark);
    EXPECT_TRUE(h.has_value());
    return h ? *h : std::vector<Hash>{};
  }
  // Finds the edits by taking a snapshot, which records an operation when there is something new
  // to record. Mind this when newest_ops() or op_head() is called afterwards.
  std::vector<PathChange> pending() {
    auto s = snapshot::snapshot_plain(repo(), "vek status");
    EXPECT_TRUE(s.has_value()) << s.error().to_string();
    return s ? s->path_changes : std::vector<PathChange>{};
  }
  // "(none)" stands for a missing file, the state of a workspace that has not switched yet. Its
  // config.bookmark then still says main.
  std::string bookmark_file() {
    std::error_code ec;
    if (!stdfs::exists(repo().workspace_bookmark_path(), ec)) return "(none)";
    return testing::read(repo().workspace_bookmark_path());
  }

  // main: a.txt "main", m.txt; feature (at the common base): a.txt "base". Both hold b.txt.
  Hash base_, main_;
  // The order matters: feature is created between the two commits, and a commit moves the current
  // bookmark alone, so feature stays at base_ while main goes on to main_. It ends on main with a
  // clean working copy.
  void two_lines() {
    put("a.txt", "base\n");
    put("b.txt", "same\n");
    base_ = commit("base");
    create("feature");
    put("a.txt", "main\n");
    put("m.txt", "main only\n");
    main_ = commit("main work");
  }
};

TEST_F(SwitchRepoTest, SwitchingWithACleanWorkingCopyWritesTheTargetAndTheBookmarkFile) {
  two_lines();
  auto report = switching::switch_bookmark(repo(), "feature", false);
  ASSERT_TRUE(report.has_value()) << report.error().to_string();
  EXPECT_EQ(read("a.txt"), "base\n");
  EXPECT_FALSE(exists("m.txt"));
  // Going from main to feature rewrites a.txt and removes m.txt. b.txt is the same in both states
  // and is not counted as written.
  EXPECT_EQ(report->written, 1u);
  EXPECT_EQ(report->removed, 1u);
  EXPECT_EQ(report->left_behind, 1u);  // the main commit
  EXPECT_FALSE(report->conflicted);
  EXPECT_EQ(bookmark_file(), "feature");
  EXPECT_EQ(repo().config.bookmark, "feature");
  EXPECT_EQ(newest_ops(1), std::vector<std::string>{"vek bookmark switch feature"});

  // Opening the repository anew shows that the bookmark is read back from disk and was not just
  // changed in the config held in memory.
  auto reopened = Repo::open(wc(), fs::posix());
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ(reopened->config.bookmark, "feature");

  // Switching to the bookmark that is current checks its state out again.
  put("a.txt", "stray\n");
  // The stray edit makes the discard flag necessary here; with false the switch would be refused
  // as in the next test.
  auto again = switching::switch_bookmark(repo(), "feature", true);
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  EXPECT_EQ(read("a.txt"), "base\n");
}

TEST_F(SwitchRepoTest, SwitchingWithEditsIsRefusedAndChangesNothing) {
  two_lines();
  put("a.txt", "edited\n");
  auto refused = switching::switch_bookmark(repo(), "feature", false);
  ASSERT_FALSE(refused.has_value());
  // The refusal names the edited path and both ways out, so the wording is compared in full.
  EXPECT_EQ(refused.error().to_string(),
            "the working copy has changes (modified a.txt); commit them, take them along with --carry, or drop "
            "them with --discard");
  EXPECT_EQ(read("a.txt"), "edited\n");
  EXPECT_TRUE(exists("m.txt"));
  EXPECT_EQ(bookmark_file(), "(none)");
  EXPECT_EQ(repo().config.bookmark, "main");
}

TEST_F(SwitchRepoTest, SwitchingWithDiscardDropsTheEdits) {
  two_lines();
  put("a.txt", "edited\n");
  put("new.txt", "untracked\n");
  auto done = switching::switch_bookmark(repo(), "feature", true);
  ASSERT_TRUE(done.has_value()) << done.error().to_string();
  EXPECT_EQ(read("a.txt"), "base\n");
  EXPECT_FALSE(exists("new.txt"));
  // An untracked file is part of the snapshot too, so it is dropped along with the edit and
  // nothing remains to report.
  EXPECT_TRUE(pending().empty());
  // The snapshot comes first, so the dropped edits stay reachable in the operation log. The
  // pending() call above found nothing new and added no operation of its own.
  EXPECT_EQ(newest_ops(2), (std::vector<std::string>{"vek bookmark switch feature (snapshot)",
                                                     "vek bookmark switch feature"}));
}

TEST_F(SwitchRepoTest, UnknownBookmarksAreRefusedBeforeAnythingHappens) {
  two_lines();
  // Comparing the operation head before and after shows that none of the three refused calls
  // recorded an operation, not even the one allowed to discard.
  const Hash before = op_head();
  auto a = switching::switch_bookmark(repo(), "nope", true);
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().to_string(), "no bookmark nope");
  auto b = switching::switch_bookmark_carrying(repo(), "nope");
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().to_string(), "no bookmark nope");
  auto c = switching::merge(repo(), "nope");
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().to_string(), "no bookmark nope");
  EXPECT_EQ(op_head(), before);
  EXPECT_EQ(bookmark_file(), "(none)");
}

// An edit can be carried when the target holds the same version of the file as the state being
// left. b.txt qualifies because only a.txt and m.txt differ between main and feature.
TEST_F(SwitchRepoTest, CarryingKeepsEditsToFilesTheTargetHoldsUnchanged) {
  two_lines();
  put("b.txt", "edited on main\n");  // the same in both lines of history
  put("new.txt", "untracked\n");
  auto out = switching::switch_bookmark_carrying(repo(), "feature");
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_EQ(read("a.txt"), "base\n");
  EXPECT_EQ(read("b.txt"), "edited on main\n");
  EXPECT_EQ(read("new.txt"), "untracked\n");
  EXPECT_FALSE(exists("m.txt"));
  // Lists the user's edits and not the files the checkout itself changed, which is why a.txt and
  // m.txt are absent.
  EXPECT_EQ(out->carried, (std::vector<std::string>{"b.txt", "new.txt"}));
  EXPECT_EQ(bookmark_file(), "feature");
  EXPECT_EQ(repo().config.bookmark, "feature");

  // The carried edits are the new working-copy change, on top of the target.
  auto wc_change = repo().working_copy_change();
  ASSERT_TRUE(wc_change.has_value());
  // Before the switch the edits lay on top of main_. Depending on base_ alone shows that they were
  // recorded afresh against feature.
  EXPECT_EQ(wc_change->second.deps, std::vector<Hash>{base_});
  EXPECT_EQ(pending(), (std::vector<PathChange>{{"b.txt", PathChangeKind::Modified},
                                                {"new.txt", PathChangeKind::Added}}));
  // Three steps in order: the edits are recorded on main, feature is checked out, and the edits
  // put back are recorded again. The first and last share one description.
  EXPECT_EQ(newest_ops(3), (std::vector<std::string>{"vek bookmark switch feature --carry (snapshot)",
                                                     "vek bookmark switch feature --carry",
                                                     "vek bookmark switch feature --carry (snapshot)"}));
}

// A discarding checkout told which paths the caller's snapshot just found changed takes that
// list while the files are still as that snapshot's manifest says, and ends exactly as the
// checkout that records the working copy again; a file edited after that snapshot is recorded
// again (so the operation log keeps it) before it is discarded.
TEST_F(SwitchRepoTest, ACheckoutTakesAJustRecordedSnapshotOnlyWhileTheFilesAreAsItLeftThem) {
  two_lines();
  // What one round leaves behind, gathered so that two rounds can be compared: file contents,
  // manifest, operations, and what the working-copy change depends on.
  struct Seen {
    std::map<std::string, std::string> files;
    std::string manifest;
    std::vector<std::string> ops;
    std::vector<Hash> deps;
  };
  // Runs one round from a clean main and returns there at the end, so rounds do not influence each
  // other. `told` hands the checkout the list of changed paths; `edit_after` changes b.txt once
  // the snapshot is taken.
  auto seen_after = [&](bool told, bool edit_after) {
    put("b.txt", "edited\n");
    put("n.txt", "new\n");
    auto snap = snapshot::snapshot_for(repo(), "vek x (carry)");
    EXPECT_TRUE(snap.has_value()) << snap.error().to_string();
    std::vector<std::string> changed;
    for (const auto& pc : snap->path_changes) changed.push_back(pc.path);
    EXPECT_EQ(changed, (std::vector<std::string>{"b.txt", "n.txt"}));
    if (edit_after) put("b.txt", "edited after\n");
    // Counted after the caller's own snapshot, so that `ops` holds just the operations made by the
    // checkout.
    const std::size_t ops_before = repo().op_log()->size();
    checkout::JournalExtras extras;
    // The extras point at the local list and do not own it, so the list has to outlive the
    // checkout call.
    if (told) extras.just_recorded = &changed;
    auto out = checkout::check_out_journaled(repo(), {base_}, true, "vek x", {}, extras);
    EXPECT_TRUE(out.has_value()) << out.error().to_string();
    Seen s;
    for (const char* f : {"a.txt", "b.txt", "m.txt", "n.txt"}) s.files[f] = exists(f) ? read(f) : "(none)";
    // There are two layers to test: reading can fail, and a successful read can still find no
    // manifest.
    auto m = repo().read_manifest();
    EXPECT_TRUE(m && *m);
    // Flattens each entry to path, digest and graph key, with "-" for an absent key, so that two
    // manifests compare as plain strings.
    for (const auto& [path, e] : (*m)->entries())
      s.manifest += std::string(path) + " " + std::string(e.digest) + " " + std::string(e.graph_key.value_or("-")) + "\n";
    s.ops = newest_ops(repo().op_log()->size() - ops_before);
    auto wc_change = repo().working_copy_change();
    EXPECT_TRUE(wc_change.has_value());
    s.deps = wc_change->second.deps;
    // Back to main, clean, for the next round.
    auto back = checkout::check_out(repo(), {main_}, true, "vek back");
    EXPECT_TRUE(back.has_value()) << back.error().to_string();
    return s;
  };
  // The round without the list is the reference that the shortcut has to match.
  const Seen full = seen_after(false, false);
  const Seen told = seen_after(true, false);
  EXPECT_EQ(told.files, full.files);
  EXPECT_EQ(told.files.at("n.txt"), "(none)");  // the recorded new file goes with the edits
  EXPECT_EQ(told.manifest, full.manifest);
  EXPECT_EQ(told.ops, full.ops);
  // One operation is enough, because the caller's snapshot had already recorded both edits.
  EXPECT_EQ(told.ops, std::vector<std::string>{"vek x"});
  EXPECT_EQ(told.deps, full.deps);

  // Edited after the snapshot: the checkout records the working copy before discarding it.
  const Seen late = seen_after(true, true);
  EXPECT_EQ(late.files, full.files);
  // b.txt no longer matches the manifest of the caller's snapshot, so the list is not relied on
  // and an extra snapshot keeps "edited after" in the log.
  EXPECT_EQ(late.ops, (std::vector<std::string>{"vek x (snapshot)", "vek x"}));
}

TEST_F(SwitchRepoTest, CarriedLinksKeepTheirExactTargetAndFilesTheirExecutableBit) {
  two_lines();
  // The link points at nothing and its target holds a byte that is invalid in UTF-8, so a
  // conversion to text or an attempt to follow the link would show up as a difference.
  const std::string odd_target = std::string("caf\xff/") + "x";  // not UTF-8
  stdfs::create_symlink(odd_target, wc() / "link");
  put("run.sh", "#!/bin/sh\n");
  // Adds the owner's execute bit and leaves the other permissions as they are; `replace` would
  // take away read access.
  stdfs::permissions(wc() / "run.sh", stdfs::perms::owner_exec, stdfs::perm_options::add);
  auto out = switching::switch_bookmark_carrying(repo(), "feature");
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_EQ(out->carried, (std::vector<std::string>{"link", "run.sh"}));
  ASSERT_TRUE(stdfs::is_symlink(stdfs::symlink_status(wc() / "link")));
  // native() gives the raw bytes of the target, so they are compared without conversion.
  EXPECT_EQ(stdfs::read_symlink(wc() / "link").native(), odd_target);
  struct stat st;
  ASSERT_EQ(::stat((wc() / "run.sh").c_str(), &st), 0);
  // 0100 is the owner's execute bit, the one set above.
  EXPECT_NE(st.st_mode & 0100, 0u);
  EXPECT_EQ(read("run.sh"), "#!/bin/sh\n");
}

TEST_F(SwitchRepoTest, CarryingADeletionOfAFileTheTargetHoldsUnchangedDeletesItAgain) {
  two_lines();
  remove("b.txt");
  auto out = switching::switch_bookmark_carrying(repo(), "feature");
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_FALSE(exists("b.txt"));
  // A deletion counts as an edit and is carried like one. Afterwards it shows as Removed relative
  // to feature, which still holds b.txt.
  EXPECT_EQ(out->carried, std::vector<std::string>{"b.txt"});
  EXPECT_EQ(pending(), (std::vector<PathChange>{{"b.txt", PathChangeKind::Removed}}));
}

// feature holds both files below dir, so carrying has to leave neither the files nor the emptied
// dir/sub and dir.
TEST_F(SwitchRepoTest, CarryingTheDeletionOfAWholeDirectoryLeavesNoDirectoryBehind) {
  put("a.txt", "base\n");
  put("dir/x.txt", "x\n");
  put("dir/sub/y.txt", "y\n");
  commit("base");
  create("feature");
  put("a.txt", "main\n");
  commit("main");
  stdfs::remove_all(wc() / "dir");
  auto out = switching::switch_bookmark_carrying(repo(), "feature");
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_FALSE(exists("dir"));
  EXPECT_EQ(read("a.txt"), "base\n");
}

TEST_F(SwitchRepoTest, CarryingIsRefusedWhereTheTargetHasOtherVersions) {
  two_lines();
  struct Case {
    std::string name;
    std::function<void()> edit;
    std::string message;
  };
  // feature holds no m.txt, and lacking a file that the user changed counts as another version
  // too. The third case edits m.txt before a.txt, yet the message lists them sorted, and it says
  // "files" because there are two.
  const std::vector<Case> cases = {
      {"edited file the target changed", [&] { put("a.txt", "edited\n"); },
       "feature has other versions of a file you changed (a.txt); commit first, or drop the changes with --discard"},
      {"deleted file the target changed", [&] { remove("a.txt"); },
       "feature has other versions of a file you changed (a.txt); commit first, or drop the changes with --discard"},
      {"new file where the target has another", [&] { put("m.txt", "mine\n"); remove("a.txt"); },
       "feature has other versions of files you changed (a.txt, m.txt); commit first, or drop the changes with "
       "--discard"},
  };
  // Each round ends by checking out main with the edits discarded, so the next case starts from
  // the same files.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.edit();
    auto refused = switching::switch_bookmark_carrying(repo(), "feature");
    ASSERT_FALSE(refused.has_value());
    // The snapshot is the newest operation: the comparison with feature happens after the edits
    // are recorded and before a checkout begins.
    EXPECT_EQ(refused.error().to_string(), c.message);
    // The edits were recorded, but no file was written and the bookmark stays.
    EXPECT_EQ(newest_ops(1), std::vector<std::string>{"vek bookmark switch feature --carry (snapshot)"});
    EXPECT_EQ(read("b.txt"), "same\n");
    EXPECT_TRUE(exists("m.txt"));
    EXPECT_EQ(bookmark_file(), "(none)");
    EXPECT_EQ(repo().config.bookmark, "main");
    // Back to main's files for the next case.
    ASSERT_TRUE(checkout::check_out(repo(), heads_of("main"), true, "test").has_value());
  }
}

TEST_F(SwitchRepoTest, TheRefusalNamesTenPathsThenAnEllipsis) {
  // Starting at 100 gives the names equal length, so sorted order is also numeric order. f100 to
  // f109 are the ten named paths, and the eleventh, f110, becomes the ellipsis.
  for (int i = 0; i < 11; ++i) put("f" + std::to_string(100 + i) + ".txt", "base\n");
  commit("base");
  create("feature");
  for (int i = 0; i < 11; ++i) put("f" + std::to_string(100 + i) + ".txt", "main\n");
  commit("main");
  for (int i = 0; i < 11; ++i) put("f" + std::to_string(100 + i) + ".txt", "edited\n");
  auto refused = switching::switch_bookmark_carrying(repo(), "feature");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(),
            "feature has other versions of files you changed (f100.txt, f101.txt, f102.txt, f103.txt, f104.txt, "
            "f105.txt, f106.txt, f107.txt, f108.txt, f109.txt, \u2026); commit first, or drop the changes with "
            "--discard");
  EXPECT_EQ(read("f110.txt"), "edited\n");

  // The message itself: one path, exactly ten, eleven.
  EXPECT_EQ(carry::conflict_refusal("x", {"p"}),
            "x has other versions of a file you changed (p); commit first, or drop the changes with --discard");
  // Ten paths are the limit at which each one is still named and no ellipsis follows. Eleven were
  // covered by the refusal above.
  std::vector<std::string> ten;
  for (int i = 0; i < 10; ++i) ten.push_back(std::to_string(i));
  EXPECT_EQ(carry::conflict_refusal("x", ten),
            "x has other versions of files you changed (0, 1, 2, 3, 4, 5, 6, 7, 8, 9); commit first, or drop the "
            "changes with --discard");
}

TEST_F(SwitchRepoTest, ANewFileBelowWhatTheTargetHoldsAsAFileIsRefusedBeforeAnythingIsWritten) {
  put("a.txt", "base\n");
  commit("base");
  create("feature");
  switch_to("feature");
  put("d", "a file in feature\n");
  commit("feature adds d");
  // Going back to main removes the file d, which makes room for a directory of that name.
  switch_to("main");
  put("d/x", "mine\n");  // main has no d: a new file, which could not live below feature's file d
  auto refused = switching::switch_bookmark_carrying(repo(), "feature");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(),
            "feature has other versions of a file you changed (d/x); commit first, or drop the changes with "
            "--discard");
  // The new file is still in place, so the clash between file d and directory d was found before
  // the checkout touched the disk.
  EXPECT_EQ(read("d/x"), "mine\n");
  EXPECT_EQ(repo().config.bookmark, "main");
}

// main and feature have the same heads here, so the four new files are the whole difference, and a
// failure can only come from putting them back.
TEST_F(SwitchRepoTest, EveryCarriedWriteIsAttemptedAndEveryFailureReported) {
  put("a.txt", "base\n");
  commit("base");
  create("feature");
  put("new/one.txt", "1\n");
  put("new/two.txt", "2\n");
  put("x/blocked.txt", "kept only in the record\n");
  put("y/blocked.txt", "kept only in the record too\n");
  // Something puts files where the carried files' directories belong, after the checkout
  // and before the edits are put back.
  const stdfs::path hook = repo().repo_dir / "hooks" / "post-checkout";
  // x and y become plain files, so x/blocked.txt and y/blocked.txt have no directory to go into.
  // new/ is left alone and its two files can be written.
  testing::write(hook, "#!/bin/sh\nprintf in-the-way > \"$VEK_ROOT/x\"\nprintf in-the-way > \"$VEK_ROOT/y\"\n");
  stdfs::permissions(hook, stdfs::perms::owner_all);

  auto failed = switching::switch_bookmark_carrying(repo(), "feature");
  ASSERT_FALSE(failed.has_value());
  const std::string message = failed.error().to_string();
  // Four paths are carried and two fail, and the message starts with the first failure in path
  // order.
  EXPECT_TRUE(message.starts_with("could not carry 2 of 4 changed paths onto feature (x/blocked.txt: ")) << message;
  // y/blocked.txt comes after x/blocked.txt, so its presence shows that the first failure did not
  // end the loop.
  EXPECT_NE(message.find("; y/blocked.txt: "), std::string::npos) << message;
  EXPECT_NE(message.find("their edits are kept in the working-copy change #"), std::string::npos) << message;
  // The writes after the first failure were made all the same, and recorded.
  EXPECT_EQ(read("new/one.txt"), "1\n");
  EXPECT_EQ(read("new/two.txt"), "2\n");
  std::vector<std::string> recorded;
  // The files the hook made may be in this list as well, so the two carried paths are searched for
  // and the list is not compared whole.
  for (const auto& pc : pending()) recorded.push_back(pc.path);
  EXPECT_NE(std::find(recorded.begin(), recorded.end(), "new/one.txt"), recorded.end());
  EXPECT_NE(std::find(recorded.begin(), recorded.end(), "new/two.txt"), recorded.end());
  // The bookmark did not change: the switch did not complete.
  EXPECT_EQ(repo().config.bookmark, "main");
}

TEST_F(SwitchRepoTest, CarryingOntoNamedHeadsUsesTheLabelAndOperationName) {
  two_lines();
  put("b.txt", "edited\n");
  // Takes heads in place of a bookmark name. The label is what refusals call the target, and the
  // last argument is the description under which the operations are recorded.
  auto out = switching::merge_carry(repo(), {base_}, "#abc", "vek checkout #abc");
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_EQ(read("b.txt"), "edited\n");
  EXPECT_EQ(read("a.txt"), "base\n");
  EXPECT_EQ(repo().config.bookmark, "main");  // carrying alone never switches
  EXPECT_EQ(newest_ops(3), (std::vector<std::string>{"vek checkout #abc (snapshot)", "vek checkout #abc",
                                                     "vek checkout #abc (snapshot)"}));
  // The working copy now stands on base_, where a.txt is "base", while main_ holds "main", so this
  // edit cannot be carried. b.txt is still edited but is the same in both and is not named.
  put("a.txt", "edited too\n");
  auto refused = switching::merge_carry(repo(), {main_}, "#def 12", "vek checkout #def 12");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().to_string().starts_with("#def 12 has other versions of a file you changed (a.txt)"));
}

TEST_F(SwitchRepoTest, MergingAnAncestorChangesNothingAndRecordsNothing) {
  two_lines();
  const Hash before = op_head();
  auto out = switching::merge(repo(), "feature");
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_FALSE(out->changed);
  EXPECT_FALSE(out->updated);
  // feature stands at base_, which main_ already builds on. Joining the two sets and dropping
  // ancestors gives main_ again, so there is nothing to record.
  EXPECT_EQ(out->heads, std::vector<Hash>{main_});
  EXPECT_EQ(op_head(), before);
}

TEST_F(SwitchRepoTest, MergingDisjointWorkUnitesTheHeadsAndUpdatesACleanWorkingCopy) {
  two_lines();
  switch_to("feature");
  put("f.txt", "feature only\n");
  Hash feature = commit("feature work");
  switch_to("main");
  auto out = switching::merge(repo(), "feature");
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_TRUE(out->changed);
  EXPECT_TRUE(out->updated);
  // Heads are kept in hash order, which is not known beforehand, so the expected pair is sorted
  // the same way. Of main_, base_ and feature together, base_ drops out because main_ depends on
  // it.
  std::vector<Hash> both = hash::sorted_unique({main_, feature});
  EXPECT_EQ(out->heads, both);
  EXPECT_EQ(heads_of("main"), both);
  // The feature change touches nothing of the base, so it does not depend on it.
  EXPECT_EQ(heads_of("feature"), hash::sorted_unique({base_, feature}));
  EXPECT_EQ(read("a.txt"), "main\n");
  EXPECT_EQ(read("f.txt"), "feature only\n");
  EXPECT_EQ(read("m.txt"), "main only\n");
  EXPECT_EQ(repo().config.bookmark, "main");
  // The bookmark is moved by one operation and the clean working copy is brought up to date by a
  // second.
  EXPECT_EQ(newest_ops(2), (std::vector<std::string>{"vek merge feature", "vek merge (checkout)"}));
}

TEST_F(SwitchRepoTest, MergingConflictingEditsLeavesMarkersInTheWorkingCopy) {
  put("a.txt", "line\n");
  commit("base");
  create("feature");
  put("a.txt", "main says\n");
  commit("main");
  switch_to("feature");
  put("a.txt", "feature says\n");
  commit("feature");
  switch_to("main");
  auto out = switching::merge(repo(), "feature");
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  // A conflict does not stop the update: both versions are written to the file between markers.
  EXPECT_TRUE(out->updated);
  const std::string text = read("a.txt");
  EXPECT_NE(text.find("main says\n"), std::string::npos) << text;
  EXPECT_NE(text.find("feature says\n"), std::string::npos) << text;
  EXPECT_NE(text.find("<<<<<<<"), std::string::npos) << text;
  auto snap = snapshot::snapshot_plain(repo(), "vek status");
  ASSERT_TRUE(snap.has_value());
  // Taking a snapshot of the file with its markers has to report the conflict still, and not treat
  // the text as an edit that settles it.
  EXPECT_TRUE(State::has_conflicts(snap->rendered));
}

TEST_F(SwitchRepoTest, MergingWithUncommittedEditsMovesTheBookmarkOnly) {
  two_lines();
  switch_to("feature");
  put("f.txt", "feature only\n");
  Hash feature = commit("feature work");
  switch_to("main");
  put("b.txt", "uncommitted\n");
  auto out = switching::merge(repo(), "feature");
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_TRUE(out->changed);
  // The merge itself goes through, but the working copy is left alone so that the edit to b.txt is
  // not overwritten. That is why f.txt does not appear.
  EXPECT_FALSE(out->updated);
  EXPECT_EQ(heads_of("main"), hash::sorted_unique({main_, feature}));
  EXPECT_FALSE(exists("f.txt"));
  EXPECT_EQ(read("b.txt"), "uncommitted\n");
  auto wc_change = repo().working_copy_change();
  ASSERT_TRUE(wc_change.has_value());
  const auto& deps = wc_change->second.deps;
  // The working-copy change keeps the base it had before the merge: it depends on main_ and not on
  // the feature change, although the bookmark now includes both.
  EXPECT_NE(std::find(deps.begin(), deps.end(), main_), deps.end());
  EXPECT_EQ(std::find(deps.begin(), deps.end(), feature), deps.end());
  // The bookmark moves first. The snapshot then finds the uncommitted edit, and no checkout
  // follows.
  EXPECT_EQ(newest_ops(2), (std::vector<std::string>{"vek merge feature", "vek merge (snapshot)"}));
}

TEST_F(SwitchRepoTest, MergingIntoACurrentBookmarkWithoutAnEntryCreatesIt) {
  two_lines();
  repo().config.bookmark = "fresh";  // a workspace whose bookmark the view does not hold yet
  auto self = switching::merge(repo(), "fresh");
  ASSERT_FALSE(self.has_value());
  // The name is compared with the current bookmark before it is looked up; otherwise a bookmark
  // without an entry would be reported as missing.
  EXPECT_EQ(self.error().to_string(), "fresh is the current bookmark");

  auto out = switching::merge(repo(), "feature");
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_TRUE(out->changed);
  // A missing entry counts as having no heads, so the merged bookmark simply gets the heads of
  // feature.
  EXPECT_EQ(heads_of("fresh"), std::vector<Hash>{base_});
  EXPECT_EQ(out->heads, std::vector<Hash>{base_});

  // The same refusal has to come for a current bookmark that does have an entry.
  repo().config.bookmark = "main";
  auto main_self = switching::merge(repo(), "main");
  ASSERT_FALSE(main_self.has_value());
  EXPECT_EQ(main_self.error().to_string(), "main is the current bookmark");
}

TEST_F(SwitchRepoTest, MergingInABareRepositoryMovesTheBookmarkOnly) {
  auto bare = repo::init_bare(dir / "bare");
  ASSERT_TRUE(bare.has_value()) << bare.error().to_string();
  // A bare repository has no working copy to commit from, so changes are put into the store
  // directly. Each call moves the clock on by 1000, which gives later changes later times.
  auto stored = [&](std::vector<Hash> deps, std::string msg) {
    Change c;
    c.deps = std::move(deps);
    c.change_id = ChangeId::random();
    c.hlc = Hlc{clock_ += 1000, 0};
    c.message = std::move(msg);
    auto h = bare->store.put_change(c);
    EXPECT_TRUE(h.has_value());
    return h ? *h : Hash{};
  };
  // b and c both build on a and not on each other, so a merge has to keep both as heads.
  Hash a = stored({}, "a");
  Hash b = stored({a}, "b");
  Hash c = stored({a}, "c");
  auto cur = bare->current_op();
  ASSERT_TRUE(cur.has_value());
  // Edits a copy of the current view and records it as a new operation on top of the current one;
  // the bookmarks do not exist in the repository until that succeeds.
  View v = cur->second.view;
  v.bookmarks["main"] = *bare->store.put_state({b});
  v.bookmarks["other"] = *bare->store.put_state({c});
  ASSERT_TRUE(bare->record_op(cur->first, "test", std::move(v)).has_value());

  auto out = switching::merge(*bare, "other");
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_TRUE(out->changed);
  EXPECT_FALSE(out->updated);
  EXPECT_EQ(out->heads, hash::sorted_unique({b, c}));
  auto log = bare->op_log();
  ASSERT_TRUE(log.has_value());
  // The merge is the newest operation, so no checkout was recorded after it.
  EXPECT_EQ(log->front().second.command, "vek merge other");
}

}  // namespace
}  // namespace vek
