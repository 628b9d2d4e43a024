// The snapshot of real working copies: what each kind of edit records, idempotence, and the
// operation it records.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "core/objects/state_object.hpp"
#include "core/repo/repo.hpp"
#include "core/ops/snapshot/snapshot.hpp"
#include "core/ops/snapshot/hunks.hpp"
#include "core/store/store.hpp"
#include "tests/unit/repo_test_util.hpp"
#include "tests/unit/work_above.hpp"

namespace vek {
namespace {

using namespace vek::testing;
using K = PathChangeKind;
namespace stdfs = std::filesystem;

// Fixture with a fresh repository in a temporary directory. Members are initialised in order, so
// dir has to stand before home and wc, which are built from its path. VEK_HOME points into the
// same directory, which keeps the tests away from the user's own settings. The repository is
// optional because SetUp makes it, where a failure can end the test.
class SnapshotRepo : public ::testing::Test {
 protected:
  TempDir dir;
  EnvVar home{"VEK_HOME", (dir.path() / "user").c_str()};
  std::optional<Repo> repo_;
  stdfs::path wc = dir / "wc";

  void SetUp() override {
    auto r = repo::init(wc);
    ASSERT_TRUE(r) << r.error().to_string();
    repo_.emplace(std::move(*r));
  }
  Repo& repo() { return *repo_; }

  // Files get a time well before any manifest, so that they are judged by size and time.
  void put(const std::string& rel, const std::string& text, bool exec = false) {
    write(wc / rel, text);
    // Permissions are set outright, so a second put without exec also clears the bit a former one
    // set. The time comes last, since writing the text would move it again.
    stdfs::permissions(wc / rel, exec ? stdfs::perms::owner_all : (stdfs::perms::owner_read | stdfs::perms::owner_write));
    age(rel);
  }
  // Sets access and modification time to the given number of seconds ago. The flag makes it act on
  // a symbolic link itself, not on its target.
  void age(const std::string& rel, int seconds = 100) {
    timespec t[2];
    ::clock_gettime(CLOCK_REALTIME, &t[0]);
    t[0].tv_sec -= seconds;
    t[1] = t[0];
    ::utimensat(AT_FDCWD, (wc / rel).c_str(), t, AT_SYMLINK_NOFOLLOW);
  }

  // EXPECT lets the function run on and ASSERT can't be used where a value is returned, so a
  // failed snapshot is thrown before the result is dereferenced.
  WorkingCopySnapshot snap(std::string_view name = "vek status", bool selective = true) {
    auto s = snapshot::snapshot(repo(), name, selective);
    EXPECT_TRUE(s) << s.error().to_string();
    if (!s) throw std::runtime_error("snapshot failed");
    return std::move(*s);
  }
  Hash head() { return repo().current_op()->first; }

