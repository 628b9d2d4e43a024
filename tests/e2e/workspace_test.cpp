// Workspaces, checkpoints and the working-copy views end to end: adding a second working copy
// and working in it, listing and forgetting it, `vek checkpoint`, diff, show and log of edits
// not yet committed, and blame's text column.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "core/repo/repo.hpp"
#include "tests/e2e/vek_runner.hpp"

namespace vek::e2e {
namespace {

namespace stdfs = std::filesystem;

// Each test drives the vek command against a fresh repository in temporary directories, then
// checks the exact text it prints, the files it leaves and the operations it recorded. SetUp runs
// init in base/wc, which is the default directory for later commands. The put and commit helpers
// build up content and history, and add makes a further workspace and hands back its short id for
// later commands. op_commands goes round the command line and opens the repository through the
// library, so a test can tell which operations a command recorded. Googletest builds a new fixture
// for each test, so no state passes between them.
class WorkspaceE2e : public ::testing::Test {
 protected:
  // Passed as VEK_HOME, so the commands do not use the home of whoever runs the tests.
  TempDir home;
  TempDir dir;
  // Expected messages are compared with whole paths, so symbolic links in the temporary
  // directory's own path are resolved first. Members initialize in declaration order: dir must
  // stay above base, and base above wc.
  std::string base = stdfs::canonical(dir.path()).string();
  std::string wc = base + "/wc";

  void SetUp() override {
    stdfs::create_directories(wc);
    auto r = vek({"init"});
    // A fatal failure in SetUp makes googletest skip the test body, so no test runs without a
    // repository.
    ASSERT_EQ(r.code, 0) << r.err;
  }

