// Writing working-copy files: path refusals, replacing what stands in the way, modes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/ops/checkout/write_files.hpp"
#include "core/worktree/manifest.hpp"
#include "core/worktree/path_locks.hpp"
#include "repo_test_util.hpp"

namespace vek {
namespace {

namespace stdfs = std::filesystem;
using testing::TempDir;

// lstat looks at the entry itself rather than at a link's target, and the 07777 mask drops the
// file type bits, so the result compares directly with values such as 0640.
mode_t mode_of(const stdfs::path& p) {
  struct stat st;
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A missing path also gives false, so a test that expects no link must show in some other way that
// something stands there, as by reading the file.
bool is_link(const stdfs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Counts direct entries, links included, without going into subdirectories. The iterator leaves
// out "." and "..", so an empty directory gives 0.
std::size_t entries_in(const stdfs::path& dir) {
  return static_cast<std::size_t>(std::distance(stdfs::directory_iterator(dir), stdfs::directory_iterator()));
}

struct PathCase {
  const char* path;
  const char* message;  // {root} stands for the root's text; empty: accepted
};

TEST(CheckoutSafePath, TableOfRefusals) {
  TempDir t;
  stdfs::create_directories(t / "real");
  stdfs::create_symlink(t / "real", t / "link");
  const std::string root = t.path().string();
  // The order of rows matters because accepted rows really write: the row "link" turns the link
  // into a regular file, so the two rows that go through the link must come before it.
  const PathCase cases[] = {
      {"a/../b", "refusing unsafe path a/../b"},
      {"./a", "refusing unsafe path ./a"},
      {"a/./b", "refusing unsafe path a/./b"},
      {"/etc/x", "refusing unsafe path /etc/x"},
      {"a//b", "refusing unsafe path a//b"},
      {"a/", "refusing unsafe path a/"},
      {"", "refusing unsafe path "},
      {"..", "refusing unsafe path .."},
      {"a\\b", "refusing unsafe path a\\b"},
      {".vek", "refusing to write inside .vek: .vek"},
      {".vek/config", "refusing to write inside .vek: .vek/config"},
      {"src/.vek/x", "refusing to write inside .vek: src/.vek/x"},
      {".git/hooks/pre-commit", "refusing to write inside .git: .git/hooks/pre-commit"},
      {"sub/.git/config", "refusing to write inside .git: sub/.git/config"},
      {"sub/.GIT/config", "refusing to write inside .GIT: sub/.GIT/config"},
      {"x/.vek", "refusing to write inside .vek: x/.vek"},
      {"link/b", "refusing to write through symlink {root}/link"},
      {"link/deeper/b", "refusing to write through symlink {root}/link"},
      {"link", ""},  // the last component may be a link: writers replace it
      {"real/b", ""},
      {"new/dirs/file.txt", ""},
      {".vekignore", ""},
      {"a.vek/.gitx", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = checkout::safe_path(t.path(), c.path);
    std::string want = c.message;
    // The temporary directory's name is not known in advance, so the six characters of {root} are
    // swapped for it here. For "link/deeper/b" the message still ends in /link: it names the
    // component that is the link, not the whole path.
    if (auto at = want.find("{root}"); at != std::string::npos) want.replace(at, 6, root);
    if (want.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      EXPECT_EQ(r->string(), root + "/" + c.path);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, Error::Kind::Msg);
      EXPECT_EQ(r.error().to_string(), want);
    }
    // The writer's cached form answers the same, and refusals create nothing.
    checkout::Writer w(t.path());
    // The Writer is new for each row, so its answer cannot come from a directory it remembered in
    // an earlier row. An accepted row leaves a file holding the one byte x.
    auto wr = w.write_file(c.path, as_bytes("x"), false);
    EXPECT_EQ(wr.has_value(), want.empty());
    if (!want.empty()) {
      EXPECT_EQ(wr.error().to_string(), want);
    }
  }
  // The directories a, src and sub occur only in refused rows, so finding one of them would mean
  // that parents were created before the path was refused. The file real/b is the counterpart: an
  // accepted row did reach the disk.
  EXPECT_FALSE(stdfs::exists(t / "a"));
  EXPECT_FALSE(stdfs::exists(t / "src"));
  EXPECT_FALSE(stdfs::exists(t / "sub"));
  EXPECT_TRUE(stdfs::is_regular_file(t / "real" / "b"));
}

TEST(CheckoutSafePath, NulByteInAComponentIsRefused) {
  TempDir t;
  stdfs::create_directories(t / ".vek");
  // The explicit length of 11 (six bytes of x/.vek, the NUL, four of evil) keeps what follows the
  // NUL. Without it the string would end at x/.vek and be refused for its .vek component, which is
  // a different message.
  std::string path("x/.vek\0evil", 11);
  auto r = checkout::write_file(t.path(), path, as_bytes("boom"), false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Error::Kind::Msg);
  EXPECT_TRUE(r.error().to_string().starts_with("refusing unsafe path"));
  // Neither the existing .vek nor the missing parent x may change, so the refusal has to come
  // before any directory is made.
  EXPECT_TRUE(stdfs::is_directory(t / ".vek"));
  EXPECT_FALSE(stdfs::exists(t / "x"));
}

TEST(CheckoutWriteFile, CreatesParentsAndReplacesLinkWithoutTouchingItsTarget) {
  TempDir t;
  stdfs::create_directories(t / "outside");
  testing::write(t / "outside" / "victim", "keep");
  stdfs::create_directories(t / "a");
  // The parent a is a real directory and only the last component is a link. An open that followed
  // it would put "new" into the victim file, which the last check of this group would show.
  stdfs::create_symlink(t / "outside" / "victim", t / "a" / "b");

  ASSERT_TRUE(checkout::write_file(t.path(), "a/b", as_bytes("new"), false).has_value());
  EXPECT_FALSE(is_link(t / "a" / "b"));
  EXPECT_EQ(testing::read(t / "a" / "b"), "new");
  EXPECT_EQ(testing::read(t / "outside" / "victim"), "keep");

  // None of the three parents exists yet, so a single call has to create the whole chain.
  ASSERT_TRUE(checkout::write_file(t.path(), "deep/er/still/f", as_bytes("x"), false).has_value());
  EXPECT_EQ(testing::read(t / "deep" / "er" / "still" / "f"), "x");
}

TEST(CheckoutWriteFile, APipeInTheWayIsReplacedNotWaitedOn) {
  TempDir t;
  // There are two pipes because there are two ways in: write_file just writes, while
  // write_file_unless_same has to compare first, and opening a pipe for reading can block just as
  // opening it for writing can.
  ASSERT_EQ(::mkfifo((t / "p").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo((t / "q").c_str(), 0644), 0);
  // Writing through a pipe with no reader would wait forever: the alarm ends a hung test.
  ::alarm(20);
  checkout::Writer w(t.path());
  auto plain = w.write_file("p", as_bytes("bytes\n"), false);
  auto unless_same = w.write_file_unless_same("q", as_bytes("more\n"), false);
  ::alarm(0);
  // The alarm is cancelled before the first ASSERT, since a failing ASSERT leaves the test at once
  // and a pending SIGALRM would then end the process during some later test.
  ASSERT_TRUE(plain.has_value()) << plain.error().to_string();
  ASSERT_TRUE(unless_same.has_value()) << unless_same.error().to_string();
  // True means that the file was written: a pipe cannot count as already holding the wanted bytes.
  EXPECT_TRUE(*unless_same);
  for (const char* name : {"p", "q"}) {
    struct stat st;
    ASSERT_EQ(::lstat((t / name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
  }
  EXPECT_EQ(testing::read(t / "p"), "bytes\n");
  EXPECT_EQ(testing::read(t / "q"), "more\n");
}

TEST(CheckoutWriteFile, LinkToDirectoryAsParentIsRefused) {
  TempDir t;
  stdfs::create_directories(t / "elsewhere");
  stdfs::create_symlink(t / "elsewhere", t / "a");
  auto r = checkout::write_file(t.path(), "a/b", as_bytes("x"), false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "refusing to write through symlink " + (t / "a").string());
  // The link's target is a real directory that could have taken the file, so an empty listing
  // shows that nothing was created through the link before the refusal.
  EXPECT_EQ(entries_in(t / "elsewhere"), 0u);
}

TEST(CheckoutWriteFile, DirectoryInTheWayIsRemovedUnlessItHoldsARepository) {
  TempDir t;
  testing::write(t / "d" / "one", "1");
  testing::write(t / "d" / "sub" / "two", "2");
  // The removal has to unlink this entry itself. Following it would carry the deletion from the
  // temporary directory into the root of the file system.
  stdfs::create_symlink("/", t / "d" / "root-link");
  ASSERT_TRUE(checkout::write_file(t.path(), "d", as_bytes("file"), false).has_value());
  EXPECT_TRUE(stdfs::is_regular_file(t / "d"));
  EXPECT_EQ(testing::read(t / "d"), "file");

  for (const char* marker : {".vek", ".git"}) {
    SCOPED_TRACE(marker);
    TempDir u;
    testing::write(u / "n" / "keep.txt", "k");
    // The marker lies below n/inner and not directly in n, so the search has to cover the whole
    // tree. It also has to finish before anything is deleted: keep.txt, which lies beside inner,
    // must still be there after the refusal.
    testing::write(u / "n" / "inner" / marker / "HEAD", "ref");
    auto r = checkout::write_file(u.path(), "n", as_bytes("file"), false);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, Error::Kind::Msg);
    EXPECT_EQ(r.error().to_string(), "refusing to remove " + (u / "n").string() + ": it holds a nested repository");
    EXPECT_EQ(testing::read(u / "n" / "keep.txt"), "k");
    EXPECT_TRUE(stdfs::exists(u / "n" / "inner" / marker / "HEAD"));
  }
}

TEST(CheckoutWriteFile, FileInTheWayOfAParentIsAnIoError) {
  TempDir t;
  testing::write(t / "a", "i am a file");
  // A file at the last component would be replaced, but one standing where a parent directory is
  // needed is left alone. The error is of kind Io, unlike the Msg errors that path refusals give.
  auto r = checkout::write_file(t.path(), "a/b", as_bytes("x"), false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Error::Kind::Io);
  EXPECT_EQ(testing::read(t / "a"), "i am a file");
}

TEST(CheckoutWriteFile, ModesFollowTheUmask) {
  TempDir t;
  // Expected modes are computed from the umask of the running process, so the test does not depend
  // on the environment it is started in.
  const mode_t mask = repo::current_umask();
  // A new file gets 0666 less the umask; executable adds the execute bits the umask allows.
  ASSERT_TRUE(checkout::write_file(t.path(), "plain", as_bytes("p"), false).has_value());
  // With a umask of 022 this is 0644.
  EXPECT_EQ(mode_of(t / "plain"), 0666 & ~mask);
  ASSERT_TRUE(checkout::write_file(t.path(), "tool", as_bytes("t"), true).has_value());
  // With a umask of 022 this is 0755. The extra 0100 matters for a umask such as 0177, where 0777
  // less the umask is 0600: the owner still gets the execute bit, giving 0700.
  EXPECT_EQ(mode_of(t / "tool"), (0777 & ~mask) | 0100);

  // A read-only file is made writable (within the umask) and overwritten.
  testing::write(t / "ro", "old");
  ASSERT_EQ(::chmod((t / "ro").c_str(), 0444), 0);
  ASSERT_TRUE(checkout::write_file(t.path(), "ro", as_bytes("new"), false).has_value());
  EXPECT_EQ(testing::read(t / "ro"), "new");
  // The old mode is the starting point and bits are added to it. With a umask of 022, 0444 gains
  // 0200 and becomes 0644; with 002 it gains 0220 and becomes 0664.
  EXPECT_EQ(mode_of(t / "ro"), 0444 | 0200 | (0222 & ~mask));
  ASSERT_TRUE(checkout::write_file(t.path(), "ro", as_bytes("newer"), true).has_value());
  // Execute bits come on top of the mode left by the previous write: with a umask of 022, 0644
  // gains 0111 and becomes 0755. As for a new file, the owner's bit is added whatever the umask
  // says.
  EXPECT_EQ(mode_of(t / "ro"), 0444 | 0200 | (0222 & ~mask) | 0100 | (0111 & ~mask));
  // Clearing the executable state takes away all three execute bits, nothing else.
  ASSERT_EQ(::chmod((t / "ro").c_str(), 0751), 0);
  ASSERT_TRUE(checkout::write_file(t.path(), "ro", as_bytes("plain"), false).has_value());
  // 0751 less 0111 is 0640. The umask plays no part in this value: the owner can already write, so
  // no write bits are added, and a umask of 002 must not turn the result into 0660.
  EXPECT_EQ(mode_of(t / "ro"), 0640);
}

TEST(CheckoutWriteFile, DirectoriesAreCreatedWithinTheUmask) {
  TempDir t;
  const mode_t mask = repo::current_umask();
  ASSERT_TRUE(checkout::write_file(t.path(), "x/y/z", as_bytes(""), false).has_value());
  // Both new levels are checked, since each is created separately; with a umask of 022 both are
  // 0755. The empty content must still leave a file, of size 0.
  EXPECT_EQ(mode_of(t / "x"), 0777 & ~mask);
  EXPECT_EQ(mode_of(t / "x" / "y"), 0777 & ~mask);
  EXPECT_EQ(stdfs::file_size(t / "x" / "y" / "z"), 0u);
}

TEST(CheckoutWriteSymlink, ReplacesWhatStandsThereAndKeepsTheTargetBytes) {
  TempDir t;
  testing::write(t / "f", "file");
  testing::write(t / "d" / "inside", "x");
  // The target is relative, leads nowhere in particular, and holds a space and a byte that is not
  // valid UTF-8. It has to be stored byte for byte, without being resolved or normalised.
  const std::string target = "../../some where/\xff";
  // Three starting points: a regular file, a directory with something in it, and a path whose
  // parent does not exist yet.
  for (const char* path : {"f", "d", "new/l"}) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(checkout::write_symlink(t.path(), path, as_bytes(target)).has_value());
    ASSERT_TRUE(is_link(t / path));
    auto got = checkout::read_link(t / path);
    EXPECT_TRUE(checkout::link_target_equals(got, as_bytes(target)));
    EXPECT_FALSE(checkout::link_target_equals(got, as_bytes("other")));
  }
  EXPECT_FALSE(checkout::link_target_equals(checkout::read_link(t / "missing"), as_bytes(target)));
  // By now new is a directory, made for new/l in the loop. Reading it as a link fails, and a
  // failed read must not compare equal to an empty target.
  EXPECT_FALSE(checkout::link_target_equals(checkout::read_link(t / "new"), as_bytes("")));

  // The explicit length keeps the byte after the NUL. The system call takes a C string, so without
  // a refusal the link would be created with the shortened target "a".
  auto nul = checkout::write_symlink(t.path(), "n", as_bytes(std::string_view("a\0b", 3)));
  EXPECT_FALSE(nul.has_value());
}

TEST(CheckoutFileMatches, ComparesKindSizeModeAndBytes) {
  TempDir t;
  ASSERT_TRUE(checkout::write_file(t.path(), "f", as_bytes("same"), false).has_value());
  // The link leads to a file with matching bytes and mode, so the false expected for it below
  // shows that the comparison does not follow links.
  stdfs::create_symlink(t / "f", t / "link");
  EXPECT_TRUE(checkout::file_matches(true, t / "f", as_bytes("same"), false));
  // The first argument says whether executable bits are recorded. When it is true, a difference in
  // them alone is enough for a mismatch, as f is not executable here.
  EXPECT_FALSE(checkout::file_matches(true, t / "f", as_bytes("same"), true));
  EXPECT_TRUE(checkout::file_matches(false, t / "f", as_bytes("same"), true));  // bits not recorded
  // "sane" has the same length as the file and differs in one byte, while "samer" on the next line
  // begins with the file's bytes and is one longer.
  EXPECT_FALSE(checkout::file_matches(true, t / "f", as_bytes("sane"), false));
  EXPECT_FALSE(checkout::file_matches(true, t / "f", as_bytes("samer"), false));
  EXPECT_FALSE(checkout::file_matches(true, t / "link", as_bytes("same"), false));
  // Empty content is the tempting case: a missing path, and on the next line a directory, must not
  // pass for an empty file.
  EXPECT_FALSE(checkout::file_matches(true, t / "missing", as_bytes(""), false));
  EXPECT_FALSE(checkout::file_matches(true, t.path(), as_bytes(""), false));

  // Larger than one comparison piece, differing only at the very end.
  std::string big(200000, 'a');
  ASSERT_TRUE(checkout::write_file(t.path(), "big", as_bytes(big), true).has_value());
  EXPECT_TRUE(checkout::file_matches(true, t / "big", as_bytes(big), true));
  big.back() = 'b';
  EXPECT_FALSE(checkout::file_matches(true, t / "big", as_bytes(big), true));
}

TEST(CheckoutWriter, ForgetsDirectoriesItReplaced) {
  TempDir t;
  checkout::Writer w(t.path());
  // This write makes the writer learn that d is a directory. The steps below change d through the
  // same writer, so each of them depends on the ones before it.
  ASSERT_TRUE(w.write_file("d/a", as_bytes("1"), false).has_value());
  // d becomes a file, then a directory again: the writer must not trust its memory of d.
  ASSERT_TRUE(w.write_file("d", as_bytes("now a file"), false).has_value());
  ASSERT_TRUE(w.write_file("d/b", as_bytes("x"), false).has_value() == false);  // a file is in the way
  // The link takes the place of the file d, and its target need not exist. The next write must be
  // refused because of the link, whatever the writer knew about d earlier.
  ASSERT_TRUE(w.write_symlink("d", as_bytes("elsewhere")).has_value());
  auto through = w.write_file("d/c", as_bytes("x"), false);
  ASSERT_FALSE(through.has_value());
  EXPECT_EQ(through.error().to_string(), "refusing to write through symlink " + (t / "d").string());

  auto removed = w.remove_file("d");
  ASSERT_TRUE(removed.has_value());
  EXPECT_TRUE(*removed);
  // Removing a path that is already gone is a success with the value false, so callers can tell
  // "nothing there" from a real failure.
  auto again = w.remove_file("d");
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(*again);
  // With d gone, the writer has to create it again rather than rely on having made it for d/a.
  ASSERT_TRUE(w.write_file("d/e", as_bytes("ok"), false).has_value());
  EXPECT_EQ(testing::read(t / "d" / "e"), "ok");
}

TEST(CheckoutWriter, WritesOnlyWhatDiffers) {
  TempDir t;
  checkout::Writer w(t.path());
  auto first = w.write_file_unless_same("a/f", as_bytes("x\n"), false);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(*first);
  struct stat before;
  ASSERT_EQ(::lstat((t / "a" / "f").c_str(), &before), 0);
  auto same = w.write_file_unless_same("a/f", as_bytes("x\n"), false);
  ASSERT_TRUE(same.has_value());
  EXPECT_FALSE(*same);
  struct stat after;
  ASSERT_EQ(::lstat((t / "a" / "f").c_str(), &after), 0);
  // The unchanged time backs up the returned false: the second call did not write the file again.
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  // Each step changes one thing against the state before it: first a byte at equal length, then
  // only the executable state, then only the length, from two bytes to three.
  for (auto [bytes, exec] : {std::pair{"y\n", false}, {"y\n", true}, {"y\nz", true}}) {
    auto r = w.write_file_unless_same("a/f", as_bytes(bytes), exec);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(*r) << bytes << exec;
    EXPECT_TRUE(checkout::file_matches(true, t / "a" / "f", as_bytes(bytes), exec));
  }
  // Without recorded executable bits, only the bytes count.
  checkout::Writer no_bits(t.path(), false);
  // The last step of the loop left a/f executable, yet false is asked for here. A writer that
  // records the bits would rewrite the file; this one finds the bytes equal and leaves it.
  auto r = no_bits.write_file_unless_same("a/f", as_bytes("y\nz"), false);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(*r);
  // A link with the same target bytes as a file is still replaced.
  stdfs::create_symlink("f", t / "a" / "l");
  auto link = w.write_file_unless_same("a/l", as_bytes("f"), false);
  ASSERT_TRUE(link.has_value());
  EXPECT_TRUE(*link);
  EXPECT_FALSE(is_link(t / "a" / "l"));
}

// A file is written over in place: the same file (a hard link sees the new bytes, its other
// bits stay), holding exactly the new bytes whether they are longer, shorter or none.
TEST(CheckoutWriter, WritesOverInPlaceToExactlyTheNewLength) {
  TempDir t;
  checkout::Writer w(t.path());
  testing::write(t / "f", "a long first text\n");
  ASSERT_EQ(::chmod((t / "f").c_str(), 0640), 0);
  // Both names share one inode. If the writer made a new file and renamed it over f, other would
  // go on showing the old bytes.
  stdfs::create_hard_link(t / "f", t / "other");
  struct stat before;
  ASSERT_EQ(::lstat((t / "f").c_str(), &before), 0);
  // The lengths go from 18 bytes to 6, 33, 0 and 1. If the file were not cut, "short\n" would be
  // followed by the last 12 bytes of the old text.
  for (const std::string text : {"short\n", "a text longer than the first one\n", "", "x"}) {
    // prepare_parents has to come first: it checks and creates the directories, and returns the
    // full path that write_prepared then takes.
    auto full = w.prepare_parents("f");
    ASSERT_TRUE(full.has_value());
    auto r = w.write_prepared(*full, as_bytes(text), false, true, false);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_TRUE(r->wrote);
    EXPECT_EQ(testing::read(t / "f"), text);
    EXPECT_EQ(testing::read(t / "other"), text);
    EXPECT_EQ(r->stat.size, text.size());
    struct stat now;
    ASSERT_EQ(::lstat((t / "f").c_str(), &now), 0);
    EXPECT_EQ(now.st_ino, before.st_ino);
    EXPECT_EQ(now.st_mode & 07777, 0640u);
    // The returned stat has to describe the file after the write, so its size and time must agree
    // with a fresh lstat.
    EXPECT_EQ(r->stat.mtime_ns, manifest::mtime_ns(now));
  }
}

TEST(CheckoutWriter, PreparedWritesReportADirectoryInTheWay) {
  TempDir t;
  checkout::Writer w(t.path());
  testing::write(t / "d" / "keep", "k");
  auto full = w.prepare_parents("d");
  ASSERT_TRUE(full.has_value());
  // Unlike write_file, this call does not remove a directory. It returns success with
  // directory_in_the_way set and wrote false, so a caller has to look at the flags before it takes
  // the file as written.
  auto r = w.write_prepared(*full, as_bytes("file"), false, true, false);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->directory_in_the_way);
  EXPECT_FALSE(r->wrote);
  EXPECT_EQ(testing::read(t / "d" / "keep"), "k");

  auto f = w.prepare_parents("new/dir/f");
  ASSERT_TRUE(f.has_value());
  EXPECT_TRUE(stdfs::is_directory(t / "new" / "dir"));
  auto written = w.write_prepared(*f, as_bytes("abc"), false, true, false);
  ASSERT_TRUE(written.has_value());
  EXPECT_TRUE(written->wrote);
  EXPECT_EQ(written->stat.size, 3u);
  // A prepared path can be used again. The second call finds the same bytes and writes nothing,
  // but still fills in the stat, equal to the one from the first write.
  auto again = w.write_prepared(*f, as_bytes("abc"), false, true, false);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->wrote);
  EXPECT_EQ(again->stat, written->stat);
}

// A content handed over in pieces: what stood at the path before, and what must be there after.
TEST(CheckoutWriteStreamed, WritesPieceByPieceAndCutsOrKeepsWhatStoodThere) {
  // The empty piece in the middle must not be taken for the end of the content. The pieces come to
  // 12, 0, 7 and 4 bytes, 23 in all, which is the size announced below.
  const std::vector<std::string> pieces = {"first piece|", "", "second|", "last"};
  const std::string joined = "first piece|second|last";
  struct Case {
    const char* name;
    std::optional<std::string> before;  // none: nothing at the path
    bool dir_before;                    // a directory stands there
    bool held;                          // what held_by answers
    bool wrote;
  };
  const Case cases[] = {
      {"nothing there", std::nullopt, false, false, true},
      {"a longer file is cut", std::string(200, 'x'), false, false, true},
      {"a shorter file grows", "ab", false, false, true},
      {"a file holding it is kept", joined, false, true, false},
      {"same length, other bytes", std::string(joined.size(), 'y'), false, false, true},
      {"a directory in the way", std::nullopt, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    if (c.before) testing::write(t / "f", *c.before);
    // The inner directory makes f non-empty, so the streamed writer has to remove a tree here and
    // not just one empty directory.
    if (c.dir_before) stdfs::create_directories(t / "f" / "inner");
    int fed = 0, asked = 0;
    checkout::StreamedContent content;
    content.size = joined.size();
    content.pieces = [&](const std::function<Result<void>(ByteView)>& each) -> Result<void> {
      for (const auto& p : pieces) {
        ++fed;
        // A failure of the receiving side ends the loop and is handed back, so the producer does
        // not go on making pieces that nobody takes.
        if (auto r = each(as_bytes(p)); !r) return r;
      }
      return {};
    };
    content.held_by = [&](int) {
      ++asked;
      return c.held;
    };
    checkout::Writer w(t.path());
    auto wrote = w.write_streamed_unless_same("f", content, false);
    ASSERT_TRUE(wrote.has_value()) << wrote.error().to_string();
    EXPECT_EQ(*wrote, c.wrote);
    // A written row takes all four pieces, the empty one included. A row that is kept takes none,
    // so content that is already there need not be produced at all.
    EXPECT_EQ(fed, c.wrote ? static_cast<int>(pieces.size()) : 0);
    // held_by is asked once, and only when a file of exactly 23 bytes stands there. Files of 200
    // or 2 bytes are ruled out by their size, and a directory or a missing path leaves nothing to
    // ask about.
    EXPECT_EQ(asked, c.before && c.before->size() == joined.size() ? 1 : 0);
    EXPECT_EQ(testing::read(t / "f"), joined);
  }
}

TEST(CheckoutWriteStreamed, AFailingPieceIsReportedAndTheFileIsNotCalledWritten) {
  TempDir t;
  checkout::StreamedContent content;
  // Ten bytes are announced but five arrive before the producer fails.
  content.size = 10;
  content.pieces = [](const std::function<Result<void>(ByteView)>& each) -> Result<void> {
    if (auto r = each(as_bytes("12345")); !r) return r;
    return fail_msg("chunk missing");
  };
  content.held_by = [](int) { return false; };
  checkout::Writer w(t.path());
  auto wrote = w.write_streamed_unless_same("f", content, false);
  ASSERT_FALSE(wrote.has_value());
  // The producer's own message has to come back unchanged, without a prefix from the writer.
  EXPECT_EQ(wrote.error().to_string(), "chunk missing");
}

}  // namespace
}  // namespace vek
