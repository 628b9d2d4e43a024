// vek git export driven end to end, with the real `git` reading what it wrote.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/repo_fixture.hpp"

namespace vek::e2e {
namespace {

namespace stdfs = std::filesystem;

const std::string kGit = "/usr/bin/git";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<std::string> split_nul(const std::string& text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\0', pos);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

bool is_hex_of(const std::string& s, std::size_t n) {
  return s.size() == n && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The value of the first trailer line "KEY: value" of a commit message; empty when absent.
std::string trailer(const std::string& message, const std::string& key) {
  for (const auto& line : lines_of(message))
    if (line.starts_with(key + ": ")) return line.substr(key.size() + 2);
  return {};
}

class GitExport : public E2eRepoTest {
 protected:
  std::string git_home = dir.path() + "/git-home";
  std::string dest = dir.path() + "/exported.git";

  RunResult git_in(const std::string& cwd, const std::vector<std::string>& args,
                   std::vector<std::pair<std::string, std::optional<std::string>>> extra = {}) {
    RunOptions opt;
    opt.cwd = cwd;
    opt.program = kGit;
    opt.env = {{"HOME", git_home},           {"GIT_CONFIG_NOSYSTEM", "1"},   {"GIT_AUTHOR_NAME", "g"},
               {"GIT_AUTHOR_EMAIL", "g@example.org"}, {"GIT_COMMITTER_NAME", "g"}, {"GIT_COMMITTER_EMAIL", "g@example.org"},
               {"LANG", "C"}};
    // The first setting of a name holds: the caller's come first.
    opt.env.insert(opt.env.begin(), extra.begin(), extra.end());
    return run_vek(args, opt);
  }
  RunResult git(const std::vector<std::string>& args) { return git_in(dest, args); }
  std::string git_out(const std::vector<std::string>& args) {
    RunResult r = git(args);
    EXPECT_EQ(r.code, 0) << "git " << args.front() << ": " << r.err;
    return r.out;
  }
  RunResult vek_env(const std::vector<std::string>& args,
                    const std::vector<std::pair<std::string, std::optional<std::string>>>& extra) {
    RunOptions opt;
    opt.cwd = wc;
    opt.env = {{"VEK_HOME", home}, {"NO_COLOR", "1"}, {"LANG", "C"}, {"LC_ALL", std::nullopt}, {"LC_CTYPE", std::nullopt}};
    opt.env.insert(opt.env.end(), extra.begin(), extra.end());
    return run_vek(args, opt);
  }
  void commit(const std::string& message) {
    RunResult r = vek({"commit", "-m", message});
    ASSERT_EQ(r.code, 0) << r.err;
  }
  std::vector<std::string> branch_commits(const std::string& branch = "main") {
    return lines_of(git_out({"rev-list", "--topo-order", branch}));
  }
  // Every file of the commit's tree, with its mode, as `git ls-tree` lists it.
  std::map<std::string, std::string> tree_of(const std::string& commit) {
    std::map<std::string, std::string> out;
    for (const auto& entry : split_nul(git_out({"ls-tree", "-r", "-z", commit}))) {
      std::size_t tab = entry.find('\t');
      out.emplace(entry.substr(tab + 1), entry.substr(0, entry.find(' ')));
    }
    return out;
  }
  std::string marks_file() {
    for (const auto& e : stdfs::directory_iterator(wc + "/.vek/git"))
      if (stdfs::exists(e.path() / "vek-marks")) return (e.path() / "vek-marks").string();
    return {};
  }
};

// A history with bookmarks, a union of two bookmarks, a rename, a symbolic link, an
// executable file, a tag and a Git subrepo: Git takes every state as a commit that fsck
// accepts, with its trailers, and each commit holds the files vek holds for that state.
TEST_F(GitExport, HistoryBecomesCommitsGitAccepts) {
  // The files of the bookmark's state after each step, as vek cat shows them.
  std::vector<std::map<std::string, std::string>> states;
  auto record = [&](const std::vector<std::string>& paths) {
    std::map<std::string, std::string> files;
    for (const auto& p : paths) {
      RunResult cat = vek({"cat", p, "-r", "main"});
      EXPECT_EQ(cat.code, 0) << p << ": " << cat.err;
      files.emplace(p, cat.out);
    }
    states.push_back(std::move(files));
  };
  put("a.txt", "one\ntwo\n");
  put("run.sh", "#!/bin/sh\necho hi\n");
  ::chmod((wc + "/run.sh").c_str(), 0755);
  stdfs::create_symlink("a.txt", wc + "/link");
  commit("first");
  record({"a.txt", "run.sh", "link"});
  ASSERT_EQ(vek({"bookmark", "create", "dev"}).code, 0);
  ASSERT_EQ(vek({"bookmark", "switch", "dev"}).code, 0);
  put("b.txt", "dev\n");
  commit("on dev");
  put("b2.txt", "dev two\n");
  commit("dev two");
  ASSERT_EQ(vek({"bookmark", "switch", "main"}).code, 0);
  put("c.txt", "main\n");
  commit("on main");
  record({"a.txt", "run.sh", "link", "c.txt"});
  RunResult merged = vek({"merge", "dev"});
  ASSERT_EQ(merged.code, 0) << merged.err;
  record({"a.txt", "run.sh", "link", "c.txt", "b.txt", "b2.txt"});
  stdfs::rename(wc + "/a.txt", wc + "/moved.txt");
  put("moved.txt", "one\ntwo\nthree\n");
  commit("rename\n\nwith a body");
  record({"moved.txt", "run.sh", "link", "c.txt", "b.txt", "b2.txt"});
  ASSERT_EQ(vek({"tag", "create", "v1", "-m", "release one"}).code, 0);
  const std::string lib_src = dir.path() + "/libsrc";
  ASSERT_EQ(git_in(dir.path(), {"init", "-q", lib_src}).code, 0);
  ASSERT_EQ(git_in(lib_src, {"commit", "-q", "--allow-empty", "-m", "lib"}).code, 0);
  ASSERT_EQ(git_in(wc, {"clone", "-q", lib_src, "lib"}).code, 0);
  const std::string lib_head = lines_of(git_in(lib_src, {"rev-parse", "HEAD"}).out).at(0);
  put(".vekmodules", "[lib]\nurl = " + lib_src + "\nkind = git\n");
  commit("add lib");
  record({"moved.txt", "run.sh", "link", "c.txt", "b.txt", "b2.txt"});
  // "On main - working copy X - N heads": the heads the summary reports.
  const std::string status_line = lines_of(vek({"status"}).out).at(0);
  const std::string heads = status_line.substr(status_line.rfind(" - ") + 3);

  RunResult out = vek({"git", "export", dest});
  ASSERT_EQ(out.code, 0) << out.err;
  // The bookmark's states with changes: first, on main, the union, the rename, add lib.
  EXPECT_EQ(out.out, "* Exported 5 new states to " + dest + " as branch main (currently " + heads +
                         "; 0 already exported)\n");
  RunResult fsck = git({"fsck", "--strict"});
  EXPECT_EQ(fsck.code, 0) << fsck.out << fsck.err;
  EXPECT_EQ(git_out({"for-each-ref", "refs/vek/"}), "");
  EXPECT_EQ(git_out({"symbolic-ref", "HEAD"}), "refs/heads/main\n");

  std::vector<std::string> commits = branch_commits();
  ASSERT_EQ(commits.size(), states.size());
  std::reverse(commits.begin(), commits.end());  // oldest first, like `states`
  for (std::size_t i = 0; i < commits.size(); ++i) {
    const std::string& c = commits[i];
    SCOPED_TRACE("commit " + std::to_string(i));
    const std::string message = git_out({"log", "-1", "--format=%B", c});
    EXPECT_TRUE(is_hex_of(trailer(message, "Vek-State"), 64)) << message;
    const std::string change = trailer(message, "Vek-Hash");
    if (i == 2) {
      // The union brought the two changes of dev at once.
      EXPECT_TRUE(message.starts_with("vek: vek merge dev (2 changes)\n\n- ")) << message;
      EXPECT_EQ(trailer(message, "Vek-Changes").size(), 2 * 64 + 1) << message;
      EXPECT_EQ(change, "");
    } else {
      EXPECT_TRUE(is_hex_of(change, 64)) << message;
      EXPECT_TRUE(is_hex_of(trailer(message, "Change-Id"), 32)) << message;
    }
    // The commit holds exactly the files of that state, with their modes.
    std::map<std::string, std::string> files;
    for (const auto& [path, mode] : tree_of(c)) {
      if (mode == "160000") {
        EXPECT_EQ(path, "lib");
        EXPECT_EQ(lines_of(git_out({"rev-parse", c + ":lib"})).at(0), lib_head);
        continue;
      }
      if (path == ".gitmodules") {
        EXPECT_EQ(git_out({"show", c + ":.gitmodules"}), "[submodule \"lib\"]\n\tpath = lib\n\turl = " + lib_src + "\n");
        continue;
      }
      files.emplace(path, git_out({"show", c + ":" + path}));
      EXPECT_EQ(mode, path == "run.sh" ? "100755" : path == "link" ? "120000" : "100644") << path;
    }
    EXPECT_EQ(files, states[i]);
  }
  const std::string tip_message = git_out({"log", "-1", "--format=%B", commits[4]});
  EXPECT_TRUE(tip_message.starts_with("add lib\n\nChange-Id: ")) << tip_message;
  EXPECT_EQ(tree_of(commits[4]).count(".vekmodules"), 0u);
  EXPECT_EQ(tree_of(commits[4]).count("lib"), 1u);
  EXPECT_EQ(git_out({"log", "-1", "--format=%B", commits[3]}).substr(0, 28), "rename\n\nwith a body\n\nChange-");
  // The tag names the rename's state, which is a commit already: no commit of its own.
  EXPECT_EQ(git_out({"rev-parse", "refs/tags/v1"}), commits[3] + "\n");

  // What Git's own tools make of it: a clone checks out the files vek has, and blame sees them.
  const std::string clone = dir.path() + "/clone";
  ASSERT_EQ(git_in(dir.path(), {"clone", "-q", dest, clone}).code, 0);
  for (const auto& [path, content] : states.back()) {
    if (path == "link") continue;
    EXPECT_EQ(read_file(clone + "/" + path), content) << path;
  }
  EXPECT_EQ(stdfs::read_symlink(clone + "/link"), "a.txt");
  EXPECT_NE(::access((clone + "/run.sh").c_str(), X_OK), -1);
  std::string blamed;
  for (const auto& line : lines_of(git_in(clone, {"blame", "--porcelain", "moved.txt"}).out))
    if (line.starts_with("\t")) blamed += line.substr(1) + "\n";
  EXPECT_EQ(blamed, "one\ntwo\nthree\n");

  // Again: nothing to write. Then one new commit: only it is written, on top of the old tip.
  RunResult again = vek({"git", "export", dest});
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.out, "* Exported 0 new states to " + dest + " as branch main (currently " + heads +
                           "; 5 already exported)\n");
  std::vector<std::string> same = branch_commits();
  std::reverse(same.begin(), same.end());
  EXPECT_EQ(same, commits);
  EXPECT_EQ(git_out({"for-each-ref", "refs/vek/"}), "");
  put("c.txt", "main\nmore\n");
  commit("later");
  RunResult more = vek({"git", "export", dest});
  ASSERT_EQ(more.code, 0) << more.err;
  EXPECT_TRUE(more.out.starts_with("* Exported 1 new state to " + dest + " as branch main (currently ")) << more.out;
  EXPECT_TRUE(more.out.ends_with("; 5 already exported)\n")) << more.out;
  const std::vector<std::string> grown = branch_commits();
  ASSERT_EQ(grown.size(), 6u);
  EXPECT_EQ(git_out({"rev-parse", grown[0] + "^"}), commits[4] + "\n");
  EXPECT_EQ(git_out({"show", grown[0] + ":c.txt"}), "main\nmore\n");
  EXPECT_EQ(git({"fsck", "--strict"}).code, 0);
}

// Undo takes the bookmark back: the state it returns to is the parent again, and the undone
// state's commit, exported before, is left off the branch.
TEST_F(GitExport, UndoneStateLeavesTheBranch) {
  put("a.txt", "a\n");
  commit("a");
  ASSERT_EQ(vek({"git", "export", dest}).code, 0);
  const std::string first = git_out({"rev-parse", "main"});
  put("b.txt", "b\n");
  commit("b");
  ASSERT_EQ(vek({"git", "export", dest}).code, 0);
  const std::string undone = git_out({"rev-parse", "main"});
  ASSERT_EQ(vek({"undo"}).code, 0);
  stdfs::remove(wc + "/b.txt");
  put("c.txt", "c\n");
  commit("c");
  RunResult r = vek({"git", "export", dest});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("* Exported 1 new state to ")) << r.out;
  EXPECT_TRUE(r.out.ends_with("; 1 already exported)\n")) << r.out;
  EXPECT_EQ(git_out({"rev-parse", "main^"}), first);
  EXPECT_NE(git_out({"rev-parse", "main"}), undone);
  const auto tree = tree_of("main");
  EXPECT_EQ(tree.count("a.txt") + tree.count("c.txt"), 2u);
  EXPECT_EQ(tree.count("b.txt"), 0u);
  EXPECT_EQ(git({"fsck", "--strict"}).code, 0);
}

// A state with a conflict is a commit like any other: its file holds the markers vek shows,
// and the message says the state is conflicted; the states before it say nothing of the kind.
TEST_F(GitExport, ConflictedStateCarriesItsMarkers) {
  put("f", "base\n");
  commit("base");
  ASSERT_EQ(vek({"bookmark", "create", "dev"}).code, 0);
  ASSERT_EQ(vek({"bookmark", "switch", "dev"}).code, 0);
  put("f", "dev\n");
  commit("dev");
  ASSERT_EQ(vek({"bookmark", "switch", "main"}).code, 0);
  put("f", "main\n");
  commit("main");
  ASSERT_EQ(vek({"merge", "dev"}).code, 0);
  RunResult r = vek({"git", "export", dest});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string message = git_out({"log", "-1", "--format=%B", "main"});
  EXPECT_EQ(trailer(message, "Vek-Conflicted"), "true") << message;
  const std::string rendered = git_out({"show", "main:f"});
  EXPECT_TRUE(rendered.starts_with("<<<<<<< ")) << rendered;
  EXPECT_EQ(rendered, vek({"cat", "f"}).out);
  EXPECT_EQ(trailer(git_out({"log", "-1", "--format=%B", "main^"}), "Vek-Conflicted"), "");
  EXPECT_EQ(git({"fsck", "--strict"}).code, 0);
}

// File names that hold a line feed, a tab or a leading double quote stay names: Git gets
// exactly these paths, and no command of the stream comes out of them.
TEST_F(GitExport, HostileFileNamesStayNames) {
  const std::vector<std::string> names = {"evil\nM 100644 inline pwned", "\"quoted", "tab\there", "plain.txt"};
  for (const auto& n : names) put(n, "content of " + n + "\n");
  commit("odd names");
  RunResult out = vek({"git", "export", dest, "--branch", "feature/odd"});
  ASSERT_EQ(out.code, 0) << out.err;
  EXPECT_EQ(git({"fsck", "--strict"}).code, 0);
  std::map<std::string, std::string> tree = tree_of("feature/odd");
  std::vector<std::string> paths;
  for (const auto& [path, mode] : tree) paths.push_back(path);
  std::vector<std::string> expected = names;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(paths, expected);
  for (const auto& n : names) {
    RunResult cat = git({"cat-file", "blob", "feature/odd:" + n});
    EXPECT_EQ(cat.out, "content of " + n + "\n") << n;
  }
}

// Branch names Git would misread or refuse never reach Git, and nothing is created for them.
TEST_F(GitExport, InvalidBranchNamesAreRefused) {
  put("a.txt", "a\n");
  commit("a");
  const std::vector<std::string> bad = {"-x", "a..b", "a b", "x.lock", "@", "a~1", "top@{1}", "/lead", "dir/.hidden",
                                        "end.", "a:b", "star*"};
  for (const auto& name : bad) {
    SCOPED_TRACE(name);
    RunResult r = vek({"git", "export", dest, "--branch=" + name});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.err.ends_with(" is not a valid Git branch name\n")) << r.err;
    EXPECT_FALSE(stdfs::exists(dest));
  }
}

// What is not a Git repository of ours is not written into: a directory holding other files,
// a directory that only looks like a repository inside another one, and a branch that took a
// commit made in Git.
TEST_F(GitExport, LeavesForeignDataAlone) {
  put("a.txt", "a\n");
  commit("a");
  const std::string plain = dir.path() + "/plain";
  stdfs::create_directories(plain);
  std::ofstream(plain + "/notes.txt") << "mine\n";
  RunResult r = vek({"git", "export", plain});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: " + plain + " is not a Git repository and not empty\n");
  EXPECT_EQ(read_file(plain + "/notes.txt"), "mine\n");
  EXPECT_EQ(std::distance(stdfs::directory_iterator(plain), stdfs::directory_iterator()), 1);

  // A directory with a stray HEAD file inside a Git working tree: git must not fall back on
  // the enclosing repository.
  const std::string outer = dir.path() + "/outer";
  ASSERT_EQ(git_in(dir.path(), {"init", "-q", outer}).code, 0);
  stdfs::create_directories(outer + "/sub");
  std::ofstream(outer + "/sub/HEAD") << "not a ref\n";
  r = vek({"git", "export", outer + "/sub"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(git_in(outer, {"for-each-ref"}).out, "");
  EXPECT_EQ(git_in(outer, {"count-objects"}).out, "0 objects, 0 kilobytes\n");

  // A commit made in Git on the exported branch is never overwritten.
  ASSERT_EQ(vek({"git", "export", dest}).code, 0);
  const std::string tree = lines_of(git_out({"rev-parse", "main^{tree}"})).at(0);
  const std::string theirs = lines_of(git_out({"commit-tree", tree, "-p", "main", "-m", "made in git"})).at(0);
  ASSERT_EQ(git({"update-ref", "refs/heads/main", theirs}).code, 0);
  put("a.txt", "b\n");
  commit("b");
  r = vek({"git", "export", dest});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: refs/heads/main in " + dest + " is at " + theirs.substr(0, 12) +
                       ", a commit vek did not export; refusing to move it\n");
  EXPECT_EQ(git_out({"rev-parse", "main"}), theirs + "\n");
  // Another branch name is free to take the export.
  r = vek({"git", "export", dest, "--branch", "vek"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "* Exported 1 new state to " + dest + " as branch vek (currently 1 head; 1 already exported)\n");
}

// Variables that point git at another repository are not passed on: the export lands in
// DEST, whole, whatever the caller's environment says.
TEST_F(GitExport, CallerGitEnvironmentIsIgnored) {
  put("a.txt", "a\n");
  commit("a");
  const std::string other = dir.path() + "/other.git";
  ASSERT_EQ(git_in(dir.path(), {"init", "-q", "--bare", other}).code, 0);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"GIT_DIR", other}, {"GIT_OBJECT_DIRECTORY", other + "/objects"}, {"GIT_NAMESPACE", "elsewhere"},
      {"GIT_CEILING_DIRECTORIES", ""}};
  int n = 0;
  for (const auto& [name, value] : cases) {
    SCOPED_TRACE(name);
    dest = dir.path() + "/dest" + std::to_string(n++);
    RunResult r = vek_env({"git", "export", dest}, {{name, value}});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(lines_of(git_out({"for-each-ref", "--format=%(refname)"})), std::vector<std::string>{"refs/heads/main"});
    EXPECT_EQ(git({"fsck", "--strict"}).code, 0);
    EXPECT_EQ(git_in(other, {"count-objects"}).out, "0 objects, 0 kilobytes\n");
  }
}

// The record of exported states must be read before anything is written: were it taken as
// empty, every state would be written again as a new commit, and the branch would lose the
// commits it has.
TEST_F(GitExport, UnreadableMarksStopTheExport) {
  put("a.txt", "a\n");
  commit("a");
  ASSERT_EQ(vek({"git", "export", dest}).code, 0);
  const std::string marks = marks_file();
  ASSERT_FALSE(marks.empty());
  const std::string saved = read_file(marks);
  stdfs::remove(marks);
  stdfs::create_directory(marks);  // there, but no file that can be read
  put("a.txt", "b\n");
  commit("b");
  RunResult r = vek({"git", "export", dest});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
  EXPECT_EQ(branch_commits().size(), 1u);
  stdfs::remove(marks);
  std::ofstream(marks) << saved;
  r = vek({"git", "export", dest});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "* Exported 1 new state to " + dest + " as branch main (currently 1 head; 1 already exported)\n");
}