  // Records the working copy as a change on the bookmark, as commit does; its hash.
  Hash commit() {
    // Taken with selective off, so that no file is left unrendered in the change that becomes the
    // base.
    WorkingCopySnapshot s = snap("vek commit", false);
    Change c = s.change;
    c.kind = ChangeKind::Normal;
    // Kind, id and message have to be set before encoding, because the stored hash is taken over
    // the encoded bytes.
    c.change_id = ChangeId::random();
    c.message = "base";
    std::optional<StoreError> failure;
    auto bytes = c.encode_storing_texts(store::store_sink(repo().store, failure), failure);
    EXPECT_TRUE(bytes);
    Hash h = *repo().store.put(ObjectKind::Change, *bytes);
    // Until this puts the working copy above the new change, the stored object is not yet its
    // base, and later snapshots would not be measured against it.
    EXPECT_TRUE(testing::work_above(repo(), {h}));
    return h;
  }
};

// The result is compared as a vector, so order counts. The lists in these tests are sorted by
// path: mod.txt stands before mode.sh, as "." sorts before "e".
std::vector<PathChange> changes(std::initializer_list<std::pair<std::string, PathChangeKind>> list) {
  std::vector<PathChange> out;
  for (const auto& [p, k] : list) out.push_back({p, k});
  return out;
}

TEST_F(SnapshotRepo, UnchangedCopyRecordsNothing) {
  const Hash start = head();
  auto first = snap();
  EXPECT_FALSE(first.changed);  // a fresh repository's working copy is empty
  EXPECT_EQ(head(), start);

  put("a.txt", "one\n");
  auto added = snap("vek status");
  EXPECT_TRUE(added.changed);
  EXPECT_EQ(added.path_changes, changes({{"a.txt", K::Added}}));
  // The recorded operation carries the name of the command that asked for the snapshot, with a
  // suffix.
  EXPECT_EQ(repo().current_op()->second.command, "vek status (snapshot)");
  const Hash after = head();

  // Objects, manifest bytes and inode are noted here so that the second snapshot can be shown to
  // write nothing.
  auto loose = repo().store.loose_objects();
  const auto manifest_before = read(repo().manifest_path());
  struct stat before_st;
  ::stat(repo().manifest_path().c_str(), &before_st);
  auto again = snap("vek log");
  EXPECT_FALSE(again.changed);
  EXPECT_EQ(again.hash, added.hash);
  EXPECT_EQ(head(), after);
  EXPECT_EQ(repo().store.loose_objects()->size(), loose->size());
  struct stat after_st;
  ::stat(repo().manifest_path().c_str(), &after_st);
  // Equal bytes alone would not show a file replaced by an identical one; a new inode would.
  EXPECT_EQ(after_st.st_ino, before_st.st_ino);  // not rewritten
  EXPECT_EQ(read(repo().manifest_path()), manifest_before);
  EXPECT_NE(manifest_before.find("# uncommitted=1\n"), std::string::npos);
}

TEST_F(SnapshotRepo, EditsAgainstACommittedBase) {
  put("keep.txt", "k\n");
  put("mod.txt", "1\n2\n3\n");
  put("gone.txt", "bye\n");
  put("move.txt", "a\nb\nc\nd\ne\nf\n");
  // Eight lines, of which the moved file below keeps the first six, drops two and gains one. It
  // must still be paired as a rename, not reported as a removal and an addition.
  put("moveedit.txt", "l1\nl2\nl3\nl4\nl5\nl6\nl7\nl8\n");
  put("mode.sh", "echo\n");
  put("kind", "was a file\n");
  const Hash base = commit();
  auto clean = snap();
  EXPECT_FALSE(clean.changed);
  EXPECT_TRUE(clean.path_changes.empty());

  put("mod.txt", "1\nTWO\n3\n");
  stdfs::remove(wc / "gone.txt");
  stdfs::remove(wc / "move.txt");
  put("sub/moved.txt", "a\nb\nc\nd\ne\nf\n");
  stdfs::remove(wc / "moveedit.txt");
  put("sub/edited.txt", "l1\nl2\nl3\nl4\nl5\nl6\nnew\n");
  // The text is the same as in the base, so the mode is all that differs.
  put("mode.sh", "echo\n", true);
  stdfs::remove(wc / "kind");
  // A file giving way to a link at the same path is one modification, not a removal and an
  // addition.
  stdfs::create_symlink("target", wc / "kind");
  auto s = snap("vek commit");
  EXPECT_TRUE(s.changed);
  EXPECT_EQ(s.path_changes, changes({{"gone.txt", K::Removed},
                                     {"kind", K::Modified},
                                     {"mod.txt", K::Modified},
                                     {"mode.sh", K::ModeChanged},
                                     {"sub/edited.txt", K::Renamed},
                                     {"sub/moved.txt", K::Renamed}}));
  EXPECT_EQ(s.change.deps, std::vector<Hash>{base});
  EXPECT_EQ(s.change.kind, ChangeKind::WorkingCopy);
  EXPECT_EQ(repo().current_op()->second.command, "vek commit (snapshot)");
  // The path changes say Renamed; this checks that the change itself holds a Move for each of the
  // two, so that the files keep their nodes.
  int moves = 0;
  for (const TreeOp& op : s.change.tree_ops) moves += op.tag == TreeOp::Tag::Move;
  EXPECT_EQ(moves, 2);
}

TEST_F(SnapshotRepo, BinaryDetectionAndLineEndings) {
  // The NUL goes to offset 10 in one file and, after 8192 other bytes, to offset 8192 in the
  // other. The first is opaque and the second stays text, so a NUL that far in does not count.
  std::string early(200, 'x'), late(8192, 'y');
  early[10] = '\0';
  late += std::string("\0", 1);
  put("early.bin", early);
  put("late.txt", late);
  // With this attribute the file has CRLF ends on disk and LF in the record, so replacing them
  // with LF below changes no recorded line.
  put(".vekattributes", "*.crlf eol=crlf\n");
  put("w.crlf", "a\r\nb\r\n");
  commit();
  put("w.crlf", "a\nb\n");  // only the line ends differ from what was recorded
  auto s = snap();
  EXPECT_TRUE(s.path_changes.empty());
  const auto& files = s.rendered.files;
  EXPECT_TRUE(files.at("early.bin").mode.opaque);
  EXPECT_FALSE(files.at("late.txt").mode.opaque);
  EXPECT_EQ(std::string(as_text(files.at("w.crlf").content.bytes)), "a\nb\n");
}

TEST_F(SnapshotRepo, SymbolicLinksAreRecordedNotFollowed) {
  TempDir outside;
  // If a link were followed, this text would turn up as an Insert edit.
  write(outside / "secret", "do not read\n");
  put("d/f", "inside\n");
  commit();
  // The directory d becomes a link out of the working copy, and a second link points outside.
  stdfs::remove_all(wc / "d");
  stdfs::create_symlink(outside.path(), wc / "d");
  stdfs::create_symlink(outside.path() / "secret", wc / "ln");
  auto s = snap();
  // The link takes over the path d, so d is modified, while d/f is removed: the scan does not look
  // for it behind the link.
  EXPECT_EQ(s.path_changes, changes({{"d", K::Modified}, {"d/f", K::Removed}, {"ln", K::Added}}));
  for (const Edit& e : s.change.edits) EXPECT_NE(e.tag, Edit::Tag::Insert);  // nothing read through a link
}

TEST_F(SnapshotRepo, SelectiveLeavesCleanFilesUnrendered) {
  put("a.txt", "a\n");
  put("b.txt", "b\n");
  commit();
  snap();  // writes the manifest with the graph keys
  put("b.txt", "B\n");
  auto s = snap();
  EXPECT_EQ(s.path_changes, changes({{"b.txt", K::Modified}}));
  // The manifest shows a.txt unchanged and committed, so a selective snapshot names it here
  // without rendering its text.
  EXPECT_TRUE(s.rendered.unrendered.contains("a.txt"));
  auto plain = snap("vek merge", false);
  EXPECT_TRUE(plain.rendered.unrendered.empty());
  // Rendering everything finds the same change that the selective snapshot has just recorded, so
  // nothing new is written.
  EXPECT_FALSE(plain.changed);
}

TEST_F(SnapshotRepo, ExecutableBitAloneChangesTheHash) {
  put("run", "x\n");
  commit();
  snap();
  put("run", "x\n", true);
  auto s = snap();
  // The text and its digest are as before; the mode must be enough to make a new change.
  EXPECT_TRUE(s.changed);
  EXPECT_EQ(s.path_changes, changes({{"run", K::ModeChanged}}));
  EXPECT_NE(read(repo().manifest_path()).find("# uncommitted=1\n"), std::string::npos);
}

// The snapshot lets go of the manifest once its scan has read it and decides afterwards from
// what it kept whether to write it again: each step below must rewrite it exactly when what it
// records no longer matches the files (and the flags), and what it then records is the files.
TEST_F(SnapshotRepo, ManifestRewrittenExactlyWhenItNoLongerRecordsTheFiles) {
  put("a.txt", "a\n");
  put("b.txt", "b\n");
  // The length is given because the literal starts with a NUL, at which the plain constructor
  // would stop.
  put("bin", std::string("\0one", 4));
  commit();
  // Brings the manifest up to date after the commit, so that the first step really finds nothing
  // to rewrite.
  snap();
  const auto manifest = repo().manifest_path();
  // One edit, and whether the snapshot after it must write the manifest anew.
  struct Step {
    const char* name;
    std::function<void()> act;
    bool rewritten;
  };
  // The steps build on one another, so their order matters. b.txt goes from 100 to 50 seconds old,
  // which changes the recorded time and nothing else. The new "bin" text has four bytes like the
  // old one, so its size gives no hint.
  const std::vector<Step> steps = {
      {"nothing changed", [] {}, false},
      {"a text edited", [&] { put("a.txt", "changed\n"); }, true},
      {"nothing changed again", [] {}, false},
      {"a time alone moved", [&] { age("b.txt", 50); }, true},
      {"an executable bit alone", [&] { stdfs::permissions(wc / "b.txt", stdfs::perms::owner_exec, stdfs::perm_options::add); },
       true},
      {"an opaque file edited", [&] { put("bin", std::string("\0two", 4)); }, true},
      {"a file added", [&] { put("c.txt", "c\n"); }, true},
      {"a file removed", [&] { stdfs::remove(wc / "c.txt"); }, true},
      {"the header alone", [&] {
         std::string text = read(manifest);
         // The text replaced is 15 characters long, as is the new one, so the entries after it
         // stay as they are.
         text.replace(text.find("# uncommitted=1"), 15, "# uncommitted=0");
         write(manifest, text);
       }, true},
      {"nothing changed at the end", [] {}, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.act();
    // Read after the step has acted: for the header step this already holds the false 0, and the
    // snapshot has to put the 1 back.
    const std::string before = read(manifest);
    snap();
    const std::string after = read(manifest);
    EXPECT_EQ(after != before, step.rewritten);
    // What it records: every file as it is, and the uncommitted edits.
    auto m = repo().read_manifest();
    ASSERT_TRUE(m && m->has_value());
    // Just the first step runs on a clean copy; from the second on, a.txt stays edited. Comparing
    // addresses works because the loop takes each step by reference.
    EXPECT_EQ((*m)->uncommitted, &step != &steps.front());
    std::size_t files = 0;
    for (const auto& item : stdfs::directory_iterator(wc)) {
      const std::string name = item.path().filename().string();
      // The repository's own directory lies in the working copy but is not part of it.
      if (name == ".vek") continue;
      ++files;
      const ManifestEntry* e = (*m)->find(name);
      ASSERT_NE(e, nullptr) << name;
      const std::string text = read(item.path());
      EXPECT_EQ(e->size, text.size()) << name;
      EXPECT_EQ(e->digest, hash::blake3(as_bytes(text)).to_hex()) << name;
      EXPECT_EQ(e->executable, (stdfs::status(item.path()).permissions() & stdfs::perms::owner_exec) != stdfs::perms::none)
          << name;
    }
    // The loop shows that each file has its entry; equal counts show that no entry is left over,
    // such as that of the removed c.txt.
    EXPECT_EQ((*m)->entries().size(), files);
  }
}

TEST_F(SnapshotRepo, BareRepositoryHasNoWorkingCopy) {
  auto bare = repo::init_bare(dir / "bare");
  ASSERT_TRUE(bare);
  auto s = snapshot::snapshot(*bare, "vek status", true);
  // The caller gets an error, not an empty snapshot, which would look like a working copy with no
  // files.
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().to_string(), "this is a bare repository: it has no working copy");
}

TEST_F(SnapshotRepo, HunksOfTheWorkingCopy) {
  put("a.txt", "a\n");
  commit();
  put("a.txt", "a\nb\n");
  put("n/new.txt", "n\n");
  // This takes and records a snapshot itself, under the command name "vek commit", so no snap() is
  // needed first.
  auto listed = snapshot::working_copy_hunks(repo());
  ASSERT_TRUE(listed) << listed.error().to_string();
  auto& [s, hunks] = *listed;
  EXPECT_EQ(repo().current_op()->second.command, "vek commit (snapshot)");
  // Hunks follow the change's order, one for each tree op and then one for each edit. With two
  // tree ops, indexes 0 and 1 are the creates and index 2 is the first edit, that of a.txt.
  ASSERT_EQ(hunks.size(), s.change.tree_ops.size() + s.change.edits.size());
  ASSERT_EQ(s.change.tree_ops.size(), 2u);  // n and n/new.txt
  EXPECT_EQ(hunks[0].path, "n");
  EXPECT_EQ(hunks[2].path, "a.txt");
  EXPECT_EQ(hunks[2].text, "M a.txt\n--- a.txt\n+b\n");
  EXPECT_EQ(hunks[2].index, 2u);
}

}  // namespace
}  // namespace vek
