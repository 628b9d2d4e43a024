// The history commands end to end (log, show, diff, cat, blame) on a repository whose history
// is laid down through the library: fixed ids and clocks, so every line of output is known.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/objects/state_object.hpp"
#include "core/repo/repo.hpp"
#include "tests/e2e/vek_runner.hpp"

namespace vek::e2e {
namespace {

// Milliseconds, as the JSON tests read it back through when_ms. The four changes sit at offsets 0,
// 1000, 2000 and 3000, so they differ by whole seconds yet share one calendar day, and a single
// date string serves every expected line.
constexpr std::uint64_t kWhen = 1'000'000'000'000;  // 2001-09-09 01:46:40Z

// Repeats one byte through the whole id, so 0x33 prints as a run of 3s. Ids built from different
// bytes already differ in their first hex digits, which keeps the short prefixes used as
// specifiers unambiguous.
ChangeId fixed_id(std::uint8_t b) {
  ChangeId id;
  id.bytes.fill(b);
  return id;
}

NodeId node(std::uint8_t b) {
  NodeId id;
  id.bytes.fill(b);
  return id;
}

Lines text_lines(std::string_view s) { return Lines::from_bytes(as_bytes(s)); }

// Every test starts from the same straight chain: c1 creates a.txt, c2 renames it to b.txt, c3
// replaces its second line, and an empty working-copy change sits on top. SetUp writes this
// through the library, then the tests run the command as a user would and compare its output.
class HistoryCommands : public ::testing::Test {
 protected:
  // Must stay ahead of wc_dir and home: members are initialised in declaration order, and both
  // paths are built from this one.
  TempDir tmp;
  std::string wc_dir = tmp.path() + "/wc";
  std::string home = tmp.path() + "/home";
  // Filled in by SetUp. Expected output is assembled from these values instead of literal hashes,
  // so a change to what gets hashed does not by itself break the tests.
  Hash c1, c2, c3, wc;
  // One node id for the file throughout the history. The rename keeps it, which is what lets the
  // log and blame tests reach back past the name b.txt.
  const NodeId file = node(0x5a);

  void SetUp() override {
    ::setenv("VEK_HOME", home.c_str(), 1);
    auto r = repo::init(wc_dir);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    Repo& repo = *r;
    // Stores one change and returns its hash, which the next call takes as its dependency, so the
    // changes have to be put oldest first. No author or signature is set here, hence the "unknown"
    // and "unsigned" in the expected output.
    auto put = [&](std::vector<Hash> deps, std::uint8_t id, std::uint64_t offset, std::string msg,
                   std::vector<TreeOp> ops, std::vector<Edit> edits, ChangeKind kind = ChangeKind::Normal) {
      Change c;
      hash::sort_unique_in_place(deps);
      c.deps = std::move(deps);
      c.change_id = fixed_id(id);
      c.hlc = Hlc{kWhen + offset, 0};
      c.message = std::move(msg);
      c.tree_ops = std::move(ops);
      c.edits = std::move(edits);
      c.kind = kind;
      auto h = repo.store.put_change(c);
      EXPECT_TRUE(h.has_value());
      return *h;
    };
    // The message has two blank lines after its title, one inside the body and a closing newline,
    // so the verbose log has each kind of gap to lay out. The three inserted lines become atoms 0,
    // 1 and 2 of c1, which c3 refers to by number.
    c1 = put({}, 0x11, 0, "add a\n\n\nfirst body line\n\nsecond body line\n",
             {TreeOp::create(file, NodeKind::File, Mode{}, NodeId{}, "a.txt")},
             {Edit::insert(file, Vertex::start(), Vertex::end(), text_lines("one\ntwo\nthree\n"))});
    // OpId{c1, 0} points at c1's first tree operation, the create. There are no edits, so this
    // change belongs in a path log but not in a line log or blame.
    c2 = put({c1}, 0x22, 1000, "rename a to b", {TreeOp::move(file, OpId{c1, 0}, NodeId{}, "b.txt")}, {});
    // The range 1 to 2 excludes its end, so just "two" goes; "2" is then placed between atoms 0
    // ("one") and 2 ("three"). The escape character and the CR in the message test how text output
    // and JSON each render control characters.
    c3 = put({c2}, 0x33, 2000, "edit b \x1b[31mred\r\n", {},
             {Edit::remove(file, {AtomRange{c1, 1, 2}}),
              Edit::insert(file, Vertex::at(c1, 0), Vertex::at(c1, 2), text_lines("2\n"))},
             ChangeKind::Resolution);
    wc = put({c3}, 0x44, 3000, "", {}, {}, ChangeKind::WorkingCopy);
    auto cur = repo.current_op();
    ASSERT_TRUE(cur.has_value());
    // Starts from a copy of the view that init recorded, so whatever else it holds carries over
    // into the new operation.
    View v = cur->second.view;
    // The bookmark stops at c3 while the workspace entry points at the change above it. That gap
    // gives the log both a "*" entry and an "@" entry.
    v.bookmarks["main"] = *repo.store.put_state({c3});
    v.workspaces[repo.workspace_id] = wc;
    ASSERT_TRUE(repo.record_op(cur->first, "test history", std::move(v)).has_value());
    // The files as the working copy holds them, so that the commands' snapshots find it clean.
    std::ofstream(wc_dir + "/b.txt", std::ios::binary) << "one\n2\nthree\n";
  }

