// The built `vek` on bookmarks, tags, the working copy's name, the prompt and the sparse
// filter: exact lines, JSON documents, refusals and what each leaves on disk.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>

#include "core/repo/repo.hpp"
#include "tests/e2e/repo_fixture.hpp"

namespace vek::e2e {
namespace {

namespace fs = std::filesystem;

class RefsCommands : public E2eRepoTest {
 protected:

  // Commits the working copy; the new change as "#" and 12 hex digits, and its change id's 8.
  struct Committed {
    std::string spec;
    std::string id8;
  };
  Committed commit(const std::string& msg) {
    auto r = vek({"commit", "-m", msg});
    EXPECT_EQ(r.code, 0) << r.err;
    static const std::regex line(R"(\* Committed ([0-9a-f]{8}) (#[0-9a-f]{12})  .*\n)");
    std::smatch m;
    if (!std::regex_match(r.out, m, line)) {
      ADD_FAILURE() << r.out;
      return {};
    }
    return {m[2], m[1]};
  }
  // A change adding a file of its own, so that it depends on none of the others.
  Committed add_file(const std::string& name) {
    put(name, name + "\n");
    return commit("add " + name);
  }
  std::string workspace_dir() {
    for (const auto& e : fs::directory_iterator(wc + "/.vek/workspaces")) return e.path().string();
    return {};
  }
};

// ---- bookmarks

TEST_F(RefsCommands, BookmarkCreateSetDeleteAndList) {
  Committed x = add_file("x.txt");
  Committed y = add_file("y.txt");

  auto r = vek({"bookmark", "create", "feature"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "* Created bookmark feature -> 2 heads\n  i switch to it with vek bookmark switch feature\n");

  r = vek({"bookmark", "create", "one", x.spec, "--only"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "* Created bookmark one -> 1 head\n  i switch to it with vek bookmark switch one\n");

  r = vek({"bookmark", "set", "one", y.spec, x.spec});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "* Moved bookmark one -> 2 heads\n");

  r = vek({"bookmark", "list"});
  ASSERT_EQ(r.code, 0) << r.err;
  // "main" is current; every subject is that of the lowest head, so only its shape is known.
  std::regex list(
      "o feature - 2 heads  add [xy]\\.txt\n"
      "\\* main - 2 heads  add [xy]\\.txt\n"
      "o one - 2 heads  add [xy]\\.txt\n");
  EXPECT_TRUE(std::regex_match(r.out, list)) << r.out;

  r = vek({"bookmark", "list", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  std::regex json(
      R"(\[\{"name":"feature","heads":\["[0-9a-f]{64}","[0-9a-f]{64}"\],"current":false,"ahead":null,"behind":null\},)"
      R"(\{"name":"main","heads":\[[^\]]*\],"current":true,"ahead":null,"behind":null\},)"
      R"(\{"name":"one","heads":\[[^\]]*\],"current":false,"ahead":null,"behind":null\}\]\n)");
  EXPECT_TRUE(std::regex_match(r.out, json)) << r.out;

  r = vek({"bookmark", "delete", "one"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "* Deleted bookmark one (its changes stay until unreachable)\n");
  EXPECT_EQ(vek({"bookmark", "list", "--json"}).out.find("\"one\""), std::string::npos);
}

TEST_F(RefsCommands, BookmarkListShowsTheStandingAgainstOrigin) {
  Committed x = add_file("x.txt");
  add_file("y.txt");
  ASSERT_EQ(vek({"bookmark", "create", "one", x.spec}).code, 0);
  ASSERT_EQ(vek({"bookmark", "create", "two", x.spec}).code, 0);
  {
    // What a fetch from origin would have recorded: main is one change ahead of origin's, one
    // is one behind, two is even, and "feature" is not at origin.
    ::setenv("VEK_HOME", (dir.path() + "/home").c_str(), 1);
    auto repo = Repo::open(wc, vek::fs::posix());
    ASSERT_TRUE(repo.has_value()) << repo.error().to_string();
    auto cur = repo->current_op();
    ASSERT_TRUE(cur.has_value());
    auto heads = [&](const std::string& name) { return *repo->store.get_state(cur->second.view.bookmarks.at(name)); };
    View view = cur->second.view;
    view.remotes["origin"]["main"] = *repo->store.put_state(heads("one"));
    view.remotes["origin"]["one"] = cur->second.view.bookmarks.at("main");
    view.remotes["origin"]["two"] = cur->second.view.bookmarks.at("two");
    ASSERT_TRUE(repo->record_op(cur->first, "vek fetch", view).has_value());
  }
  auto r = vek({"bookmark", "list"});
  EXPECT_TRUE(std::regex_match(r.out, std::regex("\\* main - 2 heads \\+1  add [xy]\\.txt\n"
                                                 "o one - 1 head -1  add x\\.txt\n"
                                                 "o two - 1 head  add x\\.txt\n")))
      << r.out;
  r = vek({"bookmark", "list", "--json"});
  EXPECT_NE(r.out.find("\"current\":true,\"ahead\":1,\"behind\":0}"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"current\":false,\"ahead\":0,\"behind\":1}"), std::string::npos) << r.out;
}

TEST_F(RefsCommands, BookmarkRefusals) {
  Committed x = add_file("x.txt");
  ASSERT_EQ(vek({"bookmark", "create", "rel", x.spec}).code, 0);
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  const Case cases[] = {
      {{"bookmark", "create", "rel"}, 1, "error: bookmark rel already exists\n"},
      {{"bookmark", "create", "-x"},
       2,  // a usage error: the parser takes it for a flag
       "error: unexpected argument '-x' found\n\n  tip: to pass '-x' as a value, use '-- -x'\n\n"
       "Usage: vek bookmark create [OPTIONS] <NAME> [CHANGES]...\n\nFor more information, try '--help'.\n"},
      {{"bookmark", "create", "a..b"}, 1, "error: a..b is not a valid bookmark name\n"},
      {{"bookmark", "create", "policy"}, 1, "error: policy is not a valid bookmark name\n"},
      {{"bookmark", "create", "z", "zz"}, 1, "error: no change matches zz\n"},
      {{"bookmark", "set", "ghost", x.spec}, 1, "error: no bookmark ghost\n"},
      {{"bookmark", "set", "ghost", "zz"}, 1, "error: no change matches zz\n"},  // CHANGE... resolves first
      {{"bookmark", "set", "rel"},
       1,
       "error: vek bookmark set needs at least one CHANGE; to remove a bookmark use `vek bookmark delete`\n"},
      {{"bookmark", "delete", "main"}, 1, "error: main is this workspace's current bookmark; switch to another first\n"},
      {{"bookmark", "delete", "ghost"}, 1, "error: no bookmark ghost\n"},
  };
  for (const Case& c : cases) {
    auto r = vek(c.args);
    SCOPED_TRACE(c.args[1] + " " + c.args[2]);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // Nothing of that moved "rel".
  EXPECT_NE(vek({"bookmark", "list"}).out.find("rel - 1 head  add x.txt"), std::string::npos);
}

TEST_F(RefsCommands, BookmarkMovesThatWouldLeaveOutEarlierChanges) {
  // b1..b7 are recorded before t and t depends on none of them.
  std::vector<Committed> earlier;
  for (int i = 1; i <= 7; ++i) earlier.push_back(add_file("b" + std::to_string(i) + ".txt"));
  Committed t = add_file("t.txt");

  auto r = vek({"bookmark", "create", "rel", t.spec});
  EXPECT_EQ(r.code, 1);
  std::string want = "error: rel at " + t.spec + " would lack 7 changes of the current state recorded before it:\n" +
                     "  \u2026 and 2 earlier\n";
  for (int i = 2; i < 7; ++i) want += "  " + earlier[i].spec + " add b" + std::to_string(i + 1) + ".txt\n";
  want += "A state is its heads and what they depend on, not everything recorded before them.\n"
          "Pass --upto for everything of the current state up to " + t.spec + " (as a Git branch would hold),\n"
          "or --only for just " + t.spec + " and what it depends on.\n";
  EXPECT_EQ(r.err, want);

  struct Case {
    std::string flag;
    std::string name;
    std::string heads;
  };
  for (const Case& c : {Case{"--only", "only", "1 head"}, Case{"--upto", "upto", "8 heads"}}) {
    r = vek({"bookmark", "create", c.name, t.spec, c.flag});
    EXPECT_EQ(r.code, 0) << c.flag << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "* Created bookmark " + c.name + " -> " + c.heads) << c.flag;
  }

  // Moving "upto" back to t alone would lose what it holds: refused with the set wording.
  r = vek({"bookmark", "set", "upto", t.spec});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("error: upto at " + t.spec + " would lose 7 changes it holds now, recorded before it:\n"))
      << r.err;
  EXPECT_TRUE(r.err.ends_with("Pass --upto to keep everything upto holds up to " + t.spec +
                              " (as a Git branch would),\nor --only for just " + t.spec + " and what it depends on.\n"))
      << r.err;

  // Changes recorded after the target never refuse: "only" holds t; b1 came before but is not held.
  r = vek({"bookmark", "set", "only", earlier[0].spec});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "* Moved bookmark only -> 1 head\n");
}

TEST_F(RefsCommands, SettingABookmarkForwardOntoWhatItHolds) {
  put("a.txt", "one\n");
  Committed x = commit("first");
  put("a.txt", "two\n");
  Committed y = commit("second");  // edits x's line, so it depends on x
  ASSERT_EQ(vek({"bookmark", "create", "rel", x.spec}).code, 0);
  auto r = vek({"bookmark", "set", "rel", y.spec});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "* Moved bookmark rel -> 1 head\n");
}

// ---- tags

TEST_F(RefsCommands, TagCreateAndList) {
  auto r = vek({"tag", "list"});
  EXPECT_EQ(r.out, "No tags.\n");
  r = vek({"tag", "list", "--json"});
  EXPECT_EQ(r.out, "[]\n");

  Committed x = add_file("x.txt");
  Committed y = add_file("y.txt");
  r = vek({"tag", "create", "v1", "-m", "First release\n\nnotes"});
  ASSERT_EQ(r.code, 0) << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r.out, m, std::regex(R"(\* Tagged v1 -> #([0-9a-f]{12}) \(2 heads\), unsigned\n)")))
      << r.out;
  const std::string state = m[1];