// A destination deleted after an export is written anew: the marks of the old one name
// commits the new one does not have, and are not handed to Git.
TEST_F(GitExport, DeletedDestinationIsWrittenAnew) {
  put("a.txt", "a\n");
  commit("a");
  put("b.txt", "b\n");
  commit("b");
  ASSERT_EQ(vek({"git", "export", dest}).code, 0);
  const std::vector<std::string> before = branch_commits();
  stdfs::remove_all(dest);
  RunResult r = vek({"git", "export", dest});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "* Exported 2 new states to " + dest + " as branch main (currently 2 heads; 0 already exported)\n");
  EXPECT_EQ(branch_commits(), before);  // the same commits, byte for byte
  EXPECT_EQ(git({"fsck", "--strict"}).code, 0);
  r = vek({"git", "export", dest});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with("; 2 already exported)\n")) << r.out;
}

// A fast-import that stops reading has not taken the commits, whatever its exit status:
// the export fails and records nothing as exported.
TEST_F(GitExport, GitThatStopsReadingFailsTheExport) {
  put("big.txt", std::string(1 << 20, 'x') + "\n");
  commit("big");
  const std::string bin = dir.path() + "/bin";
  stdfs::create_directories(bin);
  {
    std::ofstream script(bin + "/git");
    script << "#!/bin/sh\n"
              "for a in \"$@\"; do [ \"$a\" = fast-import ] && exit 0; done\n"
              "exec " << kGit << " \"$@\"\n";
  }
  ::chmod((bin + "/git").c_str(), 0755);
  RunResult r = vek_env({"git", "export", dest}, {{"PATH", bin + ":/usr/bin:/bin"}});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("error: io: writing to git fast-import: Broken pipe")) << r.err;
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(read_file(marks_file()), "");
  // The real git then writes the commit as new.
  r = vek({"git", "export", dest});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "* Exported 1 new state to " + dest + " as branch main (currently 1 head; 0 already exported)\n");
}

