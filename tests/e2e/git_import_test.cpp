// vek git import, verify, fetch and push driven end to end against histories the real `git`
// makes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/repo_fixture.hpp"

namespace vek::e2e {
namespace {

namespace stdfs = std::filesystem;
using namespace std::string_literals;

class GitBridge : public E2eRepoTest {
 protected:
  std::string git_home = dir.path() + "/git-home";

  // A shell script run with git's identity and a configuration of its own.
  RunResult sh(const std::string& script, const std::string& cwd = {}) {
    RunOptions opt;
    opt.cwd = cwd.empty() ? dir.path() : cwd;
    opt.program = "/bin/sh";
    opt.env = {{"HOME", git_home},
               {"GIT_CONFIG_NOSYSTEM", "1"},
               {"GIT_AUTHOR_NAME", "g"},
               {"GIT_AUTHOR_EMAIL", "g@example.org"},
               {"GIT_COMMITTER_NAME", "g"},
               {"GIT_COMMITTER_EMAIL", "g@example.org"},
               {"GIT_AUTHOR_DATE", "1700000000 +0000"},
               {"GIT_COMMITTER_DATE", "1700000000 +0000"},
               {"LANG", "C"}};
    return run_vek({"-e", "-c", "set -e\n" + script}, opt);
  }
  void sh_ok(const std::string& script, const std::string& cwd = {}) {
    RunResult r = sh(script, cwd);
    ASSERT_EQ(r.code, 0) << r.err;
  }
  RunResult vek_at(const std::string& cwd, const std::vector<std::string>& args) { return vek_in(cwd, args); }

  // The change ids the log of a repository shows, in its order.
  std::vector<std::string> change_ids(const std::string& cwd) {
    std::vector<std::string> out;
    RunResult r = vek_at(cwd, {"log"});
    EXPECT_EQ(r.code, 0) << r.err;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
      if (line.size() < 12 || (line[0] != '*' && line[0] != 'o') || line.find("(working copy)") != std::string::npos)
        continue;
      out.push_back(line.substr(2, 8));
    }
    return out;
  }

