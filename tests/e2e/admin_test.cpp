// The administration commands end to end: init, root, op log, undo, lock and unlock, with
// their summary lines, JSON documents, errors and exit codes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "core/repo/repo.hpp"
#include "tests/e2e/vek_runner.hpp"

namespace vek::e2e {
namespace {

namespace stdfs = std::filesystem;

// A home of its own, so no user configuration leaks in, and a fixed author.
class AdminE2e : public ::testing::Test {
 protected:
  // Passed as VEK_HOME, apart from `dir`, where the repositories are made. Both are new for each
  // test, since the fixture is built anew.
  TempDir home;
  TempDir dir;
  // Resolved through symbolic links, because the tests compare it letter by letter with paths the
  // commands print. It is initialized from `dir`, so it must stay declared after it.
  std::string root = stdfs::canonical(dir.path()).string();

  // An empty `cwd` means the command runs in `root`.
  RunOptions opts(std::string cwd = {}) const {
    return {.env = {{"VEK_HOME", home.path()},
                    {"VEK_AUTHOR_NAME", "Ada Lovelace"},
                    {"VEK_AUTHOR_EMAIL", "ada@example.org"},
                    {"USER", "ada"}},
            .cwd = cwd.empty() ? root : cwd};
  }
  RunResult vek(const std::vector<std::string>& args, std::string cwd = {}) const {
    return run_vek(args, opts(std::move(cwd)));
  }
  // A failed ASSERT leaves only this helper, not the calling test. It also needs a void function,
  // which is why record, returning a Hash, uses EXPECT.
  void init_repo() const { ASSERT_EQ(vek({"init"}).code, 0); }

  // Records an operation on top of the head, as another command would, changing a bookmark.
  Hash record(const std::string& description) const {
    auto repo = Repo::open(root, fs::posix());
    EXPECT_TRUE(repo.has_value());
    auto cur = repo->current_op();
    EXPECT_TRUE(cur.has_value());
    View view = cur->second.view;
    // The bookmark is named after the first 12 characters of the description: "vek bookmark create
    // feature" sets "vek bookmark". UndoMovesBackPastSnapshots looks for that name.
    view.bookmarks[description.substr(0, 12)] = Hash{};
    // The current operation is passed along with the changed copy of its view, so calls in a row
    // stack up.
    auto head = repo->record_op(cur->first, description, view);
    EXPECT_TRUE(head.has_value());
    return *head;
  }
  // Opens the repository anew on each call, so it sees what a command run in between has written.
  Hash head() const {
    auto repo = Repo::open(root, fs::posix());
    return repo->current_op()->first;
  }
};

// Without an identity no change carries an author, so the configured name is not shown as one.
const std::string kNoAuthor =
    "  author   none: changes carry no author until you create an identity with `vek identity create`\n";

// The configuration and the identity are added to the shared home along the way, so the order of
// the steps matters: the first summaries expect neither.
TEST_F(AdminE2e, InitPrintsItsSummaryAndRefusesASecondTime) {
  RunResult r = vek({"init"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "* Initialized vek repository in " + root + "\n  bookmark main\n" + kNoAuthor);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(stdfs::is_directory(root + "/.vek"));

  // The refusal goes to the error stream with exit code 1 and leaves standard output empty.
  RunResult again = vek({"init"});
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, "error: " + root + " is already a vek repository\n");

  RunResult bare = vek({"init", "--bare", "hosted"});
  EXPECT_EQ(bare.code, 0);
  EXPECT_EQ(bare.out, "* Initialized bare vek repository in " + root + "/hosted\n  bookmark main\n" + kNoAuthor);
  EXPECT_TRUE(stdfs::exists(root + "/hosted/.vek/bare"));

  // A configured bookmark shows in the summary.
  std::ofstream(home.path() + "/config.toml") << "workspace.bookmark = \"trunk\"\n";
  // The configuration file stays in place for the rest of the test.
  RunResult other = vek({"init", root + "/other"});
  EXPECT_EQ(other.code, 0);
  EXPECT_NE(other.out.find("\n  bookmark trunk\n"), std::string::npos) << other.out;

  // With an identity, its name and e-mail are what changes carry, whatever the configured name.
  ASSERT_EQ(vek({"identity", "create", "--name", "Ada L.", "--email", "ada@lab.example"}, root + "/other").code, 0);
  // The identity was created from inside "other", yet a new repository beside it shows it: it is
  // not tied to the repository where the command ran.
  RunResult signed_init = vek({"init", root + "/third"});
  EXPECT_EQ(signed_init.code, 0);
  EXPECT_NE(signed_init.out.find("\n  author   Ada L. <ada@lab.example>\n"), std::string::npos) << signed_init.out;
}

TEST_F(AdminE2e, RootInsideAndOutsideARepository) {
  // Must run before init_repo. Outside a repository the plain form is silent and only the exit
  // code tells; the JSON form still prints a valid document, `null`.
  RunResult none = vek({"root"});
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "");
  RunResult none_json = vek({"root", "--json"});
  EXPECT_EQ(none_json.code, 1);
  EXPECT_EQ(none_json.out, "null\n");
  EXPECT_EQ(none_json.err, "");