// A branch pushed anew after an import grows from the commits the import came from: Git gets
// only the commits made here, the first one's parent is the imported tip, and a later push adds
// one more on top. The import's own commits are never written again as copies.
TEST_F(GitExport, BranchPushedAfterImportGrowsFromTheImportedCommits) {
  const std::string src = dir.path() + "/src";
  ASSERT_EQ(git_in(dir.path(), {"init", "-q", "-b", "main", src}).code, 0);
  for (const std::string name : {"a", "b"}) {
    std::ofstream(src + "/" + name + ".txt") << name << "\n";
    ASSERT_EQ(git_in(src, {"add", "."}).code, 0);
    ASSERT_EQ(git_in(src, {"commit", "-q", "-m", "add " + name}).code, 0);
  }
  const std::string tip = lines_of(git_in(src, {"rev-parse", "main"}).out).at(0);
  RunResult imported = vek_in(dir.path(), {"git", "import", "src", "in"});
  ASSERT_EQ(imported.code, 0) << imported.err;
  const std::string in = dir.path() + "/in";
  std::ofstream(in + "/c.txt") << "c\n";
  ASSERT_EQ(vek_in(in, {"commit", "-m", "local"}).code, 0);

  RunResult pushed = vek_in(in, {"git", "push", "../src", "--branch", "topic"});
  ASSERT_EQ(pushed.code, 0) << pushed.err;
  EXPECT_EQ(pushed.out, "* Pushed 1 new commit to ../src topic (1 already there)\n");
  EXPECT_EQ(git_in(src, {"rev-list", "--count", "main..topic"}).out, "1\n");
  EXPECT_EQ(git_in(src, {"rev-parse", "topic^@"}).out, tip + "\n");
  EXPECT_EQ(git_in(src, {"log", "-1", "--format=%s", "topic"}).out, "local\n");
  EXPECT_EQ(git_in(src, {"ls-tree", "--name-only", "topic"}).out, "a.txt\nb.txt\nc.txt\n");
  RunResult fsck = git_in(src, {"fsck", "--strict", "--no-dangling"});
  EXPECT_EQ(fsck.code, 0) << fsck.out << fsck.err;

  std::ofstream(in + "/c.txt", std::ios::app) << "more\n";
  ASSERT_EQ(vek_in(in, {"commit", "-m", "more"}).code, 0);
  pushed = vek_in(in, {"git", "push", "../src", "--branch", "topic"});
  ASSERT_EQ(pushed.code, 0) << pushed.err;
  EXPECT_EQ(git_in(src, {"rev-list", "--count", "main..topic"}).out, "2\n");
  EXPECT_EQ(git_in(src, {"rev-parse", "topic~2"}).out, tip + "\n");

  // A remote that never had the imported commits cannot give them: the history goes there
  // whole, as new commits.
  const std::string other = dir.path() + "/other.git";
  ASSERT_EQ(git_in(dir.path(), {"init", "-q", "--bare", other}).code, 0);
  pushed = vek_in(in, {"git", "push", other, "--branch", "topic"});
  ASSERT_EQ(pushed.code, 0) << pushed.err;
  EXPECT_EQ(git_in(other, {"ls-tree", "--name-only", "topic"}).out, "a.txt\nb.txt\nc.txt\n");
  EXPECT_EQ(git_in(other, {"fsck", "--strict"}).code, 0);
}

