// vek submodule add, status, update and remove driven end to end, with Git and vek subrepos
// cloned by path and the real `git` on both sides.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/repo_fixture.hpp"

namespace vek::e2e {
namespace {

namespace stdfs = std::filesystem;

const std::string kGit = "/usr/bin/git";

using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Every entry below `dir`, as relative paths: what a refused command must leave unchanged.
std::set<std::string> entries_below(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : stdfs::recursive_directory_iterator(dir))
    out.insert(stdfs::relative(e.path(), dir).string());
  return out;
}

class SubmoduleE2e : public E2eRepoTest {
 protected:
  std::string git_home = dir.path() + "/git-home";
  std::string gsrc = dir.path() + "/g";  // the Git repository subrepos are cloned from
  std::string vsrc = dir.path() + "/v";  // the vek one
  std::string other = dir.path() + "/c"; // a second workspace of the superproject

  void SetUp() override {
    if (!stdfs::exists(kGit)) GTEST_SKIP() << "git is not installed";
    E2eRepoTest::SetUp();
    stdfs::create_directories(git_home);
    // Git refuses local clones for URLs that are not the user's own unless configured to, as
    // for its own submodules; these tests clone by path.
    std::ofstream(git_home + "/.gitconfig") << "[user]\n\tname = g\n\temail = g@example.org\n"
                                            << "[protocol \"file\"]\n\tallow = always\n"
                                            << "[init]\n\tdefaultBranch = main\n";
    stdfs::create_directories(gsrc);
    ASSERT_EQ(git_in(gsrc, {"init", "-q"}).code, 0);
    write_file(gsrc + "/f.txt", "1\n");
    first_ = git_commit(gsrc, "one");
    write_file(gsrc + "/f.txt", "2\n");
    second_ = git_commit(gsrc, "two");
    stdfs::create_directories(vsrc);
    ASSERT_EQ(sv(vsrc, {"init"}).code, 0);
    write_file(vsrc + "/x.txt", "x\n");
    ASSERT_EQ(sv(vsrc, {"commit", "-m", "x"}).code, 0);
  }

