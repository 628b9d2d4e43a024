// Small texts and edges a user meets on the way: errors that name what they are about and say
// each cause once, log lines without an empty-looking field, terminal text that cannot be
// reordered by what it shows, a link target or a directory put back exactly, and a damaged
// manifest rebuilt instead of failing every command.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/repo_fixture.hpp"

namespace vek::e2e {
namespace {

namespace stdfs = std::filesystem;

// `text` as a regular expression matching exactly itself.
std::string lit(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

// How many times `part` appears in `text`, without overlaps.
std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

class PlainTexts : public E2eRepoTest {
 protected:
  // The change id prefix of the commit `vek commit -m message` made.
  std::string commit_id(const std::string& message) { return commit_in(wc, message); }

  std::string manifest_path() {
    for (const auto& e : stdfs::directory_iterator(stdfs::path(wc) / ".vek" / "workspaces"))
      if (stdfs::exists(e.path() / "manifest")) return (e.path() / "manifest").string();
    ADD_FAILURE() << "no manifest";
    return "";
  }
};

TEST_F(PlainTexts, MessagesNameTheirSubjectAndSayEachCauseOnce) {
  // The subject and a Git-Author trailer carry bidirectional overrides and isolates.
  put("a.txt", "a\n");
  const std::string id = commit_id("fix \u202etxt.exe\u2066 x\u2069\n\nGit-Author: Eve\u202d <e@x>");
  const std::string bad_id = dir.path() + "/not-an-identity";
  std::ofstream(bad_id, std::ios::binary) << std::string("\xa0\x00", 2);
  const std::string file_root = dir.path() + "/plain-file";
  std::ofstream(file_root) << "x\n";
  const std::string outside = stdfs::canonical(dir.path()).string();

  const std::string escaped_subject = lit("fix \\u{202e}txt.exe\\u{2066} x\\u{2069}");
  const std::string ascii = "[\\x01-\\x7f]*";  // nothing raw beyond ASCII reaches the terminal
  struct Case {
    std::string name;
    std::string cwd;
    std::vector<std::string> args;
    int code;
    std::string out, err;  // regular expressions over the whole stream
  };
  const Case cases[] = {
      {"a file that is no identity is named, its decode error said once",
       wc, {"policy", "grant", bad_id}, 1, "",
       lit("error: " + bad_id +
           " is not an exported identity (cbor: trailing bytes after value); make one with `vek identity export`\n")},
      {"log: an unsigned change says so without an empty-looking field; controls escaped",
       wc, {"log"}, 0,
       "@ [0-9a-f]{8} \\(working copy\\)  \\(clean\\)\n"
       "\\| #[0-9a-f]{12} - unknown - [^\n]* - not yet committed\n"
       "\\|\n"
       "\\* " + id + "  " + escaped_subject + "\n"
       "\\| #[0-9a-f]{12} - Eve\\\\u\\{202d\\} - [^\n-]* - unsigned\n",
       ""},
      {"show escapes them too", wc, {"show", id}, 0,
       "(?=" + ascii + "$)[\\s\\S]*" + escaped_subject + "[\\s\\S]*", ""},
      {"serve names a root that is missing", wc,
       {"serve", "--bind", "127.0.0.1:0", "--root", dir.path() + "/missing"}, 1, "",
       lit("error: serving root " + dir.path() + "/missing: No such file or directory (os error 2)\n")},
      {"serve names a root that is a file", wc, {"serve", "--bind", "127.0.0.1:0", "--root", file_root}, 1, "",
       lit("error: serving root " + file_root + ": Not a directory (os error 20)\n")},
      {"identity create outside a repository says why it needs one", dir.path(),
       {"identity", "create", "--name", "A", "--email", "a@x"}, 1, "",
       lit("error: vek identity create works inside a repository, whose store keeps the new identity: "
           "no vek repository found at or above " + outside + "; start one with `vek init` or `vek clone URL`\n")},
      {"man's help names the option its directory comes from", wc, {"man", "--help"}, 0,
       lit("Write man pages (vek.1 and one per command) into --dir DIR, or print vek.1\n") + "[\\s\\S]*", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A server that starts after all would serve until stopped: a time limit ends the case.
    std::vector<std::string> args = c.args;
    if (args.front() == "serve") args.insert(args.begin(), {"60", VEK_BIN});
    RunOptions opt;
    opt.cwd = c.cwd;
    opt.env = {{"VEK_HOME", home}, {"NO_COLOR", "1"}, {"LANG", "C"}, {"LC_ALL", std::nullopt}, {"LC_CTYPE", std::nullopt}};
    if (c.args.front() == "serve") opt.program = "/usr/bin/timeout";
    auto r = run_vek(args, opt);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_TRUE(std::regex_match(r.out, std::regex(c.out))) << r.out;
    EXPECT_TRUE(std::regex_match(r.err, std::regex(c.err))) << r.err;
  }
}

// A directory replaced by a link to somewhere else comes back whole; the link goes as a link and
// nothing is written where it pointed.
TEST_F(PlainTexts, DiscardPutsBackADirectoryALinkReplaced) {
  put("d/a", "a\n");
  put("d/sub/b", "b\n");
  commit_id("base");
  const std::string elsewhere = dir.path() + "/elsewhere";
  stdfs::create_directories(elsewhere);
  std::ofstream(elsewhere + "/keep") << "keep\n";
  stdfs::remove_all(wc + "/d");
  stdfs::create_directory_symlink(elsewhere, wc + "/d");

  auto r = vek({"discard", "d"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_FALSE(stdfs::is_symlink(wc + "/d"));
  EXPECT_EQ(read("d/a"), "a\n");
  EXPECT_EQ(read("d/sub/b"), "b\n");
  std::vector<std::string> there;
  for (const auto& e : stdfs::recursive_directory_iterator(elsewhere)) there.push_back(e.path().filename().string());
  EXPECT_EQ(there, std::vector<std::string>{"keep"});
  auto status = vek({"status"});
  EXPECT_EQ(status.code, 0) << status.err;
  EXPECT_NE(status.out.find("nothing to commit"), std::string::npos) << status.out;
}

// A link target is bytes: one that is not UTF-8 is stored, shown by cat and written back as it was.
TEST_F(PlainTexts, ALinkTargetThatIsNotUtf8KeepsItsBytes) {
  const std::string target = "tar\xff" "get/\xc3(";
  ASSERT_EQ(::symlink(target.c_str(), (wc + "/link").c_str()), 0);
  commit_id("link");
  auto status = vek({"status"});
  EXPECT_EQ(status.code, 0) << status.err;
  EXPECT_NE(status.out.find("nothing to commit"), std::string::npos) << status.out;
  auto cat = vek({"cat", "link"});
  ASSERT_EQ(cat.code, 0) << cat.err;
  EXPECT_EQ(cat.out, target);

  stdfs::remove(wc + "/link");
  run_ok({"discard", "link"});
  ASSERT_TRUE(stdfs::is_symlink(wc + "/link"));
  EXPECT_EQ(stdfs::read_symlink(wc + "/link").string(), target);
}

// The manifest is a cache: a damaged one is named by doctor (which changes nothing), and every
// command that meets it says so once, sets it aside and works on, writing it anew.
TEST_F(PlainTexts, ADamagedManifestIsNamedAndRebuilt) {
  put("a.txt", "a\n");
  commit_id("base");
  run_ok({"status"});
  const std::string path = manifest_path();
  const std::string warning = "warning: the working-copy manifest " + path +
                              " is corrupt (not valid UTF-8); it is a cache, rebuilt from the working copy\n";
  auto damage = [&] { std::ofstream(path, std::ios::app | std::ios::binary) << "\xff\xfe\tgarbage\n"; };

  damage();
  const std::string damaged = read_file(path);
  auto doctor = vek({"doctor", "--offline"});
  EXPECT_EQ(doctor.code, 0) << doctor.err;  // a warning: every command puts it right
  EXPECT_NE(doctor.out.find("  ! the working-copy manifest " + path + " is corrupt (not valid UTF-8)\n"
                            "    \u2192 it is a cache: the next `vek status` rebuilds it from the working copy\n"),
            std::string::npos)
      << doctor.out;
  EXPECT_EQ(read_file(path), damaged);

  struct Case {
    std::vector<std::string> args;
    std::string out;  // a part of standard output
  };
  const Case cases[] = {
      {{"status"}, "nothing to commit"},
      {{"log"}, "base"},
      {{"diff"}, ""},
      {{"commit", "-m", "more"}, "Committed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    if (c.args.front() == "commit") put("a.txt", "a\nb\n");
    damage();
    auto r = vek(c.args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    EXPECT_EQ(occurrences(r.err, warning), 1u) << r.err;
    auto again = vek({"status"});
    EXPECT_EQ(again.code, 0);
    EXPECT_EQ(occurrences(again.err, "manifest"), 0u) << again.err;  // said once: the new one reads
    EXPECT_NE(read_file(path).find("\ta.txt\n"), std::string::npos);
  }
}

}  // namespace
}  // namespace vek::e2e
