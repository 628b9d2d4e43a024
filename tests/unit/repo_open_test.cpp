/*
 * Tests opening a repository from disk and what the opened object then offers: configuration,
 * repository id, locks, operation head, the upgrade from format 1 and packing. Most tests lay out
 * a `.vek` directory by hand with `make_repo`, change one file in it, call `Repo::open` and
 * compare the result or the exact error text. `Repo::open` starts at the given directory and goes
 * up until it finds a `.vek`, which is either the repository itself or a pointer file leading to a
 * main repository. Operations are stored as objects first, and `ops/head` then names the current
 * one by its hash.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/cbor/cbor.hpp"
#include "tests/unit/support/faulty_fs.hpp"
#include "core/objects/state_object.hpp"
#include "core/repo/pointer_file.hpp"
#include "core/repo/repo.hpp"
#include "repo_test_util.hpp"

namespace vek {
namespace {

using namespace std::chrono_literals;
using cbor::Value;
using testing::read;
using testing::TempDir;
using testing::write;
namespace stdfs = std::filesystem;

// 32 hex digits, the text form of a 16-byte workspace id; several tests cut one digit off to get
// an invalid id.
const std::string kWs = "0123456789abcdef0123456789abcdef";

// A repository directory as creation lays it down, without any operation.
void make_repo(const stdfs::path& root, std::string_view format = kFormat2, bool bare = false) {
  // No `ops/head` is written, so opening works but reading the current operation fails until a
  // test stores one.
  stdfs::create_directories(root / ".vek" / "objects");
  stdfs::create_directories(root / ".vek" / "ops");
  write(root / ".vek" / "format", std::string(format));
  // A bare repository has an empty marker file in place of a workspace id.
  if (bare) write(root / ".vek" / "bare", "");
  else write(root / ".vek" / "workspace", kWs);
}

class RepoTest : public ::testing::Test {
 protected:
  // Has to be declared before `home`: members are initialised in declaration order, and the
  // initialiser of `home` uses this path.
  TempDir tmp;
  // Keep the per-user configuration of whoever runs the tests out of them.
  testing::EnvVar home{"VEK_HOME", (tmp / "user").c_str()};
};

TEST_F(RepoTest, OpensFromASubdirectoryAndRootIsWhereVekIs) {
  make_repo(tmp / "w");
  stdfs::create_directories(tmp / "w" / "a" / "b" / "c");
  auto r = Repo::open(tmp / "w" / "a" / "b" / "c", fs::posix());
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->root, tmp / "w");
  EXPECT_EQ(r->repo_dir, tmp / "w" / ".vek");
  EXPECT_EQ(r->workspace_id.to_hex(), kWs);
  EXPECT_FALSE(r->bare);
  EXPECT_TRUE(r->exec_bits && r->symlinks);
  // There is no config file and no bookmark file here, so this is the built-in default.
  EXPECT_EQ(r->config.bookmark, "main");
  EXPECT_EQ(r->user_config_path, tmp / "user" / "config.toml");
  EXPECT_EQ(r->user_keys_dir, tmp / "user" / "keys");
}

TEST_F(RepoTest, NotFoundNamesTheCanonicalStart) {
  stdfs::create_directories(tmp / "x" / "y");
  // The detour through `..` must be gone from the message, which names x/y. The search goes on
  // above the temporary directory, so the test holds only while none of its parents contains a
  // `.vek`.
  auto r = Repo::open(tmp / "x" / "y" / ".." / "y", fs::posix());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "no vek repository found at or above " + (tmp / "x" / "y").string() +
                                       "; start one with `vek init` or `vek clone URL`");
  // A start directory that does not exist is an I/O error, not the result of a search that found
  // nothing.
  auto missing = Repo::open(tmp / "nope", fs::posix());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, Error::Kind::Io);
}

TEST_F(RepoTest, DanglingLinkIsPassedOverAndALinkToADirectoryCounts) {
  make_repo(tmp / "outer");
  stdfs::create_directories(tmp / "outer" / "inner");
  // The target is never created, so the search has to treat this link as no `.vek` at all and go
  // on to `outer`.
  stdfs::create_symlink(tmp / "gone", tmp / "outer" / "inner" / ".vek");
  auto r = Repo::open(tmp / "outer" / "inner", fs::posix());
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->root, tmp / "outer");

  make_repo(tmp / "real");
  stdfs::create_directories(tmp / "linked");
  stdfs::create_symlink(tmp / "real" / ".vek", tmp / "linked" / ".vek");
  auto l = Repo::open(tmp / "linked", fs::posix());
  ASSERT_TRUE(l) << l.error().to_string();
  // The root is the directory that holds the link, not the one the link leads to.
  EXPECT_EQ(l->root, tmp / "linked");
}

struct FormatCase {
  std::string text;
  std::string error;
};

TEST_F(RepoTest, FormatFileChecks) {
  // The file is compared exactly but quoted trimmed in the error. A known format name without its
  // newline, or with two, is therefore refused with a message that looks like the valid name.
  std::vector<FormatCase> cases = {
      {"vek repository format 2", "unsupported repository format: vek repository format 2"},
      {"vek repository format 3\n", "unsupported repository format: vek repository format 3"},
      {"  junk \n\n", "unsupported repository format: junk"},
      {"vek repository format 2\n\n", "unsupported repository format: vek repository format 2"},
  };
  for (const auto& c : cases) {
    TempDir d;
    make_repo(d.path(), c.text);
    auto r = Repo::open(d.path(), fs::posix());
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().to_string(), c.error);
  }
  TempDir none;
  make_repo(none.path());
  stdfs::remove(none / ".vek" / "format");
  auto r = Repo::open(none.path(), fs::posix());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Error::Kind::Io);
}

TEST_F(RepoTest, BrokenWorkspaceOrConfigIsReportedBeforeTheFormat) {
  // Format 9 is unsupported, so a format check made first would hide the errors expected below.
  // Getting those errors proves that the workspace id and the config are read earlier.
  make_repo(tmp / "a", "vek repository format 9\n");
  write(tmp / "a" / ".vek" / "workspace", "xyz");
  EXPECT_EQ(Repo::open(tmp / "a", fs::posix()).error().to_string(), "corrupt .vek/workspace");
  write(tmp / "a" / ".vek" / "workspace", kWs.substr(1));
  EXPECT_EQ(Repo::open(tmp / "a", fs::posix()).error().to_string(), "corrupt .vek/workspace");
  // With the file gone the error is an I/O one; `corrupt` is kept for a file that exists with bad
  // content.
  stdfs::remove(tmp / "a" / ".vek" / "workspace");
  EXPECT_EQ(Repo::open(tmp / "a", fs::posix()).error().kind, Error::Kind::Io);
  make_repo(tmp / "b", "vek repository format 9\n");
  // A directory stands where the config file belongs, so reading it fails even for a user whom
  // file permissions would not stop.
  stdfs::create_directories(tmp / "b" / ".vek" / "config");  // unreadable as a file
  EXPECT_EQ(Repo::open(tmp / "b", fs::posix()).error().kind, Error::Kind::Io);
}

TEST_F(RepoTest, BareRepositoryHasTheZeroWorkspaceAndIgnoresItsFile) {
  make_repo(tmp / "b", kFormat2, true);
  // In a bare repository this text is not parsed; otherwise opening would fail with `corrupt
  // .vek/workspace`.
  write(tmp / "b" / ".vek" / "workspace", "garbage");
  auto r = Repo::open(tmp / "b", fs::posix());
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(r->bare);
  EXPECT_TRUE(r->workspace_id.is_zero());
  auto lock = r->lock_working_copy(0ms);
  ASSERT_TRUE(lock);
  // Locking succeeds so that callers need no special case, but there is no working copy to guard:
  // no file is held and no `workspaces` directory appears.
  EXPECT_FALSE(lock->holds_file());
  EXPECT_FALSE(stdfs::exists(tmp / "b" / ".vek" / "workspaces"));
}

TEST_F(RepoTest, WorkspaceBookmarkFile) {
  make_repo(tmp / "w");
  write(tmp / "w" / ".vek" / "config", "workspace.bookmark = dev\n");
  auto bm = tmp / "w" / ".vek" / "workspaces" / kWs / "bookmark";
  // Only blanks, so the file counts as unset and the value `dev` from the config stays in force. A
  // name is trimmed before use, as the next write shows.
  write(bm, " \n");
  EXPECT_EQ(Repo::open(tmp / "w", fs::posix())->config.bookmark, "dev");
  write(bm, "  topic \n");
  EXPECT_EQ(Repo::open(tmp / "w", fs::posix())->config.bookmark, "topic");
}

TEST_F(RepoTest, UserConfigIsLoadedAndRepositoryWins) {
  make_repo(tmp / "w");
  // Both files set core.sign. The repository's `seal` wins over the user's `change`, which leaves
  // sign_changes false, while author.name is set only here and comes through.
  write(tmp / "user" / "config.toml", "author.name = U\ncore.sign = change\n");
  write(tmp / "w" / ".vek" / "config", "core.sign = seal\n");
  auto r = Repo::open(tmp / "w", fs::posix());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->config.author_name, "U");
  EXPECT_FALSE(r->config.sign_changes);
  // Another user directory reloads the configuration and keeps the bookmark file in force.
  write(tmp / "w" / ".vek" / "workspaces" / kWs / "bookmark", "feature");
  write(tmp / "other" / "config.toml", "author.name = O\n");
  // The call consumes the repository held in `r`, so only `moved` is used from here on.
  Repo moved = std::move(*r).with_user_dir(tmp / "other");
  EXPECT_EQ(moved.config.author_name, "O");
  EXPECT_EQ(moved.config.bookmark, "feature");
  EXPECT_EQ(moved.user_keys_dir, tmp / "other" / "keys");
}

TEST_F(RepoTest, SaveConfigKeepsOnlyValidEntriesOwnerOnly) {
  make_repo(tmp / "w");
  // The invalid core.sign line does not stop the repository from opening, but it is not kept
  // either: the saved file below no longer has it.
  write(tmp / "w" / ".vek" / "config", "core.sign = bogus\nauthor.name = A\n");
  auto r = Repo::open(tmp / "w", fs::posix());
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->set_config("remote.origin.url", "https://h"));
  ASSERT_TRUE(r->set_config("remote.origin.token", "tok"));
  // An empty value takes the entry out, so author.name is missing from the saved text.
  ASSERT_TRUE(r->set_config("author.name", ""));
  EXPECT_EQ(r->config.author_name, "");
  auto bad = r->set_config("core.checkpoint-interval", "x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "expected a number, got x");
  // Written out as it is, this value would end its line and add an author.key entry of its own. It
  // has to be refused, and the error must not repeat that part of the value.
  auto inject = r->set_config("remote.origin.token", "t\nauthor.key = 00");
  ASSERT_FALSE(inject);
  EXPECT_EQ(inject.error().to_string().find("author.key"), std::string::npos);
  ASSERT_TRUE(r->save_config());
  // Entries are written sorted by key, with token before url although url was set first, and the
  // values quoted.
  EXPECT_EQ(read(tmp / "w" / ".vek" / "config"),
            "remote.origin.token = \"tok\"\nremote.origin.url = \"https://h\"\n");
  struct stat st;
  ASSERT_EQ(::stat((tmp / "w" / ".vek" / "config").c_str(), &st), 0);
  // The config can hold a token, so group and others get no access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(RepoTest, UserDirectoryFromTheEnvironment) {
  {
    // An empty VEK_HOME still counts as set: it hides XDG_CONFIG_HOME and leaves the paths
    // relative to the current directory.
    testing::EnvVar a("VEK_HOME", ""), b("XDG_CONFIG_HOME", "/x");
    EXPECT_EQ(repo::user_keys_dir(), stdfs::path("keys"));
    EXPECT_EQ(repo::user_config_path(), stdfs::path("config.toml"));
  }
  {
    // With VEK_HOME absent, XDG_CONFIG_HOME comes before HOME and gets `vek` appended; the next
    // block shows HOME with `.config/vek`.
    testing::EnvVar a("VEK_HOME", nullptr), b("XDG_CONFIG_HOME", "/x"), c("HOME", "/h");
    EXPECT_EQ(repo::user_dir(), stdfs::path("/x/vek"));
  }
  {
    testing::EnvVar a("VEK_HOME", nullptr), b("XDG_CONFIG_HOME", nullptr), c("HOME", "/h");
    EXPECT_EQ(repo::user_dir(), stdfs::path("/h/.config/vek"));
  }
  {
    // The byte 0xff is not valid UTF-8, so XDG_CONFIG_HOME is treated as unset. With HOME missing
    // too, the current directory takes its place.
    testing::EnvVar a("VEK_HOME", nullptr), b("XDG_CONFIG_HOME", "\xff"), c("HOME", nullptr);
    EXPECT_EQ(repo::user_dir(), stdfs::path("./.config/vek"));
  }
}

// ---- secondary workspaces

TEST(PointerFile, ParseTable) {
  struct Case {
    const char* name;
    std::string text;
    bool valid;
    std::string vekdir;
  };
  std::string id = kWs;
  // Lines may come in any order, unknown ones are skipped, and spaces and carriage returns around
  // values are dropped. For a repeated key the last line counts even when it is bad: a valid id
  // followed by `workspace: zz` leaves no id at all. An empty path passes here because the parser
  // does not judge the path; `Repo::open` does that.
  std::vector<Case> cases = {
      {"plain", "vekdir: /r/.vek\nworkspace: " + id + "\n", true, "/r/.vek"},
      {"other order, extra lines, CRLF", "x: y\r\nworkspace: " + id + "\r\nnote\nvekdir:   /r/.vek  \r\n", true, "/r/.vek"},
      {"upper-case id", "vekdir: /r/.vek\nworkspace: " + std::string(32, 'A') + "\n", true, "/r/.vek"},
      {"empty path", "vekdir:\nworkspace: " + id, true, ""},
      {"31 digits", "vekdir: /r/.vek\nworkspace: " + id.substr(1) + "\n", false, ""},
      {"no vekdir", "workspace: " + id + "\n", false, ""},
      {"no id", "vekdir: /r/.vek\n", false, ""},
      {"later bad id clears", "workspace: " + id + "\nvekdir: /r/.vek\nworkspace: zz\n", false, ""},
      {"later line wins", "vekdir: /a/.vek\nvekdir: /b/.vek\nworkspace: " + id, true, "/b/.vek"},
  };
  for (const auto& c : cases) {
    auto p = workspace::parse_pointer_file(c.text);
    EXPECT_EQ(p.has_value(), c.valid) << c.name;
    if (p && c.valid) {
      EXPECT_EQ(p->vekdir, stdfs::path(c.vekdir)) << c.name;
    }
  }
  // Text made by the formatter has to be readable by the parser, with the id unchanged.
  auto p = workspace::parse_pointer_file(workspace::format_pointer_file("/m/.vek", *WorkspaceId::from_hex(id)));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->id.to_hex(), id);
}

TEST_F(RepoTest, SecondaryWorkspaceOpensTheMainRepository) {
  make_repo(tmp / "main");
  // 31 zeros and a 2 make the 32 digits of a valid id that differs from the one in the main
  // repository.
  std::string ws2 = std::string(31, '0') + "2";
  write(tmp / "main" / ".vek" / "workspaces" / ws2 / "bookmark", "side\n");
  stdfs::create_directories(tmp / "second" / "sub");
  // Here `.vek` is a plain file, not a directory, and points to the main repository by absolute
  // path.
  write(tmp / "second" / ".vek", "vekdir: " + (tmp / "main" / ".vek").string() + "\nworkspace: " + ws2 + "\n");
  auto r = Repo::open(tmp / "second" / "sub", fs::posix());
  ASSERT_TRUE(r) << r.error().to_string();
  // Root and repository directory now part: working files belong to `second`, while objects,
  // operations and the bookmark file stay under `main`.
  EXPECT_EQ(r->root, tmp / "second");
  EXPECT_EQ(r->repo_dir, tmp / "main" / ".vek");
  EXPECT_EQ(r->workspace_id.to_hex(), ws2);
  EXPECT_EQ(r->config.bookmark, "side");
  EXPECT_FALSE(r->bare);
}

TEST_F(RepoTest, InvalidPointerFiles) {
  make_repo(tmp / "main");
  std::string main_vek = (tmp / "main" / ".vek").string();
  // The causes differ, a short id, no path, a relative path and an absolute path that does not end
  // in `.vek`, yet all four give the same message, naming the pointer file.
  std::vector<std::string> bad = {
      "vekdir: " + main_vek + "\nworkspace: " + kWs.substr(1) + "\n",
      "workspace: " + kWs + "\n",
      // Only an absolute path to a `.vek` directory is followed.
      "vekdir: main/.vek\nworkspace: " + kWs + "\n",
      "vekdir: " + (tmp / "main").string() + "\nworkspace: " + kWs + "\n",
  };
  for (const auto& text : bad) {
    write(tmp / "ws" / ".vek", text);
    auto r = Repo::open(tmp / "ws", fs::posix());
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().to_string(), (tmp / "ws" / ".vek").string() + " is not a valid workspace file");
  }
}

TEST_F(RepoTest, FormatOneIsNotUpgradedThroughAWorkspace) {
  make_repo(tmp / "main", kFormat1);
  write(tmp / "ws" / ".vek", "vekdir: " + (tmp / "main" / ".vek").string() + "\nworkspace: " + kWs + "\n");
  auto r = Repo::open(tmp / "ws", fs::posix());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "unsupported repository format: vek repository format 1");
  // Opening through a pointer file must not start the upgrade that a direct open would do, so the
  // format file keeps its old text.
  EXPECT_EQ(read(tmp / "main" / ".vek" / "format"), kFormat1);
}

// ---- repository id

TEST_F(RepoTest, IdIsDrawnOnceAndReadBack) {
  make_repo(tmp / "w");
  auto r = Repo::open(tmp / "w", fs::posix());
  ASSERT_TRUE(r);
  // No id file exists yet, so this first call draws the id and writes it; the second call below
  // must return the same one instead of drawing again.
  auto first = r->id();
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_FALSE(first->is_zero());
  EXPECT_EQ(read(tmp / "w" / ".vek" / "id"), first->to_hex());
  EXPECT_EQ(*r->id(), *first);
}

TEST_F(RepoTest, IdTextForms) {
  make_repo(tmp / "w");
  auto r = Repo::open(tmp / "w", fs::posix());
  ASSERT_TRUE(r);
  std::string hex = "00112233445566778899aabbccddeeff";
  write(tmp / "w" / ".vek" / "id", "  00112233445566778899AABBCCDDEEFF\n");
  EXPECT_EQ(r->id()->to_hex(), hex);
  // 31 digits, 33 digits and no hex at all. Surrounding blanks and upper case are accepted, as the
  // value above shows, but the length must be exactly 32.
  for (std::string bad : {hex.substr(1), hex + "0", std::string("zz")}) {
    write(tmp / "w" / ".vek" / "id", bad);
    auto e = r->id();
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().to_string(), "corrupt .vek/id");
  }
}

TEST_F(RepoTest, UnboundAndBinding) {
  make_repo(tmp / "w");
  auto r = Repo::open(tmp / "w", fs::posix());
  ASSERT_TRUE(r);
  // No id file has been written at this point, yet binding is refused: the `unbound` marker
  // decides whether an id may be bound, not the absence of an id.
  auto bound = r->bind_id(RepoId::random());
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error().to_string(), "this repository already has an id");
  write(tmp / "w" / ".vek" / "id", std::string(32, 'a'));
  write(tmp / "w" / ".vek" / "unbound", "");
  EXPECT_TRUE(r->is_unbound());
  // While the marker exists the id reads as zero, even though the id file holds 32 valid digits.
  EXPECT_TRUE(r->id()->is_zero());
  EXPECT_EQ(r->bind_id(RepoId{}).error().to_string(), "a repository id cannot be all zero");
  RepoId fresh = RepoId::random();
  // A successful bind replaces the text in the id file and removes the marker, so a second bind
  // would be refused like the first attempt above.
  ASSERT_TRUE(r->bind_id(fresh));
  EXPECT_FALSE(r->is_unbound());
  EXPECT_EQ(read(tmp / "w" / ".vek" / "id"), fresh.to_hex());
  EXPECT_EQ(*r->id(), fresh);
}

// Processes that find no id at the same moment all end up with the one that was written.
TEST_F(RepoTest, RacingProcessesAgreeOnTheId) {
  make_repo(tmp / "w");
  constexpr int kProcs = 6;
  std::vector<std::pair<pid_t, int>> kids;
  for (int i = 0; i < kProcs; ++i) {
    // Each child reports its id through its own pipe, because memory it changes after the fork is
    // not visible to the parent.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      auto r = Repo::open(tmp / "w", fs::posix());
      std::string out = r ? (r->id() ? r->id()->to_hex() : "error") : "error";
      (void)!::write(fds[1], out.data(), out.size());
      ::_exit(0);
    }
    ::close(fds[1]);
    // The parent has already closed its write end, so the read below returns 0 instead of hanging
    // if the child dies without writing.
    kids.push_back({pid, fds[0]});
  }
  std::set<std::string> seen;
  for (auto [pid, fd] : kids) {
    char buf[64];
    ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    ::waitpid(pid, nullptr, 0);
    seen.insert(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0));
  }
  ASSERT_EQ(seen.size(), 1u);
  // One distinct answer is not enough, since every child could have sent `error`; it also has to
  // match the file.
  EXPECT_EQ(*seen.begin(), read(tmp / "w" / ".vek" / "id"));
}

// ---- workspace files and locks

TEST_F(RepoTest, WorkspacePathAndLocks) {
  make_repo(tmp / "w");
  auto r = Repo::open(tmp / "w", fs::posix());
  ASSERT_TRUE(r);
  WorkspaceId id = WorkspaceId::random();
  // The byte 0xff is not valid UTF-8 and is stored as the replacement character U+FFFD, which is
  // EF BF BD in UTF-8.
  ASSERT_TRUE(Repo::write_workspace_path(r->repo_dir, id, "/some/where\xff", fs::posix()));
  EXPECT_EQ(read(Repo::workspace_dir(r->repo_dir, id) / "path"), "/some/where\xEF\xBF\xBD");

  auto lock_path = Repo::workspace_dir(r->repo_dir, r->workspace_id) / "lock";
  {
    auto outer = r->lock_working_copy(0ms);
    ASSERT_TRUE(outer) << outer.error().to_string();
    EXPECT_TRUE(outer->holds_file());
    {
      // The same thread may lock again without waiting. The inner lock holds no file, so dropping
      // it must leave the outer lock's file in place, which is checked right after this block.
      auto inner = r->lock_working_copy(0ms);
      ASSERT_TRUE(inner);
      EXPECT_FALSE(inner->holds_file());
    }
    EXPECT_TRUE(stdfs::exists(lock_path));
    // Another thread waits like another process would.
    std::string other;
    std::thread([&] {
      auto t = r->lock_working_copy(20ms);
      other = t ? "taken" : t.error().to_string();
    }).join();
    // Nesting works per thread: `outer` is still held, so the other thread waits its 20ms and gets
    // the standard message.
    EXPECT_EQ(other, workspace::kWorkingCopyLockMessage);
  }
  EXPECT_FALSE(stdfs::exists(lock_path));

  // The operation lock lives inside this directory, so taking it has to create the directory
  // again.
  stdfs::remove_all(r->repo_dir / "ops");
  {
    auto op_lock = r->lock_op_log(0ms);
    ASSERT_TRUE(op_lock) << op_lock.error().to_string();
    EXPECT_TRUE(stdfs::exists(r->repo_dir / "ops" / "lock"));
    // Unlike the working copy lock, this one does not nest: a second request from the same thread
    // times out.
    auto second = r->lock_op_log(20ms);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().to_string(), "another vek process holds the operation log");
  }
  EXPECT_FALSE(stdfs::exists(r->repo_dir / "ops" / "lock"));
}

TEST_F(RepoTest, ClearWriteBits) {
  write(tmp / "f", "x");
  stdfs::permissions(tmp / "f", stdfs::perms(0664));
  ASSERT_TRUE(repo::clear_write_bits(tmp / "f"));
  // 0664 loses its write bits for owner and group and becomes 0444; the read bits stay.
  EXPECT_EQ(stdfs::status(tmp / "f").permissions(), stdfs::perms(0444));
  EXPECT_EQ(repo::clear_write_bits(tmp / "none").error().kind, Error::Kind::Io);
}

// ---- operation log head

Hash H(std::uint8_t b) {
  Hash h;
  h.bytes.fill(b);
  return h;
}

std::vector<Hash> heads_of(Store& store, const Hash& state) {
  // Any failure gives the single hash of 0xee bytes, which no test expects. A state that cannot be
  // read therefore never passes for one with no heads.
  auto body = store.read_object(state);
  if (!body || body->kind != ObjectKind::State) return {H(0xee)};
  auto s = StateObject::decode(body->body);
  return s ? s->heads : std::vector<Hash>{H(0xee)};
}


TEST_F(RepoTest, OpHeadReadAndCurrentOp) {
  make_repo(tmp / "w");
  auto r = Repo::open(tmp / "w", fs::posix());
  ASSERT_TRUE(r);
  EXPECT_EQ(Repo::read_op_head(r->repo_dir).error().kind, Error::Kind::Io);
  Op op;
  op.command = "vek init";
  op.view.bookmarks["main"] = H(1);
  auto id = r->store.put(ObjectKind::Op, op.encode());
  ASSERT_TRUE(id);
  // The object is stored before the head names it, because reading the current operation follows
  // the head into the store.
  ASSERT_TRUE(Repo::write_op_head(r->repo_dir, *id, fs::posix()));
  EXPECT_EQ(read(r->repo_dir / "ops" / "head").size(), 64u);
  auto cur = r->current_op();
  ASSERT_TRUE(cur) << cur.error().to_string();
  EXPECT_EQ(cur->first, *id);
  EXPECT_EQ(cur->second, op);

  auto head = r->repo_dir / "ops" / "head";
  std::string upper = id->to_hex();
  // Upper case and a trailing newline are accepted when the head is read, while the 64 characters
  // checked above leave no room for a newline when it is written.
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  write(head, upper + "\n");
  EXPECT_EQ(*Repo::read_op_head(r->repo_dir), *id);
  // 63 digits, one short of a hash.
  write(head, id->to_hex().substr(1));
  EXPECT_EQ(Repo::read_op_head(r->repo_dir).error().to_string(), "corrupt .vek/ops/head");

  // From here the head itself is well formed, but what it names is wrong: an object of another
  // kind, then one missing from the store, then one that does not decode. Writing the head
  // succeeds each time, so these faults show only when the operation is read.
  auto change = r->store.put(ObjectKind::Change, to_bytes("not an op"));
  ASSERT_TRUE(Repo::write_op_head(r->repo_dir, *change, fs::posix()));
  EXPECT_EQ(r->current_op().error().to_string(), "object " + change->to_hex() + " is a change, expected op");
  ASSERT_TRUE(Repo::write_op_head(r->repo_dir, H(7), fs::posix()));
  EXPECT_EQ(r->current_op().error().to_string(), "object " + H(7).to_hex() + " not found");
  auto junk = r->store.put(ObjectKind::Op, to_bytes("\xa0"));  // an empty map
  ASSERT_TRUE(Repo::write_op_head(r->repo_dir, *junk, fs::posix()));
  EXPECT_EQ(r->current_op().error().to_string(), "schema: missing field 0 (version)");
}

// ---- format-1 upgrade

Value pair_of(Value a, Value b) {
  Value v = Value::array();
  v.as_array().push_back(std::move(a));
  v.as_array().push_back(std::move(b));
  return v;
}

// Not inlined: g++ 12 gives a false array-bounds warning when it follows the buffer into a Value.
[[gnu::noinline]] Value bytes_value(ByteView b) { return Value::bytes(b); }

// An op of the older form: heads per bookmark.
Bytes v1_op(std::vector<Hash> parents, std::uint64_t ms, const std::string& cmd,
            std::map<std::string, std::vector<Hash>> bookmarks, const WorkspaceId& ws, const Hash& wc) {
  // Built by hand because the current encoder writes a single state hash per bookmark, not a list
  // of heads. The heads go in exactly as given, unsorted and with repeats, so the tests can see
  // the upgrade put them in order.
  Value m = Value::map();
  m.as_map()[0] = Value::uint(1);
  m.as_map()[1] = Value::array();
  for (auto& p : parents) m.as_map()[1].as_array().push_back(bytes_value(p.view()));
  m.as_map()[2] = Value::map();
  m.as_map()[2].as_map()[0] = Value::uint(ms);
  m.as_map()[2].as_map()[1] = Value::uint(0);
  m.as_map()[3] = Value::text(cmd);
  Value view = Value::map();
  view.as_map()[0] = Value::array();
  for (auto& [name, heads] : bookmarks) {
    Value hs = Value::array();
    for (auto& h : heads) hs.as_array().push_back(bytes_value(h.view()));
    view.as_map()[0].as_array().push_back(pair_of(Value::text(name), std::move(hs)));
  }
  view.as_map()[1] = Value::array();
  view.as_map()[1].as_array().push_back(pair_of(bytes_value(ws.view()), bytes_value(wc.view())));
  m.as_map()[4] = std::move(view);
  return cbor::encode(m);
}

// Ids of the newest and the oldest operation as stored in the old form, before an upgrade changes
// them.
struct V1Log {
  Hash head;
  Hash first;
};

// init -> commit, and a side op merged into the head: the head has two parents.
V1Log write_v1_log(const stdfs::path& root) {
  auto store = Store::open(root / ".vek" / "objects", fs::posix());
  WorkspaceId ws = *WorkspaceId::from_hex(kWs);
  // An operation's id depends on its content, which includes its parents, so parents have to be
  // stored first. This one has a bookmark with no heads.
  Hash a = *store->put(ObjectKind::Op, v1_op({}, 1000, "vek init", {{"main", {}}}, ws, H(1)));
  Hash b = *store->put(ObjectKind::Op, v1_op({a}, 2000, "vek commit -m one", {{"main", {H(9), H(3), H(9)}}}, ws, H(2)));
  Hash side = *store->put(ObjectKind::Op, v1_op({a}, 2500, "vek bookmark create x", {{"x", {H(4)}}}, ws, H(1)));
  // `b` is the first parent and `side` the second; the upgrade follows only the first.
  Hash m = *store->put(ObjectKind::Op, v1_op({b, side}, 3000, "vek commit -m two (merged with a concurrent operation)",
                                             {{"main", {H(5)}}, {"x", {H(4)}}}, ws, H(6)));
  write(root / ".vek" / "ops" / "head", m.to_hex());
  return {m, a};
}

TEST_F(RepoTest, FormatOneLogIsRewrittenAlongFirstParents) {
  make_repo(tmp / "w", kFormat1);
  write_v1_log(tmp / "w");
  auto r = Repo::open(tmp / "w", fs::posix());
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(read(tmp / "w" / ".vek" / "format"), kFormat2);
  EXPECT_FALSE(stdfs::exists(tmp / "w" / ".vek" / "ops" / "lock"));
  auto cur = r->current_op();
  ASSERT_TRUE(cur) << cur.error().to_string();
  const Op& head = cur->second;
  EXPECT_EQ(head.command, "vek commit -m two (merged with a concurrent operation)");
  EXPECT_EQ(head.hlc.wall_ms, 3000u);
  // Two parents became one, so `side` is no longer part of the log. The chain read below is three
  // operations long: the merged head, `commit -m one` and `init`.
  ASSERT_EQ(head.parents.size(), 1u);
  EXPECT_EQ(heads_of(r->store, head.view.bookmarks.at("main")), std::vector<Hash>{H(5)});
  EXPECT_EQ(head.view.workspaces.at(*WorkspaceId::from_hex(kWs)), H(6));
  EXPECT_TRUE(head.view.remotes.empty() && head.view.tags.empty() && !head.view.policy);

  auto second = r->read_op(head.parents[0]);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->command, "vek commit -m one");
  // The old list was 9, 3, 9; the state object holds it sorted and without the repeat.
  EXPECT_EQ(heads_of(r->store, second->view.bookmarks.at("main")), (std::vector<Hash>{H(3), H(9)}));
  ASSERT_EQ(second->parents.size(), 1u);
  auto first = r->read_op(second->parents[0]);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->command, "vek init");
  EXPECT_TRUE(first->parents.empty());
  // A bookmark without heads is kept and points to a state with an empty list.
  EXPECT_TRUE(heads_of(r->store, first->view.bookmarks.at("main")).empty());

  // Opening again rewrites nothing.
  std::string head_text = read(tmp / "w" / ".vek" / "ops" / "head");
  ASSERT_TRUE(Repo::open(tmp / "w", fs::posix()));
  EXPECT_EQ(read(tmp / "w" / ".vek" / "ops" / "head"), head_text);
}

TEST_F(RepoTest, FormatOneSingleOp) {
  make_repo(tmp / "w", kFormat1);
  auto store = Store::open(tmp / "w" / ".vek" / "objects", fs::posix());
  Hash a = *store->put(ObjectKind::Op, v1_op({}, 5, "vek init", {{"main", {H(2), H(1)}}}, *WorkspaceId::from_hex(kWs), H(1)));
  write(tmp / "w" / ".vek" / "ops" / "head", a.to_hex());
  auto r = Repo::open(tmp / "w", fs::posix());
  ASSERT_TRUE(r) << r.error().to_string();
  auto cur = r->current_op();
  ASSERT_TRUE(cur);
  // The rewritten operation names a state object where the old one listed heads, so its content
  // and with it its id are different.
  EXPECT_NE(cur->first, a);
  EXPECT_TRUE(cur->second.parents.empty());
  EXPECT_EQ(heads_of(r->store, cur->second.view.bookmarks.at("main")), (std::vector<Hash>{H(1), H(2)}));
}

TEST_F(RepoTest, FormatOneUpgradeFailures) {
  make_repo(tmp / "w", kFormat1);
  EXPECT_EQ(Repo::open(tmp / "w", fs::posix()).error().kind, Error::Kind::Io);  // no head
  // Each step repairs the previous fault and puts in the next, all in one repository: no head, an
  // unreadable head, a head naming a missing object, and an object that is no operation.
  write(tmp / "w" / ".vek" / "ops" / "head", "abc");
  EXPECT_EQ(Repo::open(tmp / "w", fs::posix()).error().to_string(), "corrupt .vek/ops/head");
  write(tmp / "w" / ".vek" / "ops" / "head", H(3).to_hex());
  EXPECT_EQ(Repo::open(tmp / "w", fs::posix()).error().to_string(), "object " + H(3).to_hex() + " not found");
  auto store = Store::open(tmp / "w" / ".vek" / "objects", fs::posix());
  Hash junk = *store->put(ObjectKind::Op, to_bytes("\x80"));  // an empty array
  write(tmp / "w" / ".vek" / "ops" / "head", junk.to_hex());
  EXPECT_EQ(Repo::open(tmp / "w", fs::posix()).error().to_string(), "schema: op: expected map");
  // The format file still names format 1 after every failure, so a later open tries the upgrade
  // again.
  EXPECT_EQ(read(tmp / "w" / ".vek" / "format"), kFormat1);
}

// A stop between writing the rewritten head and the format file: the next open finds a head
// that is already in the new form and only writes the format file.
TEST_F(RepoTest, FormatOneUpgradeRecoversFromAStopBetweenItsWrites) {
  make_repo(tmp / "w", kFormat1);
  V1Log log = write_v1_log(tmp / "w");
  fs::FaultyFs faulty;
  // Renaming the format file into place fails with EIO, which stops the upgrade after the head has
  // been rewritten but before the new format is recorded.
  faulty.inject({fs::FaultyFs::Op::Rename, "format", 0, -1, EIO});
  auto failed = Repo::open(tmp / "w", faulty);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, Error::Kind::Io);
  EXPECT_EQ(read(tmp / "w" / ".vek" / "format"), kFormat1);
  std::string rewritten = read(tmp / "w" / ".vek" / "ops" / "head");
  // The new head is already on disk while the format still says 1, the half-finished state that
  // the next open has to recognise.
  EXPECT_NE(rewritten, log.head.to_hex());

  auto r = Repo::open(tmp / "w", fs::posix());
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(read(tmp / "w" / ".vek" / "format"), kFormat2);
  // The head must stay as it is: converting it a second time would read new-form operations as old
  // ones.
  EXPECT_EQ(read(tmp / "w" / ".vek" / "ops" / "head"), rewritten);
  EXPECT_EQ(r->current_op()->second.command, "vek commit -m two (merged with a concurrent operation)");
}

// ---- after-commit maintenance

// 4096 loose objects stay loose; one more and they all go into a pack.
TEST_F(RepoTest, PackIfManyLoose) {
  make_repo(tmp / "w");
  fs::FaultyFs quick;
  quick.set_skip_sync(true);  // thousands of tiny files: no need to reach the disk
  auto r = Repo::open(tmp / "w", quick);
  ASSERT_TRUE(r);
  for (std::uint32_t i = 0; i < kLooseLimit; ++i) {
    // A different text for each number gives each object an id of its own, so the loose count
    // really reaches the limit.
    std::string body = "blob " + std::to_string(i);
    ASSERT_TRUE(r->store.put(ObjectKind::Chunk, to_bytes(body)));
  }
  // Exactly at the limit nothing is packed. The call still succeeds, so success does not tell
  // whether a pack was made.
  ASSERT_TRUE(r->pack_if_many_loose());
  EXPECT_EQ(r->store.loose_objects()->size(), kLooseLimit);
  EXPECT_EQ(r->store.pack_count(), 0u);
  ASSERT_TRUE(r->store.put(ObjectKind::Chunk, to_bytes("one more")));
  ASSERT_TRUE(r->pack_if_many_loose());
  EXPECT_EQ(r->store.loose_objects()->size(), 0u);
  EXPECT_EQ(r->store.pack_count(), 1u);
  // The loose files are gone by now, so this read, using an id computed from the content, has to
  // find the object in the pack.
  EXPECT_TRUE(r->store.read_object(hash::object_id(ObjectKind::Chunk, to_bytes("one more"))));
}

}  // namespace
}  // namespace vek