  // A digest of every committed change's hash and id, sorted: equal digests, equal imports.
  std::string change_digest(const std::string& cwd) {
    RunResult r = vek_at(cwd, {"log", "--json", "-n", "1000000"});
    EXPECT_EQ(r.code, 0) << r.err;
    std::vector<std::string> keys;
    const std::string start = "{\"hash\":\"", id = "\"change_id\":\"";
    for (std::size_t at = r.out.find(start); at != std::string::npos;) {
      const std::size_t next = r.out.find(start, at + 1);
      const std::string one = r.out.substr(at, next == std::string::npos ? std::string::npos : next - at);
      at = next;
      if (one.find("\"working_copy\":true") != std::string::npos) continue;
      const std::size_t i = one.find(id);
      if (i == std::string::npos) ADD_FAILURE() << one;
      else keys.push_back(one.substr(start.size(), 64) + one.substr(i + id.size(), 32));
    }
    std::sort(keys.begin(), keys.end());
    std::string joined;
    for (const auto& k : keys) joined += (joined.empty() ? "" : "\n") + k;
    std::ofstream(dir.path() + "/keys", std::ios::binary | std::ios::trunc) << joined;
    RunResult sum = sh("sha256sum keys");
    EXPECT_EQ(sum.code, 0) << sum.err;
    return std::to_string(keys.size()) + " " + sum.out.substr(0, 64);
  }
};

// A merge of a second root, a symbolic link, an executable file and a submodule: the import
// reports them, lays the files down, and verify rebuilds every commit; a commit made in Git
// afterwards is reported as one that no change carries.
TEST_F(GitBridge, ImportOfMergesLinksAndSubmodulesVerifies) {
  sh_ok(R"(
git init -q -b main sub && cd sub && echo s > s && git add s && git commit -qm sub && cd ..
git init -q -b main g && cd g
printf 'a\nb\n' > a.txt && git add a.txt && git commit -qm first
printf 'x\n' > run.sh && chmod +x run.sh && ln -s a.txt link && git add . && git commit -qm "exec and link"
git checkout -q --orphan other && git rm -qrf . && printf 'o\n' > o.txt && git add o.txt && git commit -qm "second root"
git checkout -q main && git merge -q --allow-unrelated-histories --no-edit other
git -c protocol.file.allow=always submodule add -q ../sub sm && git commit -qm "add submodule"
)");
  const std::string dest = dir.path() + "/imported";
  RunResult imp = vek_at(dir.path(), {"git", "import", "g", "imported"});
  ASSERT_EQ(imp.code, 0) << imp.err;
  EXPECT_NE(imp.out.find("Imported 5 commits (1 merges) from g main into " + dest), std::string::npos) << imp.out;
  EXPECT_NE(imp.out.find("main now has "), std::string::npos) << imp.out;
  EXPECT_NE(imp.out.find("1 submodule entry imported as subrepos with Git pins"), std::string::npos) << imp.out;
  EXPECT_EQ(change_digest(dest), "5 70c4be038882b7542b291abf5e913b135368160c7652bda808c598fa0e5571ba");

  EXPECT_EQ(read_file(dest + "/a.txt"), "a\nb\n");
  EXPECT_EQ(read_file(dest + "/o.txt"), "o\n");
  EXPECT_TRUE(stdfs::is_symlink(dest + "/link"));
  EXPECT_EQ(stdfs::read_symlink(dest + "/link").string(), "a.txt");
  struct stat st{};
  ASSERT_EQ(::stat((dest + "/run.sh").c_str(), &st), 0);
  EXPECT_NE(st.st_mode & S_IXUSR, 0u);
  EXPECT_NE(read_file(dest + "/.vekmodules").find("[sm]"), std::string::npos);
  RunResult status = vek_at(dest, {"status"});
  EXPECT_EQ(status.code, 0) << status.out << status.err;

  // Without the cache every base is rebuilt from the imported changes, to the very same changes.
  {
    RunOptions opt;
    opt.cwd = dir.path();
    opt.env = {{"VEK_HOME", home}, {"NO_COLOR", "1"}, {"VEK_IMPORT_KEEP", "0"}, {"VEK_TIMINGS", "1"}};
    RunResult rebuilt = run_vek({"git", "import", "g", "rebuilt"}, opt);
    ASSERT_EQ(rebuilt.code, 0) << rebuilt.err;
    EXPECT_NE(rebuilt.err.find("timing git import: 3 bases rebuilt from history"), std::string::npos) << rebuilt.err;
    auto hashes = [&](const std::string& at) {
      std::set<std::string> out;
      std::istringstream in(vek_at(at, {"log"}).out);
      for (std::string line; std::getline(in, line);)
        if (line.starts_with("| #") && line.find(" - unknown - ") == std::string::npos) out.insert(line.substr(2, 13));
      return out;
    };
    EXPECT_EQ(hashes(dest).size(), 5u);
    EXPECT_EQ(hashes(dest), hashes(dir.path() + "/rebuilt"));
  }

  RunResult verify = vek_at(dest, {"git", "verify", "../g"});
  EXPECT_EQ(verify.code, 0) << verify.out << verify.err;
  EXPECT_NE(verify.out.find("Every commit reproduced: 5 commits, "), std::string::npos) << verify.out;
  RunResult last = vek_at(dest, {"git", "verify", "../g", "--last", "2"});
  EXPECT_EQ(last.code, 0) << last.out << last.err;
  EXPECT_NE(last.out.find("The last 2 commits reproduced (3 followed)"), std::string::npos) << last.out;

  // A vek commit after the import does not disturb it; a Git commit vek never saw does.
  {
    std::ofstream(dest + "/later.txt") << "later\n";
    ASSERT_EQ(vek_at(dest, {"commit", "-m", "later"}).code, 0);
  }
  sh_ok("printf 'a\\nB\\n' > a.txt && git commit -qam 'git only'", dir.path() + "/g");
  RunResult differs = vek_at(dest, {"git", "verify", "../g"});
  EXPECT_EQ(differs.code, 1) << differs.out << differs.err;
  EXPECT_NE(differs.out.find("x no imported change carries this commit\n"), std::string::npos) << differs.out;
  EXPECT_NE(differs.out.find(": a.txt differs: line 2: has \"b\", Git has \"B\" (3 lines, Git has 3)\n"),
            std::string::npos)
      << differs.out;
  EXPECT_NE(differs.out.find("2 differences in 6 commits checked"), std::string::npos) << differs.out;
  EXPECT_EQ(differs.err.find("error:"), std::string::npos) << differs.err;

  // Into a directory that holds files already: they are recorded, never overwritten.
  stdfs::create_directories(dir.path() + "/busy");
  std::ofstream(dir.path() + "/busy/a.txt") << "mine\n";
  RunResult busy = vek_at(dir.path(), {"git", "import", "g", "busy"});
  ASSERT_EQ(busy.code, 0) << busy.err;
  EXPECT_NE(busy.out.find("are kept as uncommitted changes; run vek checkout to update the working copy"),
            std::string::npos)
      << busy.out;
  EXPECT_EQ(read_file(dir.path() + "/busy/a.txt"), "mine\n");

  // Into a bookmark that has changes already: refused before Git is read.
  RunResult again = vek_at(dest, {"git", "import", "../g", "../imported2"});
  ASSERT_EQ(again.code, 0) << again.err;
  RunResult twice = vek_at(dir.path() + "/imported2", {"git", "import", "../g", "../imported2"});
  EXPECT_NE(twice.code, 0);
}

// Both sides of a merge added the same paths: a directory with different files in it, a file
// with the same text, a file with texts Git's merge resolved by hand, and a directory on one
// side where the other has a file. The merge's change settles each to Git's one entry, is
// recorded as a resolution, and every commit, the ones built on the merge too, verifies.
TEST_F(GitBridge, MergeOfPathsAddedOnBothSidesIsExact) {
  sh_ok(R"(
git init -q -b main g && cd g && echo base > base.txt && git add . && git commit -qm base
git checkout -q -b side
mkdir -p d/deep && echo peel > d/peel.c && echo same > d/deep/both.c && echo same > same.txt
printf 'one\nside\n' > hand.txt && mkdir x && echo in > x/inner.txt && git add . && git commit -qm "side adds"
git checkout -q main
mkdir -p d/deep && echo read > d/read.c && echo same > d/deep/both.c && echo same > same.txt
printf 'one\nmain\n' > hand.txt && echo file > x && git add . && git commit -qm "main adds"
git merge -q side -m "join" || true
printf 'one\nmain and side\n' > hand.txt && git rm -q --cached x~side 2>/dev/null || true
rm -rf x x~* && mkdir x && echo in > x/inner.txt && git add -A . && git commit -qm "join both"
echo more >> d/peel.c && git commit -qam "after the join"
)");
  RunResult tree = sh("git -C g ls-tree -r --name-only main");
  ASSERT_EQ(tree.out, "base.txt\nd/deep/both.c\nd/peel.c\nd/read.c\nhand.txt\nsame.txt\nx/inner.txt\n");
  RunResult imp = vek_at(dir.path(), {"git", "import", "g", "in"});
  ASSERT_EQ(imp.code, 0) << imp.err;
  const std::string in = dir.path() + "/in";
  RunResult verify = vek_at(in, {"git", "verify", "../g"});
  EXPECT_EQ(verify.code, 0) << verify.out << verify.err;
  EXPECT_NE(verify.out.find("Every commit reproduced: 5 commits, "), std::string::npos) << verify.out;
  EXPECT_EQ(read_file(in + "/d/peel.c"), "peel\nmore\n");
  EXPECT_EQ(read_file(in + "/hand.txt"), "one\nmain and side\n");
  EXPECT_EQ(read_file(in + "/x/inner.txt"), "in\n");
  RunResult files = sh("find in -path in/.vek -prune -o -type f -print | sort");
  EXPECT_EQ(files.out, "in/base.txt\nin/d/deep/both.c\nin/d/peel.c\nin/d/read.c\nin/hand.txt\nin/same.txt\nin/x/inner.txt\n");
  RunResult log = vek_at(in, {"log"});
  EXPECT_NE(log.out.find("(resolution)  join both"), std::string::npos) << log.out;
  RunResult status = vek_at(in, {"status"});
  EXPECT_EQ(status.code, 0) << status.out << status.err;
}

// A submodule removed in Git takes the declarations the import wrote for it along.
TEST_F(GitBridge, RemovedSubmoduleLeavesNoDeclarations) {
  sh_ok(R"(
git init -q -b main sub && cd sub && echo s > s && git add s && git commit -qm sub && cd ..
git init -q -b main g && cd g && echo a > a.txt && git add . && git commit -qm first
git -c protocol.file.allow=always submodule add -q ../sub sm && git commit -qm "add submodule"
git rm -q sm && git rm -qf .gitmodules && git commit -qm "remove submodule"
echo b >> a.txt && git commit -qam later
)");
  RunResult imp = vek_at(dir.path(), {"git", "import", "g", "in"});
  ASSERT_EQ(imp.code, 0) << imp.err;
  RunResult verify = vek_at(dir.path() + "/in", {"git", "verify", "../g"});
  EXPECT_EQ(verify.code, 0) << verify.out << verify.err;
  EXPECT_NE(verify.out.find("Every commit reproduced: 4 commits, "), std::string::npos) << verify.out;
  EXPECT_FALSE(stdfs::exists(dir.path() + "/in/.vekmodules"));
}

// Change ids: an export keeps them in "Change-Id:" trailers and the import takes them back; a
// trailer copied onto another commit, or an id quoted in a message's body, gives no second
// change that id.
TEST_F(GitBridge, ChangeIdsSurviveExportAndImportOnce) {
  put("a.txt", "one\n");
  ASSERT_EQ(vek({"commit", "-m", "first"}).code, 0);
  put("a.txt", "one\ntwo\n");
  ASSERT_EQ(vek({"commit", "-m", "second"}).code, 0);
  ASSERT_EQ(vek({"git", "export", dir.path() + "/out.git"}).code, 0);
  ASSERT_EQ(vek_at(dir.path(), {"git", "import", "out.git", "back"}).code, 0);
  std::vector<std::string> original = change_ids(wc), imported = change_ids(dir.path() + "/back");
  ASSERT_EQ(original.size(), 2u);
  EXPECT_EQ(std::set<std::string>(original.begin(), original.end()),
            std::set<std::string>(imported.begin(), imported.end()));

  const std::string id = "0123456789abcdef0123456789abcdef";
  sh_ok("git init -q -b main c && cd c && echo 1 > f && git add f && git commit -qm 'one\n\nChange-Id: " + id +
        "' && echo 2 > f && git commit -qam 'copy\n\nChange-Id: " + id + "' && echo 3 > f && git commit -qam 'quoted\nChange-Id: fedcba9876543210fedcba9876543210\n\nbody'");
  ASSERT_EQ(vek_at(dir.path(), {"git", "import", "c", "claims"}).code, 0);
  std::vector<std::string> ids = change_ids(dir.path() + "/claims");
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 3u);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), id.substr(0, 8)), 1);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "fedcba98"), 0);
}