  init_repo();
  stdfs::create_directories(root + "/a/b");
  EXPECT_EQ(vek({"root"}).out, root + "\n");
  // From a subdirectory the command reports the repository's top, not the directory it was started
  // in.
  RunResult sub = vek({"root"}, root + "/a/b");
  EXPECT_EQ(sub.code, 0);
  EXPECT_EQ(sub.out, root + "\n");

  // The workspace id is read through the library, so the expected JSON can be exact without a
  // fixed id.
  auto repo = Repo::open(root, fs::posix());
  ASSERT_TRUE(repo.has_value());
  RunResult json = vek({"root", "--json"}, root + "/a");
  EXPECT_EQ(json.code, 0);
  EXPECT_EQ(json.out, "{\"root\":\"" + root + "\",\"workspace\":\"" + repo->workspace_id.to_hex() +
                          "\",\"bookmark\":\"main\"}\n");
}

TEST_F(AdminE2e, OpLogLinesAndJson) {
  init_repo();
  // Init itself leaves one operation, so the two records below make three, listed newest first.
  Hash first = head();
  // The description holds a backslash and the letter n, not a real line break. The text log cuts
  // the line there and drops the closing quote with it, while the JSON form keeps the whole
  // description.
  Hash second = record("vek commit -m \"first line\\nsecond line\"");
  Hash third = record("vek log (snapshot)");

  RunResult r = vek({"op", "log"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  // Relative times sit in a 16-column field between the separator and the description.
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < r.out.size();) {
    std::size_t end = r.out.find('\n', start);
    lines.push_back(r.out.substr(start, end - start));
    start = end + 1;
  }
  // Stops the test here on a wrong count, before lines[0] to lines[2] are read.
  ASSERT_EQ(lines.size(), 3u) << r.out;
  // `head` is 17 characters long: the node, a blank, 12 hex digits and " - ". The time field then
  // fills columns 17 to 32, two blanks follow, and the description starts at column 35, counting
  // from 0.
  auto check = [](const std::string& line, const std::string& node, const Hash& id, const std::string& description) {
    std::string head = node + " " + id.to_hex_prefix(12) + " - ";
    EXPECT_TRUE(line.starts_with(head)) << line;
    EXPECT_EQ(line.substr(head.size() + 16, 2), "  ") << line;
    EXPECT_EQ(line.substr(head.size() + 18), description) << line;
  };
  // "@" marks the current operation, "o" the older ones.
  check(lines[0], "@", third, "vek log (snapshot)");
  check(lines[1], "o", second, "vek commit -m \"first line");
  check(lines[2], "o", first, "vek init");

  RunResult json = vek({"op", "log", "--json"});
  EXPECT_EQ(json.code, 0);
  // Ids and times differ from run to run, so the expected document takes them from the
  // repository's own log.
  auto repo = Repo::open(root, fs::posix());
  auto ops = repo->op_log();
  ASSERT_TRUE(ops.has_value());
  ASSERT_EQ(ops->size(), 3u);
  std::string expected = "[";
  // Written as they appear inside JSON: each quote as \" and the backslash before the n doubled.
  const char* commands[] = {"vek log (snapshot)", "vek commit -m \\\"first line\\\\nsecond line\\\"", "vek init"};
  for (std::size_t i = 0; i < 3; ++i) {
    expected += (i ? "," : "");
    // Only the newest entry is both a snapshot and current. Nothing but the "(snapshot)" ending of
    // its description told record_op that it is one.
    expected += "{\"id\":\"" + (*ops)[i].first.to_hex() + "\",\"when_ms\":" +
                std::to_string((*ops)[i].second.hlc.wall_ms) + ",\"command\":\"" + commands[i] +
                "\",\"snapshot\":" + (i == 0 ? "true" : "false") + ",\"current\":" + (i == 0 ? "true" : "false") + "}";
  }
  EXPECT_EQ(json.out, expected + "]\n");
}

TEST_F(AdminE2e, OpLogShowsControlCharactersEscaped) {
  init_repo();
  // Real terminal sequences: the first sets the window title, the second clears the screen.
  // Printed raw, a description could act on the reader's terminal.
  record("vek describe -m \x1b]0;owned\x07\x1b[2J");
  RunResult r = vek({"op", "log"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
  // Each control byte comes out as four visible characters, such as \x1b, while the printable rest
  // stays as it was.
  EXPECT_NE(r.out.find("vek describe -m \\x1b]0;owned\\x07\\x1b[2J\n"), std::string::npos) << r.out;
  // JSON stays exact (escaped the JSON way).
  RunResult json = vek({"op", "log", "--json"});
  EXPECT_NE(json.out.find("\"command\":\"vek describe -m \\u001b]0;owned\\u0007\\u001b[2J\""), std::string::npos)
      << json.out;
}

TEST_F(AdminE2e, UndoMovesBackPastSnapshots) {
  init_repo();
  // With just the init operation there is nothing earlier to go back to.
  RunResult nothing = vek({"undo"});
  EXPECT_EQ(nothing.code, 1);
  EXPECT_EQ(nothing.out, "");
  EXPECT_EQ(nothing.err, "error: nothing to undo\n");

  Hash first = head();
  // Two operations are stacked on init, the upper one a snapshot. A single undo must pass both and
  // land on init.
  record("vek bookmark create feature");
  record("vek status (snapshot)");
  RunResult r = vek({"undo"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  // The line names what was taken back too: the operation under the snapshot.
  EXPECT_EQ(r.out, "* Undone; now at: vek init\n  i undid: vek bookmark create feature\n");
  // The head is the very operation it was before, so undo moved back to it and did not record a
  // new one on top.
  EXPECT_EQ(head(), first);
  auto repo = Repo::open(root, fs::posix());
  EXPECT_FALSE(repo->current_op()->second.view.bookmarks.contains("vek bookmark"));
  // The operations taken back are gone from the log too; only the init line is left.
  RunResult log = vek({"op", "log"});
  EXPECT_EQ(std::count(log.out.begin(), log.out.end(), '\n'), 1) << log.out;
}

// A failed command records nothing, so undo after it takes back the success before it: the
// line says which operation that was.
TEST_F(AdminE2e, UndoAfterAFailedCommandNamesWhatItTookBack) {
  init_repo();
  std::ofstream(stdfs::path(root) / "e.txt") << "e\n";
  // The commit leaves two operations, a snapshot of the new file and the commit itself. Undo steps
  // back from the commit to that snapshot and stops there, as the expected text shows.
  ASSERT_EQ(vek({"commit", "-m", "E"}).code, 0);
  ASSERT_EQ(vek({"squash", "X"}).code, 2);
  RunResult r = vek({"undo"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "* Undone; now at: vek commit (snapshot)\n  i undid: vek commit -m \"E\"\n");
}

TEST_F(AdminE2e, LockAndUnlock) {
  init_repo();
  // The attributes file decides what can be locked: the pattern covers art.psd but not notes.txt.
  std::ofstream(root + "/.vekattributes") << "*.psd lockable\n";
  std::ofstream(root + "/art.psd") << "layers";
  std::ofstream(root + "/notes.txt") << "text";

  RunResult locked = vek({"lock", "art.psd"});
  EXPECT_EQ(locked.code, 0);
  EXPECT_EQ(locked.out, "* Locked art.psd (advisory, local)\n");
  EXPECT_EQ(locked.err, "");
  // The lock is a file below .vek/locks under the locked file's own name.
  EXPECT_TRUE(stdfs::exists(root + "/.vek/locks/art.psd"));

  RunResult unlocked = vek({"unlock", "art.psd"});
  EXPECT_EQ(unlocked.code, 0);
  EXPECT_EQ(unlocked.out, "* Unlocked art.psd\n");

  // The file exists, so the refusal comes from the missing attribute and not from a missing file.
  RunResult refused = vek({"lock", "notes.txt"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "error: notes.txt is not marked lockable in .vekattributes\n");
}

// No init_repo here. "x" does not exist either, but the error is about the repository, so opening
// it comes before looking at the arguments' files.
TEST_F(AdminE2e, CommandsOutsideARepositoryFailWithTheOpeningContext) {
  // The first element spells out its type so that the loop's list type can be deduced; the bare
  // braces after it cannot provide one.
  for (std::vector<std::string> args : {std::vector<std::string>{"undo"}, {"op", "log"}, {"lock", "x"}, {"unlock", "x"}}) {
    RunResult r = vek(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: opening repository: no vek repository found at or above " + root +
                         "; start one with `vek init` or `vek clone URL`\n");
  }
}

}  // namespace
}  // namespace vek::e2e
