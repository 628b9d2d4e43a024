// Bisect end to end on a chain of five changes whose third adds a bug (the file bug.txt): the
// marks, the reports and --json, the state files, run with a test command, reset, refusals.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/e2e/rewrite_fixture.hpp"

namespace vek::e2e {
namespace {

// Each test drives the command line against the same linear history and compares the exact output
// with the files the search keeps on disk. Since bug.txt arrives in c3 and is never removed, every
// state holding c3 is bad and every earlier one good, so a search that works must name c3.
class BisectCommands : public RewriteCommands {
 protected:
  // Zero-based, so chain[2] is c3, the culprit.
  std::vector<Hash> chain;  // c1 .. c5
  // Present only while a bisect is in progress; reset removes the whole directory.
  std::string bisect_dir() { return wc + "/.vek/bisect"; }

  // The text accumulates, so the number of lines in f.txt tells which change is checked out: three
  // lines mean c3.
  void SetUp() override {
    RewriteCommands::SetUp();
    std::string text;
    for (int i = 1; i <= 5; ++i) {
      text += "line " + std::to_string(i) + "\n";
      put("f.txt", text);
      if (i == 3) put("bug.txt", "bug\n");
      chain.push_back(commit("c" + std::to_string(i)));
    }
  }
  // The form given on the command line; the state files hold the same hash without the "#".
  std::string hex(std::size_t i) { return "#" + chain[i].to_hex(); }
  std::string state_file(const std::string& name) { return read_file(bisect_dir() + "/" + name); }
  void write_script(const std::string& name, const std::string& body) {
    const std::string path = dir.path() + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    // The execute bit matters for skip.sh, which is started by its path; test.sh is handed to sh.
    // The temporary stream above is already closed here, so the body is on disk before anything
    // runs it.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
  // `left` counts the candidates before the verdict on the state under test, and `steps` is the
  // halvings they need: 4 candidates give 2, 2 give 1.
  std::string testing_line(std::size_t heads, std::uint64_t left, std::uint32_t steps) {
    return "* Testing " + std::to_string(heads) + (heads == 1 ? " head" : " heads") +
           " in the state under test; " + std::to_string(left) + " candidates left, about " +
           std::to_string(steps) + " more steps\n  i run your test, then vek bisect good | bad | skip\n";
  }
  // Takes an index into chain, while the message it expects counts from one: found_lines(2) ends
  // its first line with c3.
  std::string found_lines(std::size_t i) {
    return "* Found " + change(chain[i]).change_id.to_hex_prefix(8) + " #" + chain[i].to_hex_prefix(12) + "  c" +
           std::to_string(i + 1) +
           "\n  i the first change whose inclusion makes the state bad; vek bisect reset to return\n";
  }
};

TEST_F(BisectCommands, ByHand) {
  struct Refusal {
    std::vector<std::string> args;
    std::string err;
  } before_start[] = {
      {{"bisect", "good", hex(0)}, "no bisect in progress; run `vek bisect start`"},
      {{"bisect", "skip"}, "no bisect in progress; run `vek bisect start`"},
      {{"bisect", "run", "true"}, "no bisect in progress; run `vek bisect start`"},
      {{"bisect", "reset"}, "no bisect in progress"},
  };
  for (const auto& c : before_start) {
    auto r = vek(c.args);
    EXPECT_EQ(r.code, 1) << c.args[1];
    EXPECT_EQ(r.err, "error: " + c.err + "\n");
  }
  auto r = vek({"bisect", "status"});
  EXPECT_EQ(r.out, "No bisect in progress.\n");
  r = vek({"bisect", "status", "--json"});
  EXPECT_EQ(r.out, "null\n");

  r = vek({"bisect", "start"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "* Started bisect; now: vek bisect good CHANGE and vek bisect bad CHANGE\n");
  // The head at the start, c5, is what reset later goes back to.
  EXPECT_EQ(state_file("start"), chain[4].to_hex());
  for (const char* name : {"good", "bad", "candidates", "skipped"}) EXPECT_EQ(state_file(name), "") << name;
  EXPECT_EQ(state_file("range"), "0 0");
  r = vek({"bisect", "start"});
  EXPECT_EQ(r.err, "error: a bisect is in progress; finish it or run `vek bisect reset`\n");
  r = vek({"bisect", "good"});
  EXPECT_EQ(r.err,
            "error: no state is under test; give `vek bisect good|bad` a change or bookmark to start with\n");

  r = vek({"bisect", "good", hex(0)});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "i 1 good, 0 bad; mark a known-bad change or bookmark: vek bisect bad CHANGE\n");
  EXPECT_EQ(vek({"bisect", "status", "--json"}).out, "{\"state\":\"need-marks\",\"good\":1,\"bad\":0}\n");

  // The bookmark gives its head; four candidates, prefix 2 (up to c3) is tested first.
  r = vek({"bisect", "bad", "main"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, testing_line(1, 4, 2));
  EXPECT_EQ(state_file("candidates"), chain[1].to_hex() + " " + chain[2].to_hex() + " " + chain[3].to_hex() + " " +
                                          chain[4].to_hex());
  // Low end, high end and the prefix under test, counted over the candidates c2 to c5. Prefix 2
  // applies c2 and c3 on top of the good c1, hence the bug and three lines in f.txt below.
  EXPECT_EQ(state_file("range"), "0 4 2");
  EXPECT_EQ(state_file("good"), chain[0].to_hex());
  EXPECT_EQ(state_file("bad"), chain[4].to_hex());
  // Checking out a state to test is recorded as an operation, and the newest comes first.
  EXPECT_EQ(op_commands().front(), "vek bisect (testing 2 of 4)");
  EXPECT_TRUE(exists("bug.txt"));
  EXPECT_EQ(read("f.txt"), "line 1\nline 2\nline 3\n");
  EXPECT_EQ(vek({"bisect", "status", "--json"}).out, "{\"state\":\"testing\",\"heads\":[\"" + chain[2].to_hex() +
                                                          "\"],\"remaining\":4,\"steps_left\":2}\n");
  r = vek({"bisect", "good", hex(0)});
  EXPECT_EQ(r.err, "error: the search has started; mark the state under test with plain `vek bisect good|bad`\n");

  // Bad at prefix 2 lowers the high end from 4 to 2, so c4 and c5 drop out and prefix 1, c2
  // without the bug, is next.
  r = vek({"bisect", "bad"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, testing_line(1, 2, 1));
  EXPECT_EQ(op_commands().front(), "vek bisect (testing 1 of 4)");
  EXPECT_FALSE(exists("bug.txt"));
  // Good at prefix 1 raises the low end to 1. Range 1 to 2 leaves a single candidate, at index 1
  // of the candidates: c3.
  r = vek({"bisect", "good"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, found_lines(2));
  EXPECT_EQ(state_file("range"), "1 2");
  r = vek({"bisect", "status"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, found_lines(2));
  EXPECT_EQ(vek({"bisect", "status", "--json"}).out,
            "{\"state\":\"found\",\"culprit\":\"" + chain[2].to_hex() + "\"}\n");
  r = vek({"bisect", "bad"});
  EXPECT_EQ(r.code, 1);

  // Uncommitted work stops the reset, and the search stays.
  put("f.txt", "edited\n");
  r = vek({"bisect", "reset"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(std::filesystem::exists(bisect_dir() + "/start"));
  r = vek({"discard", "f.txt"});
  ASSERT_EQ(r.code, 0) << r.err;
  r = vek({"bisect", "reset"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "* Reset bisect; working copy restored\n");
  EXPECT_FALSE(std::filesystem::exists(bisect_dir()));
  EXPECT_EQ(op_commands().front(), "vek bisect reset");
  // The last state tested ended at c2, without this file, so its return shows that c5 was checked
  // out again.
  EXPECT_TRUE(exists("bug.txt"));
  EXPECT_EQ(read("f.txt"), "line 1\nline 2\nline 3\nline 4\nline 5\n");
  expect_clean();
}

TEST_F(BisectCommands, RunATestCommand) {
  // Exits 0 while bug.txt is absent and 1 once it is there.
  write_script("test.sh", "test ! -e bug.txt");
  // Exit code 125 skips the state instead of marking it.
  write_script("skip.sh", "exit 125");
  ASSERT_EQ(vek({"bisect", "start"}).code, 0);
  ASSERT_EQ(vek({"bisect", "good", hex(0)}).code, 0);
  ASSERT_EQ(vek({"bisect", "bad", hex(4)}).code, 0);
  // The command runs in the working copy's root with our streams; 1 marks bad, 0 good.
  auto r = vek({"bisect", "run", "sh", dir.path() + "/test.sh"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, found_lines(2));
  // Once found, run answers at once without running anything.
  r = vek({"bisect", "run", "no-such-program-here"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, found_lines(2));
  ASSERT_EQ(vek({"bisect", "reset"}).code, 0);

  ASSERT_EQ(vek({"bisect", "start"}).code, 0);
  ASSERT_EQ(vek({"bisect", "good", hex(0)}).code, 0);
  ASSERT_EQ(vek({"bisect", "bad", hex(4)}).code, 0);
  // A command that fails to start marks nothing: the run after it still begins at prefix 2.
  r = vek({"bisect", "run", "no-such-program-here"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: running no-such-program-here: No such file or directory\n");
  // Every state skipped: inconclusive, exit 1 in text and 0 in --json.
  r = vek({"bisect", "run", dir.path() + "/skip.sh"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "! every remaining candidate was skipped (4 changes); vek bisect reset to return\n");
  // Prefix lengths, not candidates. Prefix 0 is known good and 4 known bad, so 1, 2 and 3 are all
  // there is to test; with each skipped, none of the four candidates can be ruled out.
  EXPECT_EQ(state_file("skipped"), "2 3 1");
  r = vek({"bisect", "status"});
  EXPECT_EQ(r.code, 1);
  r = vek({"bisect", "status", "--json"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "{\"state\":\"inconclusive\",\"candidates\":[\"" + chain[1].to_hex() + "\",\"" +
                       chain[2].to_hex() + "\",\"" + chain[3].to_hex() + "\",\"" + chain[4].to_hex() + "\"]}\n");
  ASSERT_EQ(vek({"bisect", "reset"}).code, 0);
  expect_clean();

  // One candidate: found at once, nothing checked out.
  ASSERT_EQ(vek({"bisect", "start"}).code, 0);
  ASSERT_EQ(vek({"bisect", "good", hex(1)}).code, 0);
  // Counted after the good mark, so an equal count later shows that the bad mark recorded no
  // operation.
  const std::size_t ops = op_commands().size();
  r = vek({"bisect", "bad", hex(2)});
  EXPECT_EQ(r.out, found_lines(2));
  EXPECT_EQ(op_commands().size(), ops);
  r = vek({"bisect", "reset"});
  EXPECT_EQ(r.code, 0) << r.err;
  // Nothing between the two sides.
  ASSERT_EQ(vek({"bisect", "start"}).code, 0);
  // c4 already contains c2, so taking the good state's changes from the bad one's leaves no
  // candidates.
  ASSERT_EQ(vek({"bisect", "good", hex(3)}).code, 0);
  r = vek({"bisect", "bad", hex(1)});
  EXPECT_EQ(r.err, "error: the bad state adds nothing to the good state; nothing to bisect\n");
  EXPECT_EQ(state_file("bad"), "") << "the refused mark is not kept";
}

}  // namespace
}  // namespace vek::e2e