// A commit made from one change carries that change's author as Git's author and committer,
// at the change's time: an identity made in another repository (so only in the user's key
// directory, not yet in this store), the Git author of a change imported from Git, and the
// default identity for a change made without one.
TEST_F(GitExport, CommitsCarryTheChangesAuthor) {
  struct Case {
    std::string name;
    std::function<std::string()> make;  // makes a repository with one change; returns its path
    std::string author;
  };
  const std::string src = dir.path() + "/src";
  const std::vector<Case> cases = {
      {"identity from the key directory",
       [&] {
         EXPECT_EQ(vek({"identity", "create", "--name", "Ann Vek", "--email", "ann@example.org"}).code, 0);
         const std::string other = dir.path() + "/mine";
         stdfs::create_directories(other);
         EXPECT_EQ(vek_in(other, {"init"}).code, 0);
         std::ofstream(other + "/f.txt") << "f\n";
         EXPECT_EQ(vek_in(other, {"commit", "-m", "mine"}).code, 0);
         return other;
       },
       "Ann Vek <ann@example.org>"},
      {"author of an imported Git commit",
       [&] {
         EXPECT_EQ(git_in(dir.path(), {"init", "-q", "-b", "main", src}).code, 0);
         std::ofstream(src + "/g.txt") << "g\n";
         EXPECT_EQ(git_in(src, {"add", "."}).code, 0);
         EXPECT_EQ(git_in(src, {"commit", "-q", "-m", "from git"},
                          {{"GIT_AUTHOR_NAME", "Git Person"}, {"GIT_AUTHOR_EMAIL", "gp@example.org"},
                           {"GIT_AUTHOR_DATE", "1700000000 +0200"}})
                       .code,
                   0);
         EXPECT_EQ(vek_in(dir.path(), {"git", "import", "src", "imported"}).code, 0);
         return dir.path() + "/imported";
       },
       "Git Person <gp@example.org> 1700000000"},
      {"no identity", [&] { return wc; }, "vek <vek@localhost>"},
  };
  put("w.txt", "w\n");
  commit("without identity");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string repo = c.make();
    dest = dir.path() + "/out-" + std::to_string(&c - cases.data()) + ".git";
    RunResult r = vek_in(repo, {"git", "export", dest});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string who = lines_of(git_out({"log", "-1", "--format=%an <%ae> %at|%cn <%ce> %ct", "main"})).at(0);
    const std::string author = who.substr(0, who.find('|'));
    EXPECT_EQ(who, author + "|" + author);
    EXPECT_TRUE(author.starts_with(c.author)) << author;
    EXPECT_EQ(git({"fsck", "--strict"}).code, 0);
  }
}

}  // namespace
}  // namespace vek::e2e