  RunResult vek(const std::vector<std::string>& args, const std::string& cwd = {}) const {
    RunOptions opt;
    opt.cwd = cwd.empty() ? wc : cwd;
    // Colour, language and author are fixed here because the tests match output literally.
    opt.env = {{"VEK_HOME", home.path()}, {"NO_COLOR", "1"}, {"LANG", "C"}, {"LC_ALL", std::nullopt},
               {"LC_CTYPE", std::nullopt}, {"VEK_AUTHOR_NAME", "Ada"}, {"VEK_AUTHOR_EMAIL", "ada@example.org"}};
    return run_vek(args, opt);
  }
  // Takes a whole path, not one relative to wc, and replaces any earlier content. Binary mode
  // keeps carriage returns and newlines exactly as given.
  static void put(const std::string& path, const std::string& text) {
    stdfs::create_directories(stdfs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }
  void commit(const std::string& msg, const std::string& cwd = {}) const {
    auto r = vek({"commit", "-m", msg}, cwd);
    // ASSERT leaves only this helper. The test is marked failed but carries on with its next
    // statement.
    ASSERT_EQ(r.code, 0) << r.err;
  }
  // The id shown by `workspace add`.
  std::string add(const std::string& path, const std::vector<std::string>& changes = {}) const {
    std::vector<std::string> args = {"workspace", "add", path};
    args.insert(args.end(), changes.begin(), changes.end());
    auto r = vek(args);
    // ASSERT macros need a function returning void, so failures here are recorded without
    // stopping. The empty string returned below tells the caller, which asserts that the id is not
    // empty.
    EXPECT_EQ(r.code, 0) << r.err;
    std::smatch m;
    const std::regex line(R"(\* Workspace created at (.*) \(workspace ([0-9a-f]{8})\)\n)");
    if (!std::regex_match(r.out, m, line)) {
      ADD_FAILURE() << r.out;
      return "";
    }
    // The path is given relative to wc, but the message must show it resolved: ../ws2 becomes
    // base/ws2.
    EXPECT_EQ(m[1], stdfs::weakly_canonical(stdfs::path(wc) / path).string());
    return m[2];
  }
  // Commands come newest first, so index 0 is the latest operation.
  std::vector<std::string> op_commands() const {
    auto repo = Repo::open(wc, fs::posix());
    EXPECT_TRUE(repo.has_value());
    auto log = repo->op_log();
    EXPECT_TRUE(log.has_value());
    std::vector<std::string> out;
    if (log)
      for (const auto& [h, op] : *log) out.push_back(op.command);
    return out;
  }
};

TEST_F(WorkspaceE2e, AddWorkInTheSecondWorkspaceListAndForget) {
  put(wc + "/a.txt", "one\n");
  commit("first");
  const std::string ws2 = base + "/ws2";
  const std::string id = add("../ws2");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(read_file(wc + "/a.txt"), read_file(ws2 + "/a.txt"));
  const std::string pointer = read_file(ws2 + "/.vek");
  const std::string vekdir_line = "vekdir: " + wc + "/.vek\n";
  EXPECT_TRUE(pointer.starts_with(vekdir_line + "workspace: " + id)) << pointer;
  // After the vekdir line come 11 characters of "workspace: ", 32 hex digits of id and one
  // newline. The pointer file thus holds the full id, while the command prints its first 8 digits.
  EXPECT_EQ(pointer.size(), vekdir_line.size() + 11 + 32 + 1) << pointer;
  EXPECT_TRUE(pointer.ends_with("\n"));
  auto ops = op_commands();
  // Adding records two operations, the workspace itself and then its checkout, so the checkout is
  // at index 0. The size check guards both reads.
  ASSERT_GE(ops.size(), 2u);
  EXPECT_EQ(ops[0], "vek workspace add (checkout)");
  EXPECT_EQ(ops[1], "vek workspace add " + ws2);

  // Work there: its status and commit are its own, and the shared bookmark moves.
  EXPECT_NE(vek({"status"}, ws2).out.find("nothing to commit, working copy clean"), std::string::npos);
  put(ws2 + "/a.txt", "one\ntwo\n");
  auto st = vek({"status"}, ws2);
  EXPECT_EQ(st.code, 0) << st.err;
  EXPECT_NE(st.out.find("a.txt"), std::string::npos) << st.out;
  EXPECT_NE(vek({"status"}).out.find("nothing to commit, working copy clean"), std::string::npos);
  // The trailing slash gives the same directory in another spelling, and the commit must still
  // find its workspace.
  commit("from the second workspace", ws2 + "/");
  auto root = vek({"root"}, ws2);
  EXPECT_EQ(root.out, ws2 + "\n");
  // Run from the first workspace, which sees the new commit without any pull because both share
  // one repository.
  auto log = vek({"log", "-n", "2"});
  EXPECT_NE(log.out.find("from the second workspace"), std::string::npos) << log.out;

  auto list = vek({"workspace", "list"});
  ASSERT_EQ(list.code, 0) << list.err;
  const std::regex two("([*o]) ([0-9a-f]{8}) (\\S+) - working copy #[0-9a-f]{12}\n"
                       "([*o]) ([0-9a-f]{8}) (\\S+) - working copy #[0-9a-f]{12}\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(list.out, m, two)) << list.out;
  // Lines are sorted by id, so either workspace may come first. Groups 1 to 3 are the first line's
  // marker, id and path, and 4 to 6 the second's. If the new id is in group 2, its marker is group
  // 1 and its path group 3; otherwise they are 4 and 6.
  const bool second_first = m[2] == id;
  EXPECT_EQ(m[second_first ? 1 : 4], "o");
  EXPECT_EQ(m[second_first ? 3 : 6], ws2);
  EXPECT_EQ(m[second_first ? 4 : 1], "*");
  EXPECT_EQ(m[second_first ? 6 : 3], wc);
  EXPECT_LT(std::string(m[2]), std::string(m[5]));  // in id order

  // Asked from the second workspace this time, so the current flag changes sides.
  auto json = vek({"workspace", "list", "--json"}, ws2);
  ASSERT_EQ(json.code, 0) << json.err;
  EXPECT_NE(json.out.find("\"path\":\"" + ws2 + "\",\"current\":true,\"working_copy\":\""), std::string::npos)
      << json.out;
  EXPECT_NE(json.out.find("\"path\":\"" + wc + "\",\"current\":false,\"working_copy\":\""), std::string::npos)
      << json.out;

  // Forgetting the workspace one is in is refused, by path or by id.
  auto self = vek({"workspace", "forget", "."}, ws2);
  EXPECT_EQ(self.code, 1);
  EXPECT_EQ(self.err, "error: cannot forget the workspace you are in\n");
  auto self_id = vek({"workspace", "forget", id}, ws2);
  EXPECT_EQ(self_id.err, "error: cannot forget the workspace you are in\n");

  auto forgot = vek({"workspace", "forget", id});
  ASSERT_EQ(forgot.code, 0) << forgot.err;
  EXPECT_EQ(forgot.out, "* Forgot workspace " + id + " at " + ws2 + "; its files were left in place.\n");
  EXPECT_EQ(op_commands()[0], "vek workspace forget " + id);
  EXPECT_TRUE(stdfs::exists(ws2 + "/a.txt"));
  auto after = vek({"workspace", "list"});
  EXPECT_TRUE(std::regex_match(after.out, std::regex("\\* [0-9a-f]{8} " + wc + " - working copy #[0-9a-f]{12}\n")))
      << after.out;
}

TEST_F(WorkspaceE2e, AddOfNamedChangesAndRefusals) {
  put(wc + "/a.txt", "one\n");
  commit("first");
  put(wc + "/a.txt", "two\n");
  commit("second");
  auto log = vek({"log", "--json"});
  // The first change's id prefix from the log document: its last record.
  std::smatch m;
  // The id must belong to the change whose message is "first". No field pattern can cross a quote,
  // so a match begun in the record of "second" fails at its message and cannot run on into the
  // next record.
  ASSERT_TRUE(std::regex_search(log.out, m, std::regex(R"re("change_id":"([0-9a-f]{8})[0-9a-f]*","author":"[^"]*","author_key":"[0-9a-f]*","when_ms":[0-9]+,"message":"first")re")))
      << log.out;
  // The same change twice is passed on twice; the state is that change's.
  ASSERT_FALSE(add("../old", {m[1], m[1]}).empty());
  EXPECT_EQ(read_file(base + "/old/a.txt"), "one\n");

  // Creates base/full with one file in it, which makes the directory a refused target.
  put(base + "/full/x", "x");
  auto full = vek({"workspace", "add", "../full"});
  EXPECT_EQ(full.code, 1);
  EXPECT_EQ(full.err, "error: ../full exists and is not empty\n");
  auto inside = vek({"workspace", "add", "sub/dir"});
  EXPECT_EQ(inside.err, "error: a workspace cannot be inside another workspace of the same repository\n");
  auto unknown = vek({"workspace", "add", "../new", "zz"});
  EXPECT_EQ(unknown.err, "error: no change matches zz\n");
  // The refusal over the unknown change must leave no new directory behind.
  EXPECT_FALSE(stdfs::exists(base + "/new"));
}

TEST_F(WorkspaceE2e, ForgetNamesWorkspacesByPrefixOrPath) {
  const std::string a = add("../a");
  const std::string b = add("../b");
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  // An empty text is a prefix of every id: ambiguous with three workspaces.
  EXPECT_EQ(vek({"workspace", "forget", ""}).err, "error:  is ambiguous\n");
  std::string upper = a;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Prefixes match by case. An id made only of decimal digits, such as 12345678, has no upper-case
  // form, so the command would really forget the workspace that the steps below still need.
  if (upper != a) {
    EXPECT_EQ(vek({"workspace", "forget", upper}).err, "error: no workspace matches " + upper + "\n");
  }
  EXPECT_EQ(vek({"workspace", "forget", "../nowhere"}).err, "error: no workspace matches ../nowhere\n");

  // Through a symbolic link to the directory, and by a relative path.
  stdfs::create_directory_symlink(base + "/a", base + "/link");
  auto by_link = vek({"workspace", "forget", "../link"});
  ASSERT_EQ(by_link.code, 0) << by_link.err;
  // The message names the real directory, not the link it was reached through.
  EXPECT_EQ(by_link.out, "* Forgot workspace " + a + " at " + base + "/a; its files were left in place.\n");
  auto by_path = vek({"workspace", "forget", "../b/"});
  ASSERT_EQ(by_path.code, 0) << by_path.err;
  EXPECT_NE(by_path.out.find(b), std::string::npos);
}

TEST_F(WorkspaceE2e, ListShowsWorkspacesTheViewDoesNotHave) {
  auto repo = Repo::open(wc, fs::posix());
  ASSERT_TRUE(repo.has_value());
  WorkspaceId stray;
  stray.bytes.fill(0xab);
  // Writes only the path record, with no operation, so the view knows nothing of this id. No
  // directory is created at base/stray either, and the listing must still succeed.
  ASSERT_TRUE(Repo::write_workspace_path(repo->repo_dir, stray, base + "/stray", fs::posix()).has_value());
  auto list = vek({"workspace", "list"});
  ASSERT_EQ(list.code, 0) << list.err;
  // The text list shows the first 8 hex digits of the id, abababab from bytes of 0xab, whereas the
  // JSON below carries all of them.
  EXPECT_NE(list.out.find("o abababab " + base + "/stray - not in view\n"), std::string::npos) << list.out;
  auto json = vek({"workspace", "list", "--json"});
  EXPECT_NE(json.out.find("{\"id\":\"" + stray.to_hex() + "\",\"path\":\"" + base +
                          "/stray\",\"current\":false,\"working_copy\":null}"),
            std::string::npos)
      << json.out;
}

TEST_F(WorkspaceE2e, CheckpointCommand) {
  put(wc + "/a.txt", "one\n");
  commit("first");
  const std::regex line(R"(\* Checkpoint #([0-9a-f]{12}) of (1 change|2 changes) \(([0-9]+) bytes\) for main\n)");
  auto r = vek({"checkpoint"});
  ASSERT_EQ(r.code, 0) << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r.out, m, line)) << r.out;
  EXPECT_EQ(m[2], "1 change");
  // The command prints 12 digits of the hash, so the file is checked only for that beginning.
  EXPECT_TRUE(read_file(wc + "/.vek/checkpoints/main").starts_with(std::string(m[1]))) << m[1];
  EXPECT_GT(std::stoull(m[3]), 0u);

  put(wc + "/a.txt", "two\n");
  commit("second");
  r = vek({"checkpoint"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The match results point into r.out, which the second run replaced, so m must be filled again
  // before it is read.
  ASSERT_TRUE(std::regex_match(r.out, m, line)) << r.out;
  // The count covers the whole history, not just the changes since the previous checkpoint, which
  // would be 1.
  EXPECT_EQ(m[2], "2 changes");
  EXPECT_TRUE(read_file(wc + "/.vek/checkpoints/main").starts_with(std::string(m[1])));
}

TEST_F(WorkspaceE2e, DiffShowAndLogSeeEditsNotYetCommitted) {
  put(wc + "/a.txt", "one\n");
  commit("first");
  // Right after a commit the manifest vouches for the files: log takes no snapshot.
  const std::size_t ops_after_commit = op_commands().size();
  auto quiet = vek({"log", "-n", "1"});
  EXPECT_NE(quiet.out.find("(working copy)  (clean)\n"), std::string::npos) << quiet.out;
  EXPECT_EQ(op_commands().size(), ops_after_commit);

  put(wc + "/a.txt", "one\ntwo\n");
  put(wc + "/b.txt", "new\n");

  auto diff = vek({"diff"});
  ASSERT_EQ(diff.code, 0) << diff.err;
  EXPECT_NE(diff.out.find("+two\n"), std::string::npos) << diff.out;
  EXPECT_NE(diff.out.find("+new\n"), std::string::npos) << diff.out;
  EXPECT_EQ(op_commands()[0], "vek diff (snapshot)");

  // Edited again after the last snapshot, so the JSON must come from a new one. One unchanged line
  // precedes the two added lines, hence base_line 1 and nothing removed.
  put(wc + "/a.txt", "one\ntwo\nthree\n");
  auto json = vek({"diff", "--json"});
  ASSERT_EQ(json.code, 0) << json.err;
  EXPECT_NE(json.out.find("\"path\":\"a.txt\",\"kind\":\"modified\",\"from\":null,\"hunks\":[{\"base_line\":1,"
                          "\"added\":[\"two\\n\",\"three\\n\"],\"removed\":[]}]"),
            std::string::npos)
      << json.out;

  put(wc + "/a.txt", "one\nfour\n");
  auto show = vek({"show", "@"});
  ASSERT_EQ(show.code, 0) << show.err;
  EXPECT_NE(show.out.find("+four\n"), std::string::npos) << show.out;
  // "three" was in the snapshot taken for the JSON diff. Its absence shows that show recorded the
  // files anew instead of reusing that snapshot.
  EXPECT_EQ(show.out.find("+three\n"), std::string::npos) << show.out;
  EXPECT_EQ(op_commands()[0], "vek show (snapshot)");

  // Puts the files back to their committed state. The last snapshot still held edits, so log must
  // look at the files again to report clean.
  put(wc + "/a.txt", "one\n");
  stdfs::remove(wc + "/b.txt");
  auto clean = vek({"log", "-n", "1"});
  ASSERT_EQ(clean.code, 0) << clean.err;
  EXPECT_NE(clean.out.find("(working copy)  (clean)\n"), std::string::npos) << clean.out;
  put(wc + "/b.txt", "again\n");
  auto dirty = vek({"log", "-n", "1"});
  EXPECT_NE(dirty.out.find("(working copy)  (uncommitted changes)\n"), std::string::npos) << dirty.out;
  EXPECT_EQ(op_commands()[0], "vek log (snapshot)");
}

TEST_F(WorkspaceE2e, BlameKeepsTheCarriageReturnOfALine) {
  // The space after \x07 ends the hex escape; a hex digit there would be read as part of it.
  put(wc + "/crlf.txt", std::string("first\r\nbell\x07 in\r\nlast\n"));
  commit("lines");
  auto r = vek({"blame", "crlf.txt"});
  ASSERT_EQ(r.code, 0) << r.err;
  // "." never matches a carriage return.
  const std::regex line(R"([0-9a-f]{8} unknown ([^\n]*) ([123]) \| ([^\n]*)\n)");
  std::vector<std::string> texts;
  std::string out = r.out;
  for (std::size_t pos = 0; pos < out.size();) {
    std::size_t nl = out.find('\n', pos);
    // Stops the test if the output lacks a final newline. Otherwise npos + 1 would wrap to 0 and
    // the loop would start over without end.
    ASSERT_NE(nl, std::string::npos);
    std::string one = out.substr(pos, nl + 1 - pos);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(one, m, line)) << one;
    texts.push_back(m[3]);
    pos = nl + 1;
  }
  // The carriage return before each newline is kept as a raw byte, while the bell character is
  // shown as the four characters \x07.
  EXPECT_EQ(texts, (std::vector<std::string>{"first\r", "bell\\x07 in\r", "last"}));
}

}  // namespace
}  // namespace vek::e2e