  // The attestation pointer: 64 hex digits, no line end.
  std::string pointer = read_file(wc + "/.vek/attest/tags/v1");
  EXPECT_TRUE(std::regex_match(pointer, std::regex("[0-9a-f]{64}"))) << pointer;

  r = vek({"tag", "create", "v0", x.spec});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with(" (1 head), unsigned\n")) << r.out;

  r = vek({"tag", "list"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), "# v0 " + x.spec + " - 1 head\n");
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\n# v1 #[0-9a-f]{12} #[0-9a-f]{12} - 2 heads  First release\n$")))
      << r.out;

  r = vek({"tag", "list", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(std::regex_match(
      r.out, std::regex(R"(\[\{"name":"v0","state":"[0-9a-f]{64}","heads":\["[0-9a-f]{64}"\],"message":"","signer":null\},)"
                        R"(\{"name":"v1","state":")" + state +
                        R"([0-9a-f]{52}","heads":\["[0-9a-f]{64}","[0-9a-f]{64}"\],"message":"First release\\n\\nnotes","signer":null\}\]\n)")))
      << r.out;
  (void)y;
}

TEST_F(RefsCommands, TagRefusals) {
  Committed x = add_file("x.txt");
  ASSERT_EQ(vek({"tag", "create", "v1"}).code, 0);
  struct Case {
    std::string name;
    std::string err;
  };
  const Case cases[] = {
      {"v1", "error: tag \"v1\" already exists; tags are immutable\n"},
      {"a/b", "error: tag name: invalid placement name \"a/b\"\n"},
      {"..", "error: tag name: invalid placement name \"..\"\n"},
      {".", "error: tag name: invalid placement name \".\"\n"},
  };
  for (const Case& c : cases) {
    auto r = vek({"tag", "create", c.name, x.spec});
    EXPECT_EQ(r.code, 1) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
  }
  EXPECT_FALSE(exists(".vek/attest/tags/a%2Fb"));
  EXPECT_EQ(vek({"tag", "create", "v2", "nosuch"}).code, 1);
  EXPECT_FALSE(exists(".vek/attest/tags/v2"));
}

// ---- naming the working copy

TEST_F(RefsCommands, DescribeNamesTheWorkingCopy) {
  auto r = vek({"describe"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: the working copy sits on no change yet\n");

  put("a.txt", "one\n");
  Committed x = commit("first");
  struct Step {
    std::function<void()> act;
    std::string label;  // "{x}" and "{y}" stand for the 8 hex digits of the change ids
  };
  Committed y;
  const Step steps[] = {
      {[] {}, "main-{x}"},
      {[&] { put("a.txt", "dirty\n"); }, "main-{x}-dirty"},
      {[&] {
         put("a.txt", "one\n");
         ASSERT_EQ(vek({"tag", "create", "rel-1"}).code, 0);
       },
       "rel-1"},
      {[&] {
         put("a.txt", "two\n");
         y = commit("second");
       },
       "rel-1-1-{y}"},
      {[&] { put("b.txt", "new\n"); }, "rel-1-1-{y}-dirty"},
  };
  for (const Step& s : steps) {
    s.act();
    std::string want = std::regex_replace(std::regex_replace(s.label, std::regex("\\{x\\}"), x.id8),
                                          std::regex("\\{y\\}"), y.id8);
    r = vek({"describe"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, want + "\n");
  }
  r = vek({"describe", "--json"});
  EXPECT_TRUE(std::regex_match(r.out, std::regex("\\{\"describe\":\"rel-1-1-" + y.id8 + "-dirty\",\"tag\":\"rel-1\","
                                                  "\"distance\":1,\"bookmark\":\"main\",\"change\":\"" + y.id8 +
                                                  "[0-9a-f]{24}\",\"hash\":\"" + y.spec.substr(1) +
                                                  "[0-9a-f]{52}\",\"dirty\":true\\}\n")))
      << r.out;
  r = vek({"describe", x.spec});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: naming works on the working copy; to change a head's message pass -m\n");
}

TEST_F(RefsCommands, DescribeJsonWithoutATag) {
  Committed x = add_file("x.txt");
  auto r = vek({"describe", "--json"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(std::regex_match(r.out, std::regex("\\{\"describe\":\"main-" + x.id8 +
                                                  "\",\"tag\":null,\"distance\":0,\"bookmark\":\"main\",.*"
                                                  "\"dirty\":false\\}\n")))
      << r.out;
}

// ---- prompt

TEST_F(RefsCommands, PromptFormatsAndColours) {
  Committed x = add_file("x.txt");
  // The working copy's own change id is not the committed one; only its shape is known.
  struct Case {
    std::vector<std::string> args;
    std::string pattern;
  };
  const Case cases[] = {
      {{"prompt"}, "main [0-9a-f]{8}\n"},
      {{"prompt", "--format", "%b|%h|%%"}, "main\\|1\\|%\n"},
      {{"prompt", "--glyphs", "--format", "%b"}, "main\n"},
      {{"prompt", "--color", "raw", "--format", "%b"}, "\x1b\\[36mmain\x1b\\[0m\n"},
      {{"prompt", "--color", "zsh", "--format", "%b"}, "%\\{\x1b\\[36m%\\}main%\\{\x1b\\[0m%\\}\n"},
      {{"prompt", "--color", "bash", "--format", "%b"}, "\\\\\\[\x1b\\[36m\\\\\\]main\\\\\\[\x1b\\[0m\\\\\\]\n"},
  };
  for (const Case& c : cases) {
    auto r = vek(c.args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(std::regex_match(r.out, std::regex(c.pattern))) << c.args.back() << ": " << r.out;
    EXPECT_EQ(r.err, "");
  }
  // --glyphs changes the default format only.
  EXPECT_NE(vek({"prompt", "--glyphs"}).out, vek({"prompt"}).out);
  // Dirty shows "*"; nothing was recorded by any prompt.
  std::string ops = vek({"op", "log"}).out;
  put("x.txt", "changed\n");
  EXPECT_TRUE(std::regex_match(vek({"prompt"}).out, std::regex("main [0-9a-f]{8}\\*\n")));
  EXPECT_EQ(vek({"op", "log"}).out, ops);
  (void)x;
}

TEST_F(RefsCommands, PromptOutsideARepositoryPrintsNothing) {
  fs::create_directories(dir.path() + "/elsewhere");
  auto r = vek_in(dir.path() + "/elsewhere", {"prompt"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

TEST_F(RefsCommands, PromptEscapesAHostileBookmarkNameForItsShell) {
  add_file("x.txt");
  // A workspace on a bookmark whose name (say, fetched from a peer) holds shell syntax.
  std::ofstream(workspace_dir() + "/bookmark") << "$(touch pwned)%F{red}`id`\\";
  struct Case {
    std::string color;
    std::string want;
  };
  const Case cases[] = {
      // Bash decodes the prompt's backslashes before it expands it: each escape is doubled.
      {"bash", "\\[\x1b[36m\\]\\\\$(touch pwned)%F{red}\\\\`id\\\\`\\\\\\\\\\[\x1b[0m\\]\n"},
      // Zsh with PROMPT_SUBST reads "\$", "\`" and "\\" as the characters, then "%%" as "%".
      {"zsh", "%{\x1b[36m%}\\$(touch pwned)%%F{red}\\`id\\`\\\\%{\x1b[0m%}\n"},
  };
  for (const Case& c : cases) {
    auto r = vek({"prompt", "--color", c.color, "--format", "%b"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, c.want) << c.color;
  }
}

// The zsh form as zsh really draws it: PROMPT_SUBST's expansion and then the "%" escapes.
// Bookmark names may hold shell syntax; none of it runs or expands, and the name shows as it is.
TEST_F(RefsCommands, ZshDrawsAHostileBookmarkNameLiterally) {
  const std::string zsh = "/usr/bin/zsh";
  if (!fs::exists(zsh)) GTEST_SKIP() << "zsh is not installed at " << zsh;
  add_file("x.txt");
  const std::string marker = dir.path() + "/PWNED";
  const std::string names[] = {"x$(touch " + marker + ")", "%F{red}y%f", "a`touch " + marker + "`b",
                               "${HOME}$((1+2))", "back\\slash\\$(touch " + marker + ")"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    ASSERT_EQ(vek({"bookmark", "create", name}).code, 0);
    ASSERT_EQ(vek({"bookmark", "switch", name}).code, 0);
    auto prompt = vek({"prompt", "--color", "zsh", "--format", "%b"});
    ASSERT_EQ(prompt.code, 0) << prompt.err;
    std::ofstream(dir.path() + "/prompt.txt", std::ios::binary | std::ios::trunc) << prompt.out;
    const std::string script = "setopt PROMPT_SUBST; PS1=$(<" + dir.path() + "/prompt.txt); print -rn -- \"${(%%)PS1}\"";
    std::string shown;
    {
      FILE* p = popen((zsh + " -f -c '" + script + "'").c_str(), "r");
      ASSERT_NE(p, nullptr);
      char buf[4096];
      std::size_t n;
      while ((n = fread(buf, 1, sizeof buf, p)) > 0) shown.append(buf, n);
      ASSERT_EQ(pclose(p), 0);
    }
    // The colour codes stay; between them, the name exactly.
    EXPECT_EQ(shown, "\x1b[36m" + name + "\x1b[0m");
    EXPECT_FALSE(fs::exists(marker));
  }
}

// ---- sparse filter

TEST_F(RefsCommands, SparseSetShowAndClear) {
  put("src/a.c", "a\n");
  put("docs/b.md", "b\n");
  put("README", "r\n");
  commit("tree");

  auto r = vek({"sparse"});
  EXPECT_EQ(r.out, "No sparse filter: the whole tree is materialized.\n");

  r = vek({"sparse", "src", "docs"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(std::regex_match(r.out, std::regex("Sparse filter set to src,docs: [0-9]+ files? written, [0-9]+ removed\n")))
      << r.out;
  EXPECT_NE(read_file(wc + "/.vek/config").find("src,docs"), std::string::npos);
  r = vek({"sparse"});
  EXPECT_EQ(r.out, "Sparse filter\n  src\n  docs\n");

  r = vek({"sparse", "src"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(exists("src/a.c"));
  EXPECT_FALSE(exists("docs/b.md"));

  r = vek({"sparse", ""});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(std::regex_match(r.out, std::regex("Sparse filter cleared: [0-9]+ files? written, [0-9]+ removed\n")))
      << r.out;
  EXPECT_TRUE(exists("docs/b.md"));
  EXPECT_TRUE(exists("README"));
  EXPECT_EQ(vek({"sparse"}).out, "No sparse filter: the whole tree is materialized.\n");
}

// With a conflict in the state (a merge left it), narrowing the filter still removes what it
// leaves out, conflicted file included, and keeps refusing an edit there; clearing it brings
// them all back, markers and all.
TEST_F(RefsCommands, SparseNarrowsAndWidensAConflictedWorkingCopy) {
  put("a/f.txt", "base\n");
  put("a/h.txt", "h\n");
  put("b/g.txt", "g\n");
  commit("base");
  ASSERT_EQ(vek({"bookmark", "create", "other"}).code, 0);
  put("a/f.txt", "main\n");
  commit("main edit");
  ASSERT_EQ(vek({"bookmark", "switch", "other"}).code, 0);
  put("a/f.txt", "other\n");
  commit("other edit");
  ASSERT_EQ(vek({"bookmark", "switch", "main"}).code, 0);
  ASSERT_EQ(vek({"merge", "other"}).code, 0);
  const std::string markers = read("a/f.txt");
  ASSERT_NE(markers.find("other"), std::string::npos) << markers;

  put("a/h.txt", "h edited\n");
  auto refused = vek({"sparse", "b"});
  EXPECT_NE(refused.code, 0);
  EXPECT_TRUE(exists("a/h.txt"));
  put("a/h.txt", "h\n");

  auto narrowed = vek({"sparse", "b"});
  ASSERT_EQ(narrowed.code, 0) << narrowed.err;
  EXPECT_EQ(narrowed.out, "Sparse filter set to b: 0 files written, 2 removed\n");
  EXPECT_FALSE(exists("a/f.txt"));
  EXPECT_FALSE(exists("a/h.txt"));
  EXPECT_TRUE(exists("b/g.txt"));

  auto widened = vek({"sparse", ""});
  ASSERT_EQ(widened.code, 0) << widened.err;
  EXPECT_EQ(read("a/f.txt"), markers);
  EXPECT_EQ(read("a/h.txt"), "h\n");
}

TEST_F(RefsCommands, SparseRefusesUncommittedWork) {
  put("src/a.c", "a\n");
  commit("tree");
  put("src/a.c", "edited\n");
  const std::string before = read_file(wc + "/.vek/config");
  auto r = vek({"sparse", "src"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: the working copy has changes; commit them before changing the sparse filter\n");
  EXPECT_EQ(read_file(wc + "/.vek/config"), before);
  EXPECT_EQ(vek({"sparse"}).out, "No sparse filter: the whole tree is materialized.\n");
}

TEST_F(RefsCommands, SparseKeepsTheOldFilterWhenTheCheckoutFails) {
  put("src/a.c", "a\n");
  put("docs/b.md", "b\n");
  commit("tree");
  ASSERT_EQ(vek({"sparse", "src"}).code, 0);
  ASSERT_FALSE(exists("docs/b.md"));
  // A nested repository now stands where widening the filter would write a file.
  fs::create_directories(wc + "/docs/b.md/.vek");
  auto r = vek({"sparse", "src", "docs"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("nested repository"), std::string::npos) << r.err;
  EXPECT_EQ(vek({"sparse"}).out, "Sparse filter\n  src\n");
  EXPECT_EQ(read_file(wc + "/.vek/config").find("docs"), std::string::npos);
}

TEST_F(RefsCommands, NarrowingTheFilterKeepsAFileEditedOutsideIt) {
  put("src/a.c", "a\n");
  put("docs/b.md", "b\n");
  commit("tree");
  // The filter narrowed by hand after src/a.c was edited: no snapshot under it can see the
  // edit, so the checkout must leave the file where it is.
  put("src/a.c", "edited\n");
  std::ofstream(wc + "/.vek/config", std::ios::app) << "filter.paths = \"docs\"\n";
  auto r = vek({"sparse", "docs"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(read_file(wc + "/src/a.c"), "edited\n");
  EXPECT_EQ(read_file(wc + "/docs/b.md"), "b\n");
}

TEST_F(RefsCommands, DeleteRefusesTheBookmarkAnotherWorkspaceUsesByDefault) {
  add_file("x.txt");
  ASSERT_EQ(vek({"bookmark", "create", "feature"}).code, 0);
  auto r = vek({"workspace", "add", "../second"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The second workspace has no bookmark file of its own: it works on the default "main".
  // This one moves to "feature".
  std::string mine, other;
  for (const auto& e : fs::directory_iterator(wc + "/.vek/workspaces")) {
    std::string path = read_file(e.path().string() + "/path");
    (path.find("second") != std::string::npos ? other : mine) = e.path().string();
  }
  ASSERT_FALSE(mine.empty());
  ASSERT_FALSE(other.empty());
  fs::remove(other + "/bookmark");
  std::ofstream(mine + "/bookmark", std::ios::trunc) << "feature";
  r = vek({"bookmark", "delete", "main"});
  EXPECT_EQ(r.code, 1);
  const std::string id8 = fs::path(other).filename().string().substr(0, 8);
  EXPECT_TRUE(r.err.starts_with("error: main is the current bookmark of workspace " + id8 + " at ")) << r.err;
  EXPECT_NE(vek({"bookmark", "list", "--json"}).out.find("\"main\""), std::string::npos);
}

}  // namespace
}  // namespace vek::e2e