// Input that would make the import do something else, or lose something, fails it with a
// message naming what is wrong; nothing is imported.
TEST_F(GitBridge, HostileHistoriesFailTheImport) {
  struct Case {
    std::string name, script, branch, error;
    bool names_commit = false;  // the error names the commit it found in
  };
  // A first commit with a blob b, then one on top of it with the tree t.
  const std::string kBlob = "echo a > f && git add f && git commit -qm a && b=$(git hash-object -w f) && ";
  const std::string kOnTop = "git update-ref refs/heads/main $(git commit-tree $t -p HEAD -m bad)";
  // A tree of raw entries: each a "mode name\0" text and the hex id that follows it.
  auto tree_of = [&](const std::string& e1, const std::string& id1, const std::string& e2, const std::string& id2) {
    return "t=$(perl -e 'print \"" + e1 + "\", pack(\"H*\", $ARGV[0]), \"" + e2 + "\", pack(\"H*\", $ARGV[1] // \"\")' " +
           id1 + " " + (id2.empty() ? "\"\"" : id2) + " | git hash-object -t tree -w --stdin --literally) && " + kOnTop;
  };
  const std::vector<Case> cases = {
      {"path", "echo a > \"bad$(printf '\\377').txt\" && git add . && git commit -qm a", "main",
       "has the path \"bad\\xff.txt\", which is not UTF-8"},
      {"malformed",
       "echo a > a && git add a && git commit -qm a && c=$(printf 'tree %s\\nparent %s\\nauthor nobody 1 +0000\\n"
       "committer a <a@b> 1 +0000\\n\\nodd\\n' $(git write-tree) $(git rev-parse HEAD) | "
       "git hash-object -t commit -w --stdin --literally) && git update-ref refs/heads/main $c",
       "main", "is malformed: author \"nobody 1 +0000\" is not"},
      {"date",
       "echo a > a && git add a && git commit -qm a && c=$(printf 'tree %s\\nparent %s\\nauthor a <a@b> "
       "18446744073709552 +0000\\ncommitter a <a@b> 1 +0000\\n\\nbig\\n' $(git write-tree) $(git rev-parse HEAD) | "
       "git hash-object -t commit -w --stdin --literally) && git update-ref refs/heads/main $c",
       "main", "has an author time out of range: 18446744073709552"},
      {"option", "echo a > a && git add a && git commit -qm a", "--output=" + dir.path() + "/written",
       "is not a valid Git branch name"},
      // Trees Git's own listings would read as other paths, or as one path for two entries.
      {"slash", kBlob + "sub=$(printf '100644 blob %s\\tb\\n' $b | git mktree) && " +
                    tree_of("40000 a\\0", "$sub", "100644 a/b\\0", "$b"),
       "main", ": the root tree has an entry named \"a/b\", with a \"/\" in it", true},
      {"twice", kBlob + "t=$(printf '100644 blob %s\\tx\\n100644 blob %s\\tx\\n' $b $b | git mktree) && git branch good && " + kOnTop,
       "main", ": the root tree lists \"x\" twice", true},
      {"nul", kBlob + tree_of("100644 x\\0y\\0", "$b", "", ""), "main",
       "is not a well-formed Git tree: an entry does not start with an octal mode after the entry \"x\"", true},
      {"dots", kBlob + "sub=$(printf '100644 blob %s\\t..\\n' $b | git mktree) && "
                   "t=$(printf '040000 tree %s\\tsub\\n' $sub | git mktree) && " + kOnTop,
       "main", ": tree \"sub\" has an entry named \"..\", which no path can hold", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sh_ok("git init -q -b main " + c.name + " && cd " + c.name + " && " + c.script);
    RunResult r = vek_at(dir.path(), {"git", "import", c.name, c.name + "-in", "--branch=" + c.branch});
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    if (c.names_commit) {
      const std::string tip = sh("git -C " + c.name + " rev-parse main").out;
      EXPECT_NE(r.err.find("error: commit " + tip.substr(0, 40) + ": "), std::string::npos) << r.err;
    }
    // Nothing is left behind: the corrected command runs at once.
    EXPECT_FALSE(stdfs::exists(dir.path() + "/" + c.name + "-in"));
  }
  EXPECT_FALSE(stdfs::exists(dir.path() + "/written"));

  // Verify takes no such tree for reproduced.
  RunResult good = vek_at(dir.path(), {"git", "import", "twice", "twice-in", "--branch=good"});
  ASSERT_EQ(good.code, 0) << good.err;
  RunResult verify = vek_at(dir.path() + "/twice-in", {"git", "verify", "../twice"});
  EXPECT_EQ(verify.code, 1) << verify.out;
  EXPECT_NE(verify.out.find(": the root tree lists \"x\" twice\n"), std::string::npos) << verify.out;
}

// A failed import takes back what it made: the directories it created, everything in a directory
// that was empty, only the repository in a directory that held files. A
// branch Git lacks is said plainly, with the branches there are.
TEST_F(GitBridge, FailedImportLeavesNothing) {
  sh_ok(R"(
git init -q -b dev g && cd g && echo a > a.txt && git add . && git commit -qm a && git branch topic
mkdir ../empty ../busy && echo mine > ../busy/mine.txt
)");
  struct Case {
    std::string dest, branch, error;
  };
  const std::vector<Case> cases = {
      {"new/deeper", "main", "g has no branch \"main\"; its branches are \"dev\", \"topic\""},
      {"empty", "nope", "g has no branch \"nope\""},
      {"busy", "main", "g has no branch \"main\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dest);
    RunResult r = vek_at(dir.path(), {"git", "import", "g", c.dest, "--branch", c.branch});
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.err.find("error: " + c.error), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("rev-list"), std::string::npos) << r.err;
  }
  EXPECT_FALSE(stdfs::exists(dir.path() + "/new"));
  EXPECT_TRUE(stdfs::is_empty(dir.path() + "/empty"));
  EXPECT_EQ(sh("ls -A busy").out, "mine.txt\n");
  RunResult plain = vek_at(dir.path(), {"git", "import", "busy", "x"});
  EXPECT_NE(plain.err.find("error: busy is not a Git repository"), std::string::npos) << plain.err;
  EXPECT_FALSE(stdfs::exists(dir.path() + "/x"));

  // The corrected command runs at once, there and in the directories that held something.
  for (const std::string dest : {"new/deeper", "empty", "busy"}) {
    RunResult ok = vek_at(dir.path(), {"git", "import", "g", dest, "--branch", "dev"});
    EXPECT_EQ(ok.code, 0) << dest << ": " << ok.err;
  }
  EXPECT_EQ(read_file(dir.path() + "/busy/mine.txt"), "mine\n");
  EXPECT_EQ(read_file(dir.path() + "/empty/a.txt"), "a\n");

  // A failure halfway through the history, with changes stored already, leaves nothing either.
  sh_ok("mkdir later && cd g && git checkout -q -b bad && echo b > b.txt && git add b.txt && git commit -qm b && "
        "t=$(printf '100644 blob %s\\tx\\n100644 blob %s\\tx\\n' $(git rev-parse HEAD:b.txt) $(git rev-parse HEAD:b.txt) | "
        "git mktree) && git update-ref refs/heads/bad $(git commit-tree $t -p HEAD -m twice)");
  RunResult bad = vek_at(dir.path(), {"git", "import", "g", "later", "--branch", "bad"});
  EXPECT_EQ(bad.code, 1) << bad.out;
  EXPECT_TRUE(stdfs::is_empty(dir.path() + "/later"));
}

// A message is free text: separators, control bytes, bytes that are not UTF-8, another
// encoding, and a signature's continuation lines all import and verify, each commit once.
TEST_F(GitBridge, MessagesOfAnyBytesImportAndVerify) {
  RunResult made = sh(R"sh(
git init -q -b main g && cd g && echo a > a && git add a
git commit -qm "$(printf 'evil\036\nxx\037\377 end')"
echo b > a && GIT_AUTHOR_NAME="$(printf 'Jos\351')" git -c i18n.commitEncoding=ISO-8859-1 commit -qam "$(printf 'caf\351')"
c=$(printf 'tree %s\nparent %s\nauthor a <a@b> 1700000000 +0000\ncommitter a <a@b> 1700000000 +0000\ngpgsig -----BEGIN PGP SIGNATURE-----\n \n abc\n -----END PGP SIGNATURE-----\n\nsigned\n' $(git write-tree) $(git rev-parse HEAD) | git hash-object -t commit -w --stdin --literally)
git update-ref refs/heads/main $c
)sh");
  ASSERT_EQ(made.code, 0) << made.err;
  RunResult imp = vek_at(dir.path(), {"git", "import", "g", "in"});
  ASSERT_EQ(imp.code, 0) << imp.err;
  EXPECT_NE(imp.out.find("Imported 3 commits (0 merges)"), std::string::npos) << imp.out;
  RunResult verify = vek_at(dir.path() + "/in", {"git", "verify", "../g"});
  EXPECT_EQ(verify.code, 0) << verify.out << verify.err;
  EXPECT_NE(verify.out.find("Every commit reproduced: 3 commits"), std::string::npos) << verify.out;
  EXPECT_EQ(change_ids(dir.path() + "/in").size(), 3u);
  RunResult log = vek_at(dir.path() + "/in", {"log", "-v"});
  for (const std::string& shown : {"evil\\x1e"s, "xx\\x1f"s, "caf\xc3\xa9"s,
                                   "Git-Author: Jos\xc3\xa9 <g@example.org>"s, "  signed\n"s})
    EXPECT_NE(log.out.find(shown), std::string::npos) << shown << "\n" << log.out;
}

// Fetch and push against a bare repository: the texts, the refusal of a push over commits not
// fetched, a branch the remote lacks, a remote that cannot be reached, uncommitted work kept,
// and no password in what is shown or recorded.
TEST_F(GitBridge, FetchAndPushThroughTheMirror) {
  sh_ok(R"(
git init -q -b main seed && cd seed && echo one > f.txt && git add f.txt && git commit -qm one
echo two >> f.txt && git commit -qam two && cd .. && git clone -q --bare seed remote.git
)");
  const std::string url = dir.path() + "/remote.git";
  RunResult fetched = vek({"git", "fetch", url});
  ASSERT_EQ(fetched.code, 0) << fetched.err;
  EXPECT_NE(fetched.out.find("Fetched 2 new commits (0 merges) from " + url + " main - main now has 1 head"),
            std::string::npos)
      << fetched.out;
  EXPECT_NE(fetched.out.find("working copy updated"), std::string::npos) << fetched.out;
  EXPECT_EQ(read("f.txt"), "one\ntwo\n");
  RunResult nothing = vek({"git", "fetch", url});
  EXPECT_NE(nothing.out.find("Fetched nothing new from " + url + " main"), std::string::npos) << nothing.out;

  put("f.txt", "one\ntwo\nthree\n");
  ASSERT_EQ(vek({"commit", "-m", "three"}).code, 0);
  RunResult pushed = vek({"git", "push", url});
  ASSERT_EQ(pushed.code, 0) << pushed.err;
  EXPECT_NE(pushed.out.find("Pushed 1 new commit to " + url + " main"), std::string::npos) << pushed.out;
  sh_ok("git clone -q remote.git other && cd other && echo four >> f.txt && git commit -qam four && git push -q");

  // Someone else pushed: refused until fetched.
  put("g.txt", "mine\n");
  ASSERT_EQ(vek({"commit", "-m", "mine"}).code, 0);
  RunResult refused = vek({"git", "push", url});
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find(url + " main has commits not yet fetched; run `vek git fetch " + url + "` first"),
            std::string::npos)
      << refused.err;
  put("g.txt", "mine, not committed\n");
  RunResult behind = vek({"git", "fetch", url});
  ASSERT_EQ(behind.code, 0) << behind.err;
  EXPECT_NE(behind.out.find("Fetched 1 new commit (0 merges)"), std::string::npos) << behind.out;
  EXPECT_NE(behind.out.find("run vek checkout to update the working copy"), std::string::npos) << behind.out;
  EXPECT_EQ(read("g.txt"), "mine, not committed\n");

  RunResult absent = vek({"git", "fetch", url, "--branch", "nope"});
  EXPECT_EQ(absent.code, 1);
  EXPECT_NE(absent.err.find(url + " has no branch \"nope\""), std::string::npos) << absent.err;

  // The mirror holds main; a remote gone must not look like one with nothing new.
  stdfs::rename(url, dir.path() + "/moved.git");
  RunResult gone = vek({"git", "fetch", url});
  EXPECT_EQ(gone.code, 1) << gone.out;
  EXPECT_EQ(gone.out.find("nothing new"), std::string::npos) << gone.out;

  RunResult option = vek({"git", "push", "--", "--upload-pack=touch " + dir.path() + "/ran"});
  EXPECT_EQ(option.code, 1);
  EXPECT_NE(option.err.find("is not a Git URL or path"), std::string::npos) << option.err;
  RunResult branch = vek({"git", "fetch", url, "--branch=-x"});
  EXPECT_NE(branch.err.find("is not a valid Git branch name"), std::string::npos) << branch.err;
  EXPECT_FALSE(stdfs::exists(dir.path() + "/ran"));

  RunResult secret = vek({"git", "fetch", "http://user:hunter2@127.0.0.1:9/x.git"});
  EXPECT_EQ(secret.code, 1);
  EXPECT_EQ(secret.err.find("hunter2"), std::string::npos) << secret.err;
  RunResult ops = vek({"op", "log"});
  EXPECT_EQ(ops.out.find("hunter2"), std::string::npos);
  EXPECT_NE(ops.out.find("vek git fetch " + url + " main"), std::string::npos) << ops.out;
}