  // Takes the arguments by value because it puts --plain in front of them. The child runs inside
  // the working copy with the same VEK_HOME that SetUp gave this process.
  RunResult vek(std::vector<std::string> args) {
    args.insert(args.begin(), "--plain");
    RunOptions opt;
    opt.cwd = wc_dir;
    opt.env = {{"VEK_HOME", home}};
    return run_vek(args, opt);
  }

  static std::string id8(std::uint8_t b) { return fixed_id(b).to_hex_prefix(8); }
};

TEST_F(HistoryCommands, LogTextAndLimit) {
  auto r = vek({"log"});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string date = "2001-09-09";
  // Newest first. The working copy has "not yet committed" where the others have a signature
  // status, just the title of each message appears, and the last entry has no "|" spacer after it.
  // In c3's title the escape is spelled out as \x1b and the CR is gone.
  std::string want = "@ " + id8(0x44) + " (working copy)  (clean)\n" +                                   //
                     "| " + wc.fmt_short() + " - unknown - " + date + " - not yet committed\n" + "|\n" +  //
                     "* " + id8(0x33) + " (resolution)  edit b \\x1b[31mred\n" +                          //
                     "| " + c3.fmt_short() + " - unknown - " + date + " - unsigned\n" + "|\n" +         //
                     "o " + id8(0x22) + "  rename a to b\n" +                                              //
                     "| " + c2.fmt_short() + " - unknown - " + date + " - unsigned\n" + "|\n" +         //
                     "o " + id8(0x11) + "  add a\n" +                                                      //
                     "| " + c1.fmt_short() + " - unknown - " + date + " - unsigned\n";
  EXPECT_EQ(r.out, want);

  // The working copy counts towards the limit: one of four entries is printed, so three remain. A
  // limit of 0 leaves just the remainder line, and one above the total prints no remainder line.
  auto limited = vek({"log", "-n", "1"});
  ASSERT_EQ(limited.code, 0) << limited.err;
  EXPECT_TRUE(limited.out.ends_with("not yet committed\n... 3 more; pass -n to see them\n")) << limited.out;
  auto none = vek({"log", "-n", "0"});
  EXPECT_EQ(none.out, "... 4 more; pass -n to see them\n");
  auto all = vek({"log", "-n", "9"});
  EXPECT_EQ(all.out, want);
}

TEST_F(HistoryCommands, LogVerboseShowsTimesDependenciesAndBody) {
  // Paths are looked up under their present names, so the name from before the rename is refused
  // even though the history contains it.
  auto r = vek({"log", "-v", "--path", "a.txt"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: a.txt is not tracked\n");
  r = vek({"log", "-v", "-L", "1,1:b.txt"});
  ASSERT_EQ(r.code, 0) << r.err;
  // c1's two blank lines after the title collapse into a single bare "|", while the blank line
  // inside the body keeps its indent. The message's final newline adds no extra line.
  EXPECT_EQ(r.out, "o " + id8(0x11) + "  add a\n" + "| " + c1.fmt_short() + " - unknown - 2001-09-09 - unsigned\n" +
                       "| 2001-09-09 01:46:40Z unsigned\n" + "|\n" + "|   first body line\n" + "|   \n" +
                       "|   second body line\n");
}

TEST_F(HistoryCommands, PathAndLineLogs) {
  // The change ids of the entries: every line that is not hung on the graph rule.
  auto ids = [&](const RunResult& r) {
    EXPECT_EQ(r.code, 0) << r.err;
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < r.out.size()) {
      std::size_t nl = r.out.find('\n', pos);
      std::string line = r.out.substr(pos, nl - pos);
      // Entry lines begin with a marker and a space, as in "@ 44444444", so the eight digits of
      // the id start at column 2.
      if (!line.starts_with("|")) out.push_back(line.substr(2, 8));
      pos = nl + 1;
    }
    return out;
  };
  using V = std::vector<std::string>;
  // The path log follows the file through its rename to its creation as a.txt. The working copy is
  // absent because it does nothing to the file.
  EXPECT_EQ(ids(vek({"log", "--path", "b.txt"})), (V{id8(0x33), id8(0x22), id8(0x11)}));
  EXPECT_EQ(ids(vek({"log", "-L", "1,1:b.txt"})), (V{id8(0x11)}));
  EXPECT_EQ(ids(vek({"log", "-L", "2,2:b.txt"})), (V{id8(0x33)}));
  // The line deleted between lines 1 and 3 brings in the change that deleted it.
  EXPECT_EQ(ids(vek({"log", "-L", " 1 , +3 :b.txt"})), (V{id8(0x33), id8(0x11)}));

  struct Refusal {
    std::vector<std::string> args;
    std::string err;
  } refusals[] = {
      {{"log", "-L", "0,1:b.txt"}, "error: lines 0,1: expected FIRST,LAST from 1 with FIRST \u2264 LAST\n"},
      {{"log", "-L", "1,4:b.txt"}, "error: b.txt has 3 lines; asked for 1,4\n"},
      {{"log", "-L", "1,1:a.txt"}, "error: a.txt is not in that state\n"},
      {{"log", "-L", "1-2:b.txt"}, "error: -L 1-2:b.txt: expected START,END:PATH, as 10,24:src/lib.rs\n"},
  };
  // Each refusal must exit with 1 and leave stdout empty, so a bad range never comes with a
  // partial log.
  for (const auto& f : refusals) {
    auto r = vek(f.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, f.err);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(HistoryCommands, LogJson) {
  // The total is counted before the limit is applied: -n 0 still reports 4 next to an empty list.
  // A line filter does lower it, to 1 in the next query.
  auto r = vek({"log", "--json", "-n", "0"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"bookmark\":\"main\",\"total\":4,\"changes\":[]}\n");
  r = vek({"log", "--json", "-L", "2,2:b.txt"});
  ASSERT_EQ(r.code, 0) << r.err;
  // JSON carries the whole message, with the CR and newline that the text log leaves out. The time
  // is kWhen plus c3's offset of 2000.
  EXPECT_EQ(r.out, "{\"bookmark\":\"main\",\"total\":1,\"changes\":[{\"hash\":\"" + c3.to_hex() +
                       "\",\"change_id\":\"" + fixed_id(0x33).to_hex() + "\",\"author\":\"unknown\",\"author_key\":\"" +
                       std::string(64, '0') + "\",\"when_ms\":1000000002000,\"message\":\"edit b \\u001b[31mred\\r\\n\"," +
                       "\"kind\":\"resolution\",\"deps\":[\"" + c2.to_hex() +
                       "\"],\"head\":true,\"working_copy\":false,\"signature\":{\"status\":\"unsigned\"}}]}\n");
  // The working copy's signature is null, not an object with an "unsigned" status.
  r = vek({"log", "--json", "-n", "1"});
  EXPECT_NE(r.out.find("\"kind\":\"workingcopy\",\"deps\":[\"" + c3.to_hex() +
                       "\"],\"head\":true,\"working_copy\":true,\"signature\":null}]}"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\"total\":4"), std::string::npos);
}

TEST_F(HistoryCommands, SpecifierErrors) {
  // A lone "#" counts as empty. The last case is a full hash with one digit added, too long to be
  // a prefix of any hash. Messages repeat the specifier as typed, "#" included.
  struct Case {
    std::string spec, err;
  } cases[] = {
      {"", "error: empty change specifier\n"},
      {"#", "error: empty change specifier\n"},
      {"zz", "error: no change matches zz\n"},
      {"#" + c1.to_hex() + "0", "error: no change matches #" + c1.to_hex() + "0\n"},
  };
  for (const auto& c : cases) {
    for (const char* cmd : {"show", "diff"}) {
      auto r = vek({cmd, c.spec});
      EXPECT_EQ(r.code, 1) << cmd << " " << c.spec;
      EXPECT_EQ(r.err, c.err) << cmd;
    }
    auto r = vek({"cat", "-r", c.spec, "b.txt"});
    EXPECT_EQ(r.code, 1) << c.spec;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(HistoryCommands, CatPrintsStoredStatesExactly) {
  auto r = vek({"cat", "b.txt"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "one\n2\nthree\n");
  // The next three reads name a state by change id prefix, by bookmark and by "#" with a hash
  // prefix. At c1 the file is still a.txt; by c2 it has been renamed, so the old name fails there.
  r = vek({"cat", "-r", id8(0x11), "a.txt"});
  EXPECT_EQ(r.out, "one\ntwo\nthree\n");
  r = vek({"cat", "-r", "main", "b.txt"});
  EXPECT_EQ(r.out, "one\n2\nthree\n");
  r = vek({"cat", "-r", "#" + c2.to_hex_prefix(12), "a.txt"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: a.txt is not in that state\n");
}

TEST_F(HistoryCommands, BlameTextAndJson) {
  auto r = vek({"blame", "b.txt"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, id8(0x11) + " unknown 2001-09-09 1 | one\n" + id8(0x33) + " unknown 2001-09-09 2 | 2\n" + id8(0x11) +
                       " unknown 2001-09-09 3 | three\n");
  r = vek({"blame", "--json", "b.txt"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto line = [&](int n, std::uint8_t id, const Hash& h, int index, std::uint64_t when) {
    return "{\"line\":" + std::to_string(n) + ",\"change_id\":\"" + fixed_id(id).to_hex() + "\",\"hash\":\"" +
           h.to_hex() + "\",\"index\":" + std::to_string(index) + ",\"author\":\"unknown\",\"when_ms\":" +
           std::to_string(when) + "}";
  };
  EXPECT_EQ(r.out, "[" + line(1, 0x11, c1, 0, kWhen) + "," + line(2, 0x33, c3, 0, kWhen + 2000) + "," +
                       line(3, 0x11, c1, 2, kWhen) + "]\n");
  r = vek({"blame", "a.txt"});
  EXPECT_EQ(r.err, "error: a.txt is not in the working copy's base state\n");
}

TEST_F(HistoryCommands, ShowTextAndJson) {
  auto r = vek({"show", id8(0x33)});
  ASSERT_EQ(r.code, 0) << r.err;
  std::string head = "# change " + id8(0x33) + " #" + c3.to_hex() + "\n" +  //
                     "  kind     resolution\n" +                             //
                     "  author   unknown\n" +                                //
                     "  date     2001-09-09 01:46:42Z (2001-09-09)\n" +      //
                     "  deps     " + c2.fmt_short() + "\n" +                 //
                     "  sig      unsigned\n" +                               //
                     "\n" +                                                  //
                     "    edit b \\x1b[31mred\n" +                           //
                     "\n";
  // The header is matched exactly, and the diff below it just by its removed and added lines.
  EXPECT_TRUE(r.out.starts_with(head)) << r.out;
  EXPECT_NE(r.out.find("-two\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("+2\n"), std::string::npos) << r.out;

  r = vek({"show", "--json", id8(0x22)});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with(
      "\"signature\":{\"status\":\"unsigned\"},\"files\":[{\"path\":\"b.txt\",\"kind\":\"renamed\",\"from\":\"a.txt\"}]}\n"))
      << r.out;
  // "@" selects the working-copy change, which has no files to list. Here head is false, whereas
  // the log reports true for the same change.
  r = vek({"show", "--json", "@"});
  EXPECT_NE(r.out.find("\"head\":false,\"working_copy\":true,\"signature\":null,\"files\":[]}"), std::string::npos)
      << r.out;
}

TEST_F(HistoryCommands, DiffOfAChange) {
  auto r = vek({"diff", "--json", id8(0x33)});
  ASSERT_EQ(r.code, 0) << r.err;
  // The replacement comes out as two hunks, a removal and an insertion, both with base_line 1, the
  // last line before the edit. The removed text carries its own line number, 2.
  EXPECT_EQ(r.out, "{\"change\":\"" + c3.to_hex() +
                       "\",\"files\":[{\"path\":\"b.txt\",\"kind\":\"modified\",\"from\":null,\"hunks\":["
                       "{\"base_line\":1,\"added\":[],\"removed\":[{\"line\":2,\"text\":\"two\\n\"}]},"
                       "{\"base_line\":1,\"added\":[\"2\\n\"],\"removed\":[]}]}]}\n");
  r = vek({"diff", id8(0x33)});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "M b.txt\n--- b.txt\n-two\n+2\n");
  // With no specifier there is no change to name, hence the null. The list is empty because SetUp
  // wrote b.txt with exactly the content the history gives it.
  r = vek({"diff", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"change\":null,\"files\":[]}\n");
}

}  // namespace
}  // namespace vek::e2e