  static void write_file(const std::string& path, const std::string& text) {
    stdfs::create_directories(stdfs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }

  RunResult git_in(const std::string& cwd, const std::vector<std::string>& args, const Env& extra = {}) {
    RunOptions opt;
    opt.cwd = cwd;
    opt.program = kGit;
    opt.env = {{"HOME", git_home}, {"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_CONFIG_GLOBAL", std::nullopt}, {"LANG", "C"}};
    opt.env.insert(opt.env.end(), extra.begin(), extra.end());
    return run_vek(args, opt);
  }
  std::string git_out(const std::string& cwd, const std::vector<std::string>& args) {
    RunResult r = git_in(cwd, args);
    EXPECT_EQ(r.code, 0) << "git " << args.front() << ": " << r.err;
    while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r.out;
  }
  std::string git_commit(const std::string& cwd, const std::string& message) {
    git_out(cwd, {"add", "-A"});
    git_out(cwd, {"commit", "-q", "-m", message});
    return git_out(cwd, {"rev-parse", "HEAD"});
  }

  // vek with the git configuration above, so the git it runs reads it too.
  RunResult sv(const std::string& cwd, const std::vector<std::string>& args, const Env& extra = {}) {
    RunOptions opt;
    opt.cwd = cwd;
    opt.env = {{"VEK_HOME", home},         {"NO_COLOR", "1"},           {"LANG", "C"},
               {"LC_ALL", std::nullopt},   {"LC_CTYPE", std::nullopt},  {"HOME", git_home},
               {"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_CONFIG_GLOBAL", std::nullopt}};
    opt.env.insert(opt.env.end(), extra.begin(), extra.end());
    return run_vek(args, opt);
  }
  RunResult sv(const std::vector<std::string>& args) { return sv(wc, args); }

  // Both kinds added at libs/g and libs/v and committed; a second workspace at `other`.
  void add_both_and_commit() {
    RunResult g = sv({"submodule", "add", "../g", "libs/g"});
    ASSERT_EQ(g.code, 0) << g.err;
    RunResult v = sv({"submodule", "add", "../v", "libs/v", "--bookmark", "main"});
    ASSERT_EQ(v.code, 0) << v.err;
    RunResult c = sv({"commit", "-m", "pin both"});
    ASSERT_EQ(c.code, 0) << c.err;
    RunResult ws = sv({"workspace", "add", other});
    ASSERT_EQ(ws.code, 0) << ws.err;
  }

  std::string first_, second_;
};

TEST_F(SubmoduleE2e, AddBothKindsThenCommitAndShowStatus) {
  RunResult g = sv({"submodule", "add", "../g", "libs/g"});
  ASSERT_EQ(g.code, 0) << g.err;
  // Without a branch, a Git pin's branch reads "HEAD".
  EXPECT_EQ(g.out, "* Added subrepo libs/g -> git HEAD " + second_.substr(0, 12) +
                       "\n  i recorded in .vekmodules; commit to pin it\n");
  EXPECT_EQ(git_out(wc + "/libs/g", {"rev-parse", "HEAD"}), second_);

  RunResult v = sv({"submodule", "add", "../v/", "libs/v/", "--bookmark", "main"});
  ASSERT_EQ(v.code, 0) << v.err;
  EXPECT_TRUE(v.out.starts_with("* Added subrepo libs/v/ -> vek main ")) << v.out;
  EXPECT_EQ(read("libs/v/x.txt"), "x\n");
  EXPECT_EQ(read(".vekmodules"), "[libs/g]\nurl = ../g\nkind = git\n\n[libs/v]\nurl = ../v/\nbookmark = main\n\n");

  RunResult before = sv({"submodule", "status"});
  ASSERT_EQ(before.code, 0) << before.err;
  const std::string gpin = "git HEAD " + second_.substr(0, 12);
  EXPECT_EQ(before.out.substr(0, before.out.find('\n') + 1),
            "# libs/g - " + gpin + " - + added, not committed yet\n");
  EXPECT_NE(before.out.find("    -> ../g\n"), std::string::npos) << before.out;
  RunResult json_before = sv({"submodule", "status", "--json"});
  ASSERT_EQ(json_before.code, 0) << json_before.err;
  const std::string gjson = "{\"kind\":\"git\",\"sha\":\"" + second_ + "\",\"branch\":\"HEAD\"}";
  EXPECT_TRUE(json_before.out.starts_with("[{\"path\":\"libs/g\",\"pin\":" + gjson + ",\"actual\":" + gjson +
                                          ",\"at_pin\":true,\"dirty\":false,\"committed\":false,\"url\":\"../g\"}"))
      << json_before.out;

  ASSERT_EQ(sv({"commit", "-m", "pin both"}).code, 0);
  RunResult after = sv({"submodule", "status"});
  ASSERT_EQ(after.code, 0) << after.err;
  EXPECT_TRUE(after.out.starts_with("# libs/g - " + gpin + " - * at pin\n    -> ../g\n# libs/v - vek main "))
      << after.out;
  EXPECT_NE(after.out.find(" - * at pin\n    -> ../v/\n"), std::string::npos) << after.out;
  RunResult json_after = sv({"submodule", "status", "--json"});
  EXPECT_TRUE(json_after.out.starts_with("[{\"path\":\"libs/g\",\"pin\":" + gjson + ",\"actual\":" + gjson +
                                         ",\"at_pin\":true,\"dirty\":false,\"committed\":true,\"url\":\"../g\"},"
                                         "{\"path\":\"libs/v\",\"pin\":{\"kind\":\"vek\",\"repo\":\""))
      << json_after.out;
  EXPECT_NE(json_after.out.find("\"bookmark\":\"main\"},\"at_pin\":true,\"dirty\":false,\"committed\":true,"
                                "\"url\":\"../v/\"}]\n"),
            std::string::npos)
      << json_after.out;

  // Uncommitted work in a nested repository of either kind: still at its pin, and dirty.
  write_file(wc + "/libs/g/f.txt", "edited\n");
  write_file(wc + "/libs/v/x.txt", "edited\n");
  RunResult dirty = sv({"submodule", "status"});
  EXPECT_TRUE(dirty.out.starts_with("# libs/g - " + gpin + " - ~ at pin, uncommitted changes\n")) << dirty.out;
  EXPECT_NE(dirty.out.find("\n# libs/v - vek main "), std::string::npos) << dirty.out;
  EXPECT_NE(dirty.out.find(" - ~ at pin, uncommitted changes\n    -> ../v/\n"), std::string::npos) << dirty.out;
  RunResult dirty_json = sv({"submodule", "status", "--json"});
  EXPECT_NE(dirty_json.out.find("\"at_pin\":true,\"dirty\":true,\"committed\":true,\"url\":\"../g\""), std::string::npos)
      << dirty_json.out;
  EXPECT_NE(dirty_json.out.find("\"at_pin\":true,\"dirty\":true,\"committed\":true,\"url\":\"../v/\""), std::string::npos)
      << dirty_json.out;
}

TEST_F(SubmoduleE2e, NothingToListOrUpdate) {
  RunResult status = sv({"submodule", "status"});
  EXPECT_EQ(status.code, 0);
  EXPECT_EQ(status.out, "No subrepos.\n");
  RunResult json = sv({"submodule", "status", "--json"});
  EXPECT_EQ(json.code, 0);
  EXPECT_EQ(json.out, "[]\n");
  RunResult update = sv({"submodule", "update", "--init"});
  EXPECT_EQ(update.code, 0);
  EXPECT_EQ(update.out, "No subrepos.\n");
}

// Another working copy of the same history: the subrepos are missing until `update --init`
// clones them, each by its kind, at its pin.
TEST_F(SubmoduleE2e, ElsewhereMissingUntilInitClonesThem) {
  add_both_and_commit();
  RunResult status = sv(other, {"submodule", "status"});
  EXPECT_EQ(status.out, "# libs/g - git HEAD " + second_.substr(0, 12) + " - ! missing\n    -> ../g\n# libs/v - vek main " +
                            status.out.substr(status.out.find("vek main ") + 9, 12) + " - ! missing\n    -> ../v\n");
  RunResult update = sv(other, {"submodule", "update"});
  EXPECT_EQ(update.code, 1);
  EXPECT_EQ(update.out, "! missing (pass --init to clone) libs/g\n! missing (pass --init to clone) libs/v\n");
  EXPECT_FALSE(stdfs::exists(other + "/libs/g"));

  // Run from below the root: the declared "../g" is taken from the working-copy root.
  stdfs::create_directories(other + "/deep/er");
  RunResult init = sv(other + "/deep/er", {"submodule", "update", "--init"});
  EXPECT_EQ(init.code, 0) << init.err;
  EXPECT_EQ(init.out, "* Updated libs/g\n* Updated libs/v\n");
  EXPECT_EQ(git_out(other + "/libs/g", {"rev-parse", "HEAD"}), second_);
  EXPECT_EQ(read_file(other + "/libs/v/x.txt"), "x\n");
  RunResult again = sv(other, {"submodule", "update", "--init"});
  EXPECT_EQ(again.code, 0);
  EXPECT_EQ(again.out, "* up to date libs/g\n* up to date libs/v\n");
}

// A clone made with `vek clone` carries the pins and declarations; its subrepos come with
// `update --init`, their relative URLs taken from the clone's root.
TEST_F(SubmoduleE2e, CloneElsewhereThenInitClonesBothKinds) {
  add_both_and_commit();
  const std::string cl = dir.path() + "/cl";
  RunResult cloned = sv(dir.path(), {"clone", wc, cl});
  ASSERT_EQ(cloned.code, 0) << cloned.err;
  RunResult update = sv(cl, {"submodule", "update"});
  EXPECT_EQ(update.code, 1);
  EXPECT_EQ(update.out, "! missing (pass --init to clone) libs/g\n! missing (pass --init to clone) libs/v\n");
  RunResult init = sv(cl, {"submodule", "update", "--init"});
  EXPECT_EQ(init.code, 0) << init.err;
  EXPECT_EQ(init.out, "* Updated libs/g\n* Updated libs/v\n");
  EXPECT_EQ(git_out(cl + "/libs/g", {"rev-parse", "HEAD"}), second_);
  EXPECT_EQ(read_file(cl + "/libs/v/x.txt"), "x\n");
  RunResult status = sv(cl, {"submodule", "status", "--json"});
  EXPECT_EQ(status.code, 0) << status.err;
  // At their pins, clean and committed: the same report as where they were added.
  EXPECT_EQ(status.out, sv({"submodule", "status", "--json"}).out);
  EXPECT_NE(status.out.find("\"at_pin\":true,\"dirty\":false"), std::string::npos) << status.out;
}

// A pin moved in one working copy, to a commit the other's clone has and to one it must fetch;
// a subrepo with uncommitted changes is left as it is.
TEST_F(SubmoduleE2e, MovedPinsAreFollowedAndDirtyOnesLeftAlone) {
  add_both_and_commit();
  ASSERT_EQ(sv(other, {"submodule", "update", "--init"}).code, 0);

  git_out(wc + "/libs/g", {"checkout", "-q", "--detach", first_});
  ASSERT_EQ(sv({"commit", "-m", "back"}).code, 0);
  RunResult moved = sv(other, {"checkout"});
  ASSERT_EQ(moved.code, 0) << moved.err;
  RunResult update = sv(other, {"submodule", "update", "libs/g/"});
  EXPECT_EQ(update.code, 0) << update.err;
  EXPECT_EQ(update.out, "* up to date libs/g\n");  // the checkout already moved it
  EXPECT_EQ(git_out(other + "/libs/g", {"rev-parse", "HEAD"}), first_);

  // A commit the other clone has never seen: the update fetches it from the origin.
  write_file(gsrc + "/f.txt", "3\n");
  const std::string third = git_commit(gsrc, "three");
  git_out(wc + "/libs/g", {"fetch", "-q", "origin"});
  git_out(wc + "/libs/g", {"checkout", "-q", "--detach", third});
  ASSERT_EQ(sv({"commit", "-m", "forward"}).code, 0);
  // The other working copy moves to the new state with its subrepo dirty: left as is.
  write_file(other + "/libs/g/f.txt", "mine\n");
  RunResult dirty_checkout = sv(other, {"checkout"});
  ASSERT_EQ(dirty_checkout.code, 0) << dirty_checkout.err;
  RunResult dirty = sv(other, {"submodule", "update"});
  EXPECT_EQ(dirty.code, 1);
  EXPECT_EQ(dirty.out, "! has uncommitted changes; left as is libs/g\n* up to date libs/v\n");
  EXPECT_EQ(read_file(other + "/libs/g/f.txt"), "mine\n");
  EXPECT_EQ(git_out(other + "/libs/g", {"rev-parse", "HEAD"}), first_);
  RunResult status = sv(other, {"submodule", "status"});
  EXPECT_TRUE(status.out.starts_with("# libs/g - git HEAD " + third.substr(0, 12) + " - <> at git HEAD " +
                                     first_.substr(0, 12) + "\n"))
      << status.out;

  git_out(other + "/libs/g", {"checkout", "-q", "--", "f.txt"});
  RunResult fetched = sv(other, {"submodule", "update"});
  EXPECT_EQ(fetched.code, 0) << fetched.err;
  EXPECT_EQ(fetched.out, "* Updated libs/g\n* up to date libs/v\n");
  EXPECT_EQ(git_out(other + "/libs/g", {"rev-parse", "HEAD"}), third);
  EXPECT_EQ(read_file(other + "/libs/g/f.txt"), "3\n");
}

TEST_F(SubmoduleE2e, RemoveUnregistersAndTheNextCommitDropsTheNode) {
  add_both_and_commit();
  RunResult removed = sv({"submodule", "remove", "libs/g/"});
  ASSERT_EQ(removed.code, 0) << removed.err;
  EXPECT_EQ(removed.out, "* Removed subrepo libs/g/ (directory left in place; commit to record the removal)\n");
  EXPECT_EQ(read(".vekmodules"), "[libs/v]\nurl = ../v\nbookmark = main\n\n");
  ASSERT_EQ(sv({"commit", "-m", "drop g"}).code, 0);
  RunResult status = sv({"submodule", "status", "--json"});
  EXPECT_TRUE(status.out.starts_with("[{\"path\":\"libs/v\"")) << status.out;
  EXPECT_EQ(status.out.find("libs/g"), std::string::npos) << status.out;
  EXPECT_EQ(git_out(wc + "/libs/g", {"rev-parse", "HEAD"}), second_);

  struct Case {
    std::string path, error;
  };
  const Case cases[] = {
      {"libs/g", "error: libs/g is not a subrepo\n"},
      {"nope", "error: nope is not a subrepo\n"},
      {"..", "error: .. is not a valid subrepo path\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    RunResult r = sv({"submodule", "remove", c.path});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, c.error);
  }
}

// URLs and paths that must not reach git as options or lead outside the working copy: each is
// refused with nothing created anywhere.
TEST_F(SubmoduleE2e, HostileUrlsAndPathsCreateNothing) {
  const std::string mark = dir.path() + "/marker";
  struct Case {
    std::string url, path, error;
  };
  const Case cases[] = {
      {"--upload-pack=touch " + mark, "x", "error: \"--upload-pack=touch " + mark + "\" is not a repository URL or path\n"},
      {"-u", "x", "error: \"-u\" is not a repository URL or path\n"},
      {"../g\n[y]\nurl = ../v", "x", "error: \"../g\\n[y]\\nurl = ../v\" is not a repository URL or path\n"},
      {"../g", "..", "error: .. is not a valid subrepo path\n"},
      {"../g", "../out", "error: ../out is not a valid subrepo path\n"},
      {"../g", "a/./b", "error: a/./b is not a valid subrepo path\n"},
      {"../g", "/abs", "error: /abs is not a valid subrepo path\n"},
      {"../g", ".vek/x", "error: refusing to write inside .vek: .vek/x\n"},
      {"../g", ".git/x", "error: refusing to write inside .git: .git/x\n"},
      {"../g", "a/.GIT/x", "error: refusing to write inside .GIT: a/.GIT/x\n"},
  };
  const std::set<std::string> before = entries_below(dir.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + " " + c.path);
    RunResult r = sv({"submodule", "add", "--", c.url, c.path});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, c.error);
    EXPECT_EQ(entries_below(dir.path()), before);
  }
  // A link where the subrepo would go would carry the clone elsewhere.
  stdfs::create_directories(dir.path() + "/elsewhere");
  stdfs::create_directory_symlink(dir.path() + "/elsewhere", wc + "/link");
  RunResult linked = sv({"submodule", "add", "../g", "link"});
  EXPECT_EQ(linked.code, 1);
  EXPECT_EQ(linked.err, "error: refusing to write through symlink " + wc + "/link\n");
  EXPECT_TRUE(stdfs::is_empty(dir.path() + "/elsewhere"));
}

// A clone that fails, or a bookmark or branch the source lacks, records nothing and leaves
// nothing in the way of the next try.
TEST_F(SubmoduleE2e, FailedAddLeavesNothingBehind) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // git's own lines may come first
  };
  const Case cases[] = {
      {{"../v", "libs/v", "--bookmark", "nope"}, "error: no bookmark nope\n"},
      {{"../g", "libs/g", "--bookmark", "nope"}, "error: git clone ../g failed; as a Vekton repository: ../g has no .vek directory"},
      {{"../absent", "libs/a"}, "error: git clone ../absent failed; as a Vekton repository: ../absent has no .vek directory"},
      {{"../g", "libs/g", "--bookmark=-x"}, "error: \"-x\" is not a valid Git branch name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front() + " " + c.args.back());
    ASSERT_GE(c.args.size(), 2u);
    std::vector<std::string> args{"submodule", "add"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = sv(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    EXPECT_FALSE(exists(".vekmodules"));
    EXPECT_FALSE(exists(c.args[1]));
  }
  RunResult v = sv({"submodule", "add", "../v", "libs/v", "--bookmark", "main"});
  EXPECT_EQ(v.code, 0) << v.err;
}

// A declared URL is repository content: a committed `.vekmodules` that names an option or a
// command-running transport clones nothing and runs nothing, even where the user's own
// configuration lets git run such a transport for URLs the user types.
TEST_F(SubmoduleE2e, DeclaredUrlsNeverRunACommand) {
  add_both_and_commit();
  const std::string mark = dir.path() + "/marker";
  const Env ext_allowed = {{"GIT_CONFIG_COUNT", "1"}, {"GIT_CONFIG_KEY_0", "protocol.ext.allow"}, {"GIT_CONFIG_VALUE_0", "user"}};
  struct Case {
    std::string url, line;
  };
  const Case cases[] = {
      {"--upload-pack=touch " + mark,
       "x libs/g: cloning --upload-pack=touch " + mark + ": \"--upload-pack=touch " + mark + "\" is not a repository URL or path\n"},
      {"ext::sh -c touch% " + mark, "x libs/g: cloning ext::sh -c touch% " + mark + ": git clone ext::sh -c touch% " + mark +
                                        " failed: transport 'ext' not allowed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    write_file(wc + "/.vekmodules", "[libs/g]\nurl = " + c.url + "\nkind = git\n");
    ASSERT_EQ(sv({"commit", "-m", "hostile"}).code, 0);
    stdfs::remove_all(other + "/libs/g");
    ASSERT_EQ(sv(other, {"checkout"}).code, 0);
    RunResult r = sv(other, {"submodule", "update", "--init", "libs/g"}, ext_allowed);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, c.line);
    EXPECT_FALSE(stdfs::exists(mark));
    EXPECT_FALSE(stdfs::exists(other + "/libs/g/.git"));
  }
}

// Git clones a local path that a declaration names only where the user allows it: the refusal
// is git's own, told on the subrepo's line (the path first, never glued to git's last word),
// and a line of its own says how to allow it; allowed, the same update clones.
TEST_F(SubmoduleE2e, DeclaredLocalPathRefusedByGitSaysHowToAllowIt) {
  add_both_and_commit();
  stdfs::remove_all(other + "/libs/g");
  const Env file_refused = {{"GIT_CONFIG_COUNT", "1"}, {"GIT_CONFIG_KEY_0", "protocol.file.allow"}, {"GIT_CONFIG_VALUE_0", "user"}};
  RunResult refused = sv(other, {"submodule", "update", "--init", "libs/g"}, file_refused);
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.out, "x libs/g: cloning ../g: git clone ../g failed: transport 'file' not allowed\n"
                         "  i git clones a local path named in .vekmodules only when you allow it: "
                         "git config --global protocol.file.allow always\n");
  EXPECT_EQ(refused.err, "");  // git's words are on the line above, not loose on the terminal
  EXPECT_FALSE(stdfs::exists(other + "/libs/g/.git"));

  RunResult allowed = sv(other, {"submodule", "update", "--init", "libs/g"});
  EXPECT_EQ(allowed.code, 0) << allowed.err;
  EXPECT_EQ(allowed.out, "* Updated libs/g\n");
  EXPECT_EQ(git_out(other + "/libs/g", {"rev-parse", "HEAD"}), second_);
}

// The environment's token goes to no nested repository's configuration.
TEST_F(SubmoduleE2e, TokenOfTheEnvironmentIsNotCopiedIntoASubrepo) {
  RunResult v = sv(wc, {"submodule", "add", "../v", "libs/v"}, {{"VEK_TOKEN", "s3cret-token"}});
  ASSERT_EQ(v.code, 0) << v.err;
  for (const auto& e : stdfs::recursive_directory_iterator(wc + "/libs/v/.vek"))
    if (e.is_regular_file()) {
      EXPECT_EQ(read_file(e.path().string()).find("s3cret-token"), std::string::npos) << e.path();
    }
}

}  // namespace
}  // namespace vek::e2e