// Local work and commits fetched from Git, joined by the fetch, push as a merge of both: Git
// takes it as a fast-forward, keeps both sides' files, and the merge names no imported change.
// Later rounds build on it.
TEST_F(GitBridge, PushAfterFetchJoiningLocalWorkIsAMerge) {
  sh_ok(R"(
git init -q -b main seed && cd seed && echo a > a.txt && echo b > b.txt && git add . && git commit -qm A
cd .. && git clone -q --bare seed remote.git && git clone -q remote.git other
)");
  const std::string url = dir.path() + "/remote.git";
  ASSERT_EQ(vek({"git", "fetch", url}).code, 0);
  put("a.txt", "a\nlocal\n");
  ASSERT_EQ(vek({"commit", "-m", "local"}).code, 0);
  sh_ok("cd other && echo remote >> b.txt && git commit -qam remote && git push -q");
  ASSERT_EQ(vek({"git", "push", url}).code, 1);
  ASSERT_EQ(vek({"git", "fetch", url}).code, 0);
  RunResult pushed = vek({"git", "push", url});
  ASSERT_EQ(pushed.code, 0) << pushed.err;
  sh_ok("cd other && git pull -q --ff-only");
  EXPECT_EQ(sh("cat other/a.txt").out, "a\nlocal\n");
  EXPECT_EQ(sh("cat other/b.txt").out, "b\nremote\n");
  // The merge: first parent the local commit, second the fetched one; its message names none.
  EXPECT_EQ(sh("cd other && git log -1 --format=%s HEAD && git log -1 --format=%s HEAD^1 && "
               "git log -1 --format=%s HEAD^2 && git log -1 --format=%B HEAD | grep -c Change-Id || true").out,
            "vek: vek git fetch " + url + " main\nlocal\nremote\n0\n");

  // A second round: Git on top of the merge, then local work on top of that.
  sh_ok("cd other && echo again >> b.txt && git commit -qam again && git push -q");
  ASSERT_EQ(vek({"git", "fetch", url}).code, 0);
  put("a.txt", "a\nlocal\nmore\n");
  ASSERT_EQ(vek({"commit", "-m", "more"}).code, 0);
  RunResult second = vek({"git", "push", url});
  ASSERT_EQ(second.code, 0) << second.err;
  sh_ok("cd other && git pull -q --ff-only");
  EXPECT_EQ(sh("cat other/a.txt").out, "a\nlocal\nmore\n");
  EXPECT_EQ(sh("cat other/b.txt").out, "b\nremote\nagain\n");
  EXPECT_NE(vek({"git", "fetch", url}).out.find("Fetched nothing new"), std::string::npos);
}

// An imported state is the Git commit it came from: after import and one commit, a push to the
// source adds exactly that commit on top of the tip, and so does an export to a copy of it;
// after a commit made in Git and fetched, the next push builds on that one. Never a merge of
// the imported heads, which Git users could not take back.
TEST_F(GitBridge, FirstPushAfterImportAddsOneCommitOnTheSource) {
  sh_ok(R"(
git init -q -b main seed && cd seed && echo base > base.txt && git add . && git commit -qm base
git checkout -q -b side && echo s > s.txt && git add . && git commit -qm side
git checkout -q main && echo m > m.txt && git add . && git commit -qm main
git merge -q --no-edit side && cd .. && git clone -q --bare seed src.git && git clone -q --bare seed copy.git
)");
  const std::string tip = sh("git -C src.git rev-parse main").out.substr(0, 40);
  ASSERT_EQ(vek_at(dir.path(), {"git", "import", "src.git", "in"}).code, 0);
  const std::string in = dir.path() + "/in";
  std::ofstream(in + "/m.txt", std::ios::app) << "local\n";
  ASSERT_EQ(vek_at(in, {"commit", "-m", "local"}).code, 0);
  // What Git now holds on top of BASE: how many commits, the one commit's parents, whether its
  // checks pass, and the file the commit changed.
  auto on_top = [&](const std::string& repo, const std::string& base) {
    RunResult r = sh("git -C " + repo + " rev-list --count " + base + "..main && git -C " + repo +
                     " rev-parse main^@ && git -C " + repo + " fsck --strict --no-dangling && git -C " + repo + " show main:m.txt");
    return r.out + r.err;
  };
  RunResult pushed = vek_at(in, {"git", "push", "../src.git"});
  ASSERT_EQ(pushed.code, 0) << pushed.err;
  EXPECT_NE(pushed.out.find("Pushed 1 new commit to ../src.git main"), std::string::npos) << pushed.out;
  EXPECT_EQ(on_top("src.git", tip), "1\n" + tip + "\nm\nlocal\n");
  RunResult exported = vek_at(in, {"git", "export", "../copy.git"});
  ASSERT_EQ(exported.code, 0) << exported.err;
  EXPECT_EQ(on_top("copy.git", tip), "1\n" + tip + "\nm\nlocal\n");
  EXPECT_EQ(sh("git -C copy.git rev-parse main").out, sh("git -C src.git rev-parse main").out);

  // A clone of an import holds no bridge files: its changes alone tell the state for the tip.
  ASSERT_EQ(vek_at(dir.path(), {"git", "import", "seed", "fresh"}).code, 0);
  ASSERT_EQ(vek_at(dir.path(), {"clone", "fresh", "cloned"}).code, 0);
  sh_ok("git clone -q --bare seed copy2.git");
  std::ofstream(dir.path() + "/cloned/m.txt", std::ios::app) << "local\n";
  ASSERT_EQ(vek_at(dir.path() + "/cloned", {"commit", "-m", "local"}).code, 0);
  ASSERT_EQ(vek_at(dir.path() + "/cloned", {"git", "export", "../copy2.git"}).code, 0);
  EXPECT_EQ(on_top("copy2.git", tip), "1\n" + tip + "\nm\nlocal\n");

  // A commit made in Git, fetched: the next local commit goes on top of it alone.
  sh_ok("git clone -q src.git work && cd work && echo g >> s.txt && git commit -qam 'in git' && git push -q");
  const std::string git_side = sh("git -C src.git rev-parse main").out.substr(0, 40);
  ASSERT_EQ(vek_at(in, {"git", "fetch", "../src.git"}).code, 0);
  EXPECT_EQ(read_file(in + "/s.txt"), "s\ng\n");
  std::ofstream(in + "/m.txt", std::ios::app) << "again\n";
  ASSERT_EQ(vek_at(in, {"commit", "-m", "again"}).code, 0);
  RunResult second = vek_at(in, {"git", "push", "../src.git"});
  ASSERT_EQ(second.code, 0) << second.err;
  EXPECT_EQ(on_top("src.git", git_side), "1\n" + git_side + "\nm\nlocal\nagain\n");
}

// A real history, the first few hundred commits of lz4 (merges, renames, binary files): every
// commit is rebuilt exactly, and an export of the import gives Git the tip's files, which
// `git fsck --strict` accepts.
TEST_F(GitBridge, RealHistoryImportsVerifiesAndExportsBack) {
  const std::string bundle = std::string(VEK_TESTDATA) + "/git/lz4.bundle";
  if (!stdfs::exists(bundle)) GTEST_SKIP() << "no " << bundle;
  sh_ok("git clone -q --bare '" + bundle + "' lz4.git && cd lz4.git && "
        "git branch early $(git rev-list --topo-order --reverse dev | sed -n 400p)");
  RunResult imp = vek_at(dir.path(), {"git", "import", "lz4.git", "lz4", "--branch", "early"});
  ASSERT_EQ(imp.code, 0) << imp.err;
  RunResult count = sh("git -C lz4.git rev-list --count early");
  ASSERT_EQ(count.code, 0);
  const std::string commits = count.out.substr(0, count.out.find('\n'));
  EXPECT_NE(imp.out.find("Imported " + commits + " commits ("), std::string::npos) << imp.out;
  // The same changes, hash for hash and id for id, as the import that read Git's log gave.
  EXPECT_EQ(change_digest(dir.path() + "/lz4"), "392 28fff17547d854a4a770c9ae44e02ba997905a29d456f4ae94c4ec7df16aaf48");
  RunResult verify = vek_at(dir.path() + "/lz4", {"git", "verify", "../lz4.git", "--branch", "early"});
  EXPECT_EQ(verify.code, 0) << verify.out << verify.err;
  EXPECT_NE(verify.out.find("Every commit reproduced: " + commits + " commits, "), std::string::npos) << verify.out;
  ASSERT_EQ(vek_at(dir.path() + "/lz4", {"git", "export", "../back.git"}).code, 0);
  RunResult fsck = sh("git -C back.git fsck --strict");
  EXPECT_EQ(fsck.code, 0) << fsck.out << fsck.err;
  // Every path, mode (as Git reads it: an old 100664 reads as 100644) and blob of the tip.
  RunResult ours = sh("git -C back.git ls-tree -r main"), theirs = sh("git -C lz4.git ls-tree -r early");
  ASSERT_EQ(ours.code, 0) << ours.err;
  EXPECT_GT(ours.out.size(), 1000u);
  EXPECT_EQ(ours.out, theirs.out);
}

}  // namespace
}  // namespace vek::e2e
