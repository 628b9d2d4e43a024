// Files with long histories keep a view of their rendered base (text, alive lines, what
// follows each), so status, diff and cat read it instead of building the file's graph. What
// they print and the working-copy change they record must be exactly what building the graph
// gives, and a view that is damaged or kept for another graph is never used.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/hash/hash.hpp"
#include "core/util/bytes.hpp"
#include "tests/e2e/repo_fixture.hpp"

namespace vek::e2e {
namespace {

namespace fs = std::filesystem;

std::string numbered(const std::string& word, int from, int to, const std::string& eol = "\n") {
  std::string out;
  for (int i = from; i < to; ++i) out += word + " " + std::to_string(i) + eol;
  return out;
}

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    out.push_back(text.substr(at, end - at));
    at = end;
  }
  return out;
}

std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l;
  return out;
}

class FileViews : public E2eRepoTest {
 protected:
  void SetUp() override {
    E2eRepoTest::SetUp();
    // Several hundred lines edited over a few commits: inserts, deletes of lines a later
    // commit inserted, rewrites; one file with CRLF line ends.
    std::vector<std::string> lines = split(numbered("line", 0, 320));
    std::vector<std::string> crlf = split(numbered("dos", 0, 300, "\r\n"));
    for (int c = 0; c < 6; ++c) {
      if (c % 3 == 0) lines.insert(lines.begin() + 20 + c, "inserted " + std::to_string(c) + "\n");
      if (c % 3 == 1) lines.erase(lines.begin() + 20, lines.begin() + 23);  // takes an inserted line
      if (c % 3 == 2) lines[100 + c] = "rewritten " + std::to_string(c) + "\n";
      crlf[10 + c] = "dos edit " + std::to_string(c) + "\r\n";
      put("f.txt", join(lines));
      put("crlf.txt", join(crlf));
      put("small.txt", "small " + std::to_string(c) + "\n");
      run_ok({"commit", "-m", "step " + std::to_string(c)});
    }
  }


  fs::path views_root() { return fs::path(wc) / ".vek" / "index" / "views"; }
  std::vector<fs::path> view_files() {
    std::vector<fs::path> out;
    if (!fs::exists(views_root())) return out;
    for (const auto& e : fs::recursive_directory_iterator(views_root()))
      if (e.is_regular_file()) out.push_back(e.path());
    return out;
  }
  // The manifest stays, so a snapshot reads only the files changed since.
  void forget_snapshot_records() {
    for (const auto& e : fs::directory_iterator(fs::path(wc) / ".vek" / "workspaces"))
      fs::remove(e.path() / "snapshot-record");
  }
  static bool from_view(const RunResult& r) {
    return r.err.find("some from kept views") != std::string::npos ||
           r.err.find("content: from a kept view") != std::string::npos;
  }

  // The working-copy change the last snapshot recorded: its object id names its stored bytes.
  std::string recorded_change() {
    auto r = vek({"log", "-n", "1", "--json"});
    const auto at = r.out.find("\"hash\":\"");
    return at == std::string::npos ? r.out : r.out.substr(at + 8, 64);
  }

  struct Seen {
    RunResult status, change_status, diff, diff_json, diff_again, cat;
    std::string change;
  };
  // status (recording the change), diff and diff --json from that record, diff snapshotting
  // anew, and cat of the committed text; with `no_views`, none of them finds a view (each
  // command keeps one of the graph it built).
  Seen look(const std::string& path, bool no_views = false) {
    auto run = [&](const std::vector<std::string>& args) {
      if (no_views) fs::remove_all(views_root());
      return timed(args);
    };
    Seen s;
    forget_snapshot_records();
    s.status = run({"status"});
    s.change = recorded_change();
    s.diff = run({"diff"});
    s.diff_json = run({"diff", "--json"});
    forget_snapshot_records();
    s.diff_again = run({"diff"});
    s.cat = run({"cat", path});
    return s;
  }
  // The same with no view kept: every file's graph is built.
  Seen look_without_views(const std::string& path) {
    const fs::path aside = fs::path(dir.path()) / "views-aside";
    fs::remove_all(aside);
    if (fs::exists(views_root())) fs::rename(views_root(), aside);
    Seen s = look(path, true);
    fs::remove_all(views_root());
    if (fs::exists(aside)) fs::rename(aside, views_root());
    return s;
  }
  void expect_same(const Seen& a, const Seen& b) {
    EXPECT_EQ(a.status.code, b.status.code);
    EXPECT_EQ(a.status.out, b.status.out);
    EXPECT_EQ(a.change, b.change);
    EXPECT_EQ(a.diff.out, b.diff.out);
    EXPECT_EQ(a.diff_json.out, b.diff_json.out);
    EXPECT_EQ(a.diff_again.out, b.diff_again.out);
    EXPECT_TRUE(a.cat.out == b.cat.out) << a.cat.out.size() << " against " << b.cat.out.size() << " bytes";
  }
};

TEST_F(FileViews, ReadingFromViewsGivesWhatBuildingGraphsGives) {
  ASSERT_FALSE(view_files().empty());  // the commits kept views of the long files
  const std::string f = read("f.txt"), crlf = read("crlf.txt");
  const std::vector<std::string> lines = split(f);
  struct Case {
    std::string name;
    std::string path;
    std::function<std::string()> text;  // the working copy's new content of `path`
  };
  const std::vector<Case> cases{
      {"edit at the start", "f.txt", [&] { return "first\n" + join({lines.begin() + 1, lines.end()}); }},
      {"edit in the middle", "f.txt",
       [&] {
         auto l = lines;
         l[150] = "middle\n";
         l.erase(l.begin() + 160, l.begin() + 170);
         return join(l);
       }},
      {"edit at the end", "f.txt", [&] { return join({lines.begin(), lines.end() - 2}) + "end\n"; }},
      {"lines the history inserted deleted", "f.txt",
       [&] {
         auto l = lines;
         std::erase_if(l, [](const std::string& x) { return x.starts_with("inserted") || x.starts_with("rewritten"); });
         return join(l);
       }},
      {"whole file replaced", "f.txt", [&] { return numbered("other", 0, 50); }},
      {"everything deleted", "f.txt", [&] { return std::string(); }},
      {"no newline at the end", "f.txt", [&] { return f + "tail without newline"; }},
      {"CRLF lines", "crlf.txt", [&] { return "dos first\r\n" + crlf.substr(crlf.find('\n') + 1) + "dos last\r\n"; }},
      {"text made binary", "f.txt", [&] { return std::string("\0\1\2binary\n", 10) + f; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put(c.path, c.text());
    Seen fast = look(c.path);
    EXPECT_TRUE(from_view(fast.status)) << fast.status.err;
    // The recorded change's text needs no base file: it comes from the cached state file, and
    // its JSON, which numbers lines, from the views.
    EXPECT_NE(fast.diff.err.find("diff: recorded change from the cache file"), std::string::npos) << fast.diff.err;
    EXPECT_EQ(fast.diff.err.find("graphs: build"), std::string::npos) << fast.diff.err;
    EXPECT_TRUE(from_view(fast.diff_json)) << fast.diff_json.err;
    EXPECT_TRUE(from_view(fast.diff_again)) << fast.diff_again.err;
    EXPECT_TRUE(from_view(fast.cat)) << fast.cat.err;
    Seen full = look_without_views(c.path);
    for (const RunResult* r : {&full.status, &full.diff, &full.diff_json, &full.diff_again, &full.cat})
      EXPECT_FALSE(from_view(*r)) << r->err;
    expect_same(fast, full);
    EXPECT_NE(fast.diff.out.find(c.path), std::string::npos) << fast.diff.out;
    put("f.txt", f);
    put("crlf.txt", crlf);
  }
  // A commit made from a view-read status records the same change and keeps the next view.
  put("f.txt", "top\n" + f);
  run_ok({"status"});
  run_ok({"commit", "-m", "top"});
  EXPECT_EQ(read("f.txt"), "top\n" + f);
  auto cat = timed({"cat", "f.txt"});
  EXPECT_EQ(cat.out, "top\n" + f);
}

// A long file whose graph a status builds is served from the view it keeps, its graph let go
// of: the status, the change it records (dependencies included), diff and cat are what reading
// a view kept earlier gives, and a commit after it records and shows the same text.
TEST_F(FileViews, ALongFileBuiltByAStatusIsServedFromItsNewView) {
  std::vector<std::string> lines = split(numbered("reg", 0, 9000));
  put("long.h", join(lines));
  run_ok({"commit", "-m", "long"});
  lines[4000] = "changed by the second\n";
  lines.insert(lines.begin() + 6000, "inserted by the second\n");
  put("long.h", join(lines));
  run_ok({"commit", "-m", "second"});
  const std::string base = read("long.h");
  struct Case {
    std::string name;
    std::function<std::string()> text;
  };
  const std::vector<Case> cases{
      {"a line appended", [&] { return base + "appended\n"; }},
      {"lines of both commits deleted",
       [&] {
         auto l = lines;
         l.erase(l.begin() + 5990, l.begin() + 6010);
         l.erase(l.begin() + 3999, l.begin() + 4002);
         return join(l);
       }},
      {"edits at both ends", [&] { return "first\n" + join({lines.begin() + 1, lines.end() - 1}) + "last\n"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put("long.h", c.text());
    Seen built = look_without_views("long.h");
    EXPECT_NE(built.status.err.find("graphs: build"), std::string::npos) << built.status.err;
    EXPECT_NE(built.status.err.find("served from a view just kept"), std::string::npos) << built.status.err;
    // The status kept the view it served from: the next status reads it.
    forget_snapshot_records();
    auto again = timed({"status"});
    EXPECT_TRUE(from_view(again)) << again.err;
    Seen read_back = look("long.h");
    EXPECT_TRUE(from_view(read_back.status)) << read_back.status.err;
    expect_same(built, read_back);
    put("long.h", base);
  }
  put("long.h", base + "committed\n");
  fs::remove_all(views_root());
  forget_snapshot_records();
  run_ok({"status"});
  run_ok({"commit", "-m", "after a served status"});
  auto cat = timed({"cat", "long.h"});
  EXPECT_EQ(cat.out, base + "committed\n");
  auto st = timed({"status"});
  EXPECT_EQ(st.code, 0);
  EXPECT_NE(st.out.find("nothing to commit"), std::string::npos) << st.out;
}

TEST_F(FileViews, AConflictedFileIsBuiltAndShownAsBuildingShowsIt) {
  const std::string f = read("f.txt");
  std::vector<std::string> lines = split(f);
  run_ok({"bookmark", "create", "other"});
  run_ok({"bookmark", "switch", "other"});
  lines[50] = "other side\n";
  put("f.txt", join(lines));
  run_ok({"commit", "-m", "other side"});
  run_ok({"bookmark", "switch", "main"});
  lines[50] = "main side\n";
  put("f.txt", join(lines));
  run_ok({"commit", "-m", "main side"});
  run_ok({"merge", "other"});
  ASSERT_NE(read("f.txt").find("other side"), std::string::npos);

  put("f.txt", read("f.txt") + "after the merge\n");
  Seen fast = look("f.txt");
  EXPECT_FALSE(from_view(fast.status)) << fast.status.err;  // no view is made of a conflict
  Seen full = look_without_views("f.txt");
  expect_same(fast, full);
  EXPECT_EQ(fast.status.code, 2) << fast.status.out;
}

// A conflicted file has no view; its rendering is kept instead, and serves while the file is
// exactly that rendering. Whatever the working copy holds, every command gives what building
// the graph gives, the JSON report naming each conflict's changes included.
class KeptRenders : public FileViews {
 protected:
  void SetUp() override {
    FileViews::SetUp();
    const std::vector<std::string> lines = split(read("f.txt"));
    run_ok({"bookmark", "create", "other"});
    run_ok({"bookmark", "switch", "other"});
    auto other = lines;
    other[50] = "other side\n";
    other.erase(other.begin() + 200, other.begin() + 203);
    put("f.txt", join(other));
    run_ok({"commit", "-m", "other side"});
    run_ok({"bookmark", "switch", "main"});
    auto main_side = lines;
    main_side[50] = "main side\n";
    main_side[201] = "main edits a line the other side deletes\n";
    put("f.txt", join(main_side));
    run_ok({"commit", "-m", "main side"});
    run_ok({"merge", "other"});
    merged = read("f.txt");
    ASSERT_NE(merged.find("<<<<<<< vek conflict"), std::string::npos) << merged;
  }

  std::vector<fs::path> render_files() {
    std::vector<fs::path> out;
    for (const auto& p : view_files())
      if (p.extension() == ".render") out.push_back(p);
    return out;
  }
  // A status of a conflicted base exits with 2.
  void status_ok() {
    auto r = vek({"status"});
    ASSERT_EQ(r.code, 2) << r.out << r.err;
  }
  static bool from_render(const RunResult& r) { return r.err.find("some from kept renderings") != std::string::npos; }

  std::string merged;
};

// A kept rendering's bytes made bad in the ways a cache file can be: damaged (no longer passing
// its checksum), or passing it while holding something other than what was asked for.
struct RenderDamage {
  const char* what;
  std::function<std::string(const std::string&)> damage;
};

std::string with_checksum(const std::string& body) {
  const Hash sum = hash::blake3(as_bytes(body));
  return std::string(reinterpret_cast<const char*>(sum.bytes.data()), 32) + body;
}

std::vector<RenderDamage> render_damages() {
  return {
      {"a byte of the text flipped", [](std::string b) { b[b.size() - 3] ^= 0x20; return b; }},
      {"cut short", [](const std::string& b) { return b.substr(0, b.size() / 2); }},
      {"checked, but named for another graph",
       [](const std::string& b) {
         std::string body = b.substr(32);
         body[8 + 16 + 5] ^= 0x01;  // the key it holds
         return with_checksum(body);
       }},
  };
}

TEST_F(KeptRenders, ServeOnlyAFileLeftAsRenderedAndGiveWhatBuildingGives) {
  // The merge's checkout kept the rendering it wrote: the first status is served from it.
  ASSERT_EQ(render_files().size(), 1u);
  auto first = timed({"status"});
  EXPECT_EQ(first.code, 2) << first.out << first.err;
  EXPECT_TRUE(from_render(first)) << first.err;
  ASSERT_EQ(render_files().size(), 1u);

  const std::string small = read("small.txt");
  struct Case {
    std::string name;
    std::function<void()> edit;
    bool served;  // the conflicted file still as rendered
  };
  const std::vector<Case> cases{
      {"left as rendered", [] {}, true},
      {"left as rendered, another file edited", [&] { put("small.txt", "edited\n"); }, true},
      {"touched, bytes the same", [&] { put("f.txt", merged); }, true},
      {"edited with the markers left in", [&] { put("f.txt", "top\n" + merged); }, false},
      {"resolved", [&] {
         std::string r;
         for (const std::string& l : split(merged))
           if (!l.starts_with("<<<<<<< vek") && !l.starts_with("======= vek") && !l.starts_with(">>>>>>> vek")) r += l;
         put("f.txt", r);
       }, false},
      {"removed", [&] { fs::remove(fs::path(wc) / "f.txt"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.edit();
    Seen fast = look("f.txt");
    EXPECT_EQ(from_render(fast.status), c.served) << fast.status.err;
    EXPECT_EQ(from_render(fast.diff_again), c.served) << fast.diff_again.err;
    forget_snapshot_records();
    auto fast_json = timed({"status", "--json"});
    EXPECT_EQ(from_render(fast_json), c.served) << fast_json.err;
    Seen full = look_without_views("f.txt");
    for (const RunResult* r : {&full.status, &full.diff, &full.diff_again}) EXPECT_FALSE(from_render(*r)) << r->err;
    fs::remove_all(views_root());
    forget_snapshot_records();
    auto full_json = vek({"status", "--json"});
    expect_same(fast, full);
    EXPECT_EQ(fast_json.code, full_json.code);
    EXPECT_EQ(fast_json.out, full_json.out);
    if (c.served) {  // the changes on each side named
      EXPECT_NE(fast_json.out.find("\"changes\":[\""), std::string::npos) << fast_json.out;
    }
    put("f.txt", merged);
    put("small.txt", small);
    status_ok();  // keeps the rendering again
  }
}

TEST_F(KeptRenders, DamagedOrMisplacedRenderingsAreNeverUsed) {
  put("small.txt", "edited\n");
  status_ok();
  const std::vector<fs::path> files = render_files();
  ASSERT_EQ(files.size(), 1u);
  const std::string good = read_file(files[0].string());
  Seen full = look_without_views("f.txt");
  status_ok();

  std::vector<RenderDamage> cases = render_damages();
  cases.push_back({"empty", [](const std::string&) { return std::string(); }});
  cases.push_back(
      {"checked, but not a rendering", [](const std::string& b) { return with_checksum("vekview1" + b.substr(40)); }});
  cases.push_back({"checked, but the text is another", [](const std::string& b) {
                     std::string body = b.substr(32);
                     body[body.size() - 2] ^= 0x01;
                     return with_checksum(body);
                   }});
  for (const RenderDamage& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(files[0], std::ios::binary | std::ios::trunc) << c.damage(good);
    forget_snapshot_records();
    auto status = timed({"status"});
    EXPECT_FALSE(from_render(status)) << status.err;
    EXPECT_EQ(status.out, full.status.out);
    EXPECT_EQ(recorded_change(), full.change);
    // The status built the graph and put a sound rendering in the damaged one's place.
    EXPECT_EQ(read_file(files[0].string()), good);
  }
  // Sound again, it serves; gc removes it with the views.
  forget_snapshot_records();
  EXPECT_TRUE(from_render(timed({"status"})));
  run_ok({"gc"});
  EXPECT_TRUE(render_files().empty());
}

// Switching back to the conflicted bookmark writes the conflicted file from its kept rendering,
// without its graph, exactly as building it writes it; the checkout that builds it keeps the
// rendering for the next, and a damaged or misplaced one is never written.
TEST_F(KeptRenders, ACheckoutBackWritesTheKeptRenderingAsBuildingWritesIt) {
  auto from_kept = [](const RunResult& r) {
    return r.err.find("checkout: conflicted texts from kept renderings") != std::string::npos;
  };
  struct Seen {
    RunResult to_main;
    std::string file, manifest;
    RunResult status;
  };
  auto away_and_back = [&] {
    run_ok({"bookmark", "switch", "other"});
    EXPECT_NE(read("f.txt"), merged);
    Seen s;
    s.to_main = timed({"bookmark", "switch", "main"});
    EXPECT_EQ(s.to_main.code, 0) << s.to_main.err;
    s.file = read("f.txt");
    s.manifest = manifests_without_times(wc);
    s.status = vek({"status", "--json"});
    // Each checkout starts a working-copy change of its own.
    const auto id = s.status.out.find("\"working_copy\":\"");
    if (id != std::string::npos) s.status.out.erase(id, 16 + 32 + 2);
    return s;
  };

  // Built: no rendering kept before; the checkout keeps the one it made.
  fs::remove_all(views_root());
  Seen full = away_and_back();
  EXPECT_FALSE(from_kept(full.to_main)) << full.to_main.err;
  EXPECT_EQ(full.file, merged);
  EXPECT_EQ(full.status.code, 2) << full.status.out;
  const std::vector<fs::path> files = render_files();
  ASSERT_EQ(files.size(), 1u);
  const std::string good = read_file(files[0].string());

  Seen fast = away_and_back();
  EXPECT_TRUE(from_kept(fast.to_main)) << fast.to_main.err;
  EXPECT_EQ(fast.to_main.out, full.to_main.out);
  EXPECT_TRUE(fast.file == full.file);
  EXPECT_EQ(fast.manifest, full.manifest);
  EXPECT_EQ(fast.status.out, full.status.out);

  const std::vector<RenderDamage> cases = render_damages();
  for (const RenderDamage& c : cases) {
    SCOPED_TRACE(c.what);
    run_ok({"bookmark", "switch", "other"});
    std::ofstream(files[0], std::ios::binary | std::ios::trunc) << c.damage(good);
    auto back = timed({"bookmark", "switch", "main"});
    EXPECT_EQ(back.code, 0) << back.err;
    EXPECT_FALSE(from_kept(back)) << back.err;
    EXPECT_TRUE(read("f.txt") == full.file);
    EXPECT_EQ(manifests_without_times(wc), full.manifest);
    // The checkout built the graph and kept a sound rendering in the damaged one's place.
    EXPECT_EQ(read_file(files[0].string()), good);
  }
}

// A carry away from the conflicted state records the working copy with the conflicted file
// taken from its kept rendering, unbuilt, and ends exactly as when it builds the graph.
TEST_F(KeptRenders, ACarryFromTheConflictedStateTakesTheKeptRenderingAndEndsAsBuilding) {
  struct Seen {
    std::string out, f, carried, diff, status;
  };
  std::vector<Seen> runs;
  for (const bool kept : {true, false}) {
    SCOPED_TRACE(kept ? "rendering kept" : "none kept");
    status_ok();
    if (!kept) fs::remove_all(views_root());
    put("new.txt", "carried\n");
    auto r = timed({"bookmark", "switch", "other", "--carry"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(from_render(r), kept) << r.err;
    auto status = vek({"status"});
    runs.push_back({r.out, read("f.txt"), read("new.txt"), vek({"diff"}).out,
                    status.out.substr(std::min(status.out.size(), status.out.find('\n')))});
    run_ok({"bookmark", "switch", "main", "--carry"});
    EXPECT_EQ(read("f.txt"), merged);
    EXPECT_EQ(read("new.txt"), "carried\n");
    fs::remove(fs::path(wc) / "new.txt");
  }
  EXPECT_EQ(runs[0].out, runs[1].out);
  EXPECT_TRUE(runs[0].f == runs[1].f);
  EXPECT_EQ(runs[0].carried, "carried\n");
  EXPECT_EQ(runs[0].carried, runs[1].carried);
  EXPECT_EQ(runs[0].diff, runs[1].diff);
  EXPECT_NE(runs[0].diff.find("new.txt"), std::string::npos) << runs[0].diff;
  EXPECT_EQ(runs[0].status, runs[1].status);
}

// A long file added by one change and never edited since has the view of its one insert made
// from its text, without its graph: byte for byte the view building the graph keeps, and the
// status, change, diff and cat are what reading that view back gives. Building the graph is
// what a status does when it builds more files than it keeps views of.
TEST_F(FileViews, ALongFileOfOneInsertIsViewedFromItsTextAsBuildingItsGraphViewsIt) {
  const std::string with_newline = numbered("reg", 0, 9000);
  const std::string without_newline = numbered("def", 0, 8999) + "def last";
  put("whole.h", with_newline);
  put("open.h", without_newline);
  for (int i = 0; i < 40; ++i) put("small/" + std::to_string(i) + ".txt", "small\n");
  run_ok({"commit", "-m", "long files in one insert each"});
  struct Case {
    std::string name, path, base;
    std::function<std::string(const std::string&)> text;
  };
  auto cut = [](const std::string& t, std::size_t from, std::size_t len) { return t.substr(0, from) + t.substr(from + len); };
  const std::vector<Case> cases{
      {"a line appended", "whole.h", with_newline, [](const std::string& b) { return b + "appended\n"; }},
      {"lines deleted in the middle", "whole.h", with_newline,
       [&](const std::string& b) { return cut(b, b.find("reg 4000\n"), 300); }},
      {"edits at both ends", "whole.h", with_newline,
       [](const std::string& b) { return "first\n" + b.substr(b.find('\n') + 1) + "last\n"; }},
      {"a newline given to the open last line", "open.h", without_newline,
       [](const std::string& b) { return b + "\n"; }},
      {"a line put before the open last line", "open.h", without_newline,
       [](const std::string& b) { return b.substr(0, b.rfind('\n') + 1) + "put\n" + b.substr(b.rfind('\n') + 1); }},
  };
  auto view_of = [&](const std::string& marker) {
    for (const auto& p : view_files()) {
      const std::string bytes = read_file(p.string());
      if (bytes.find(marker) != std::string::npos) return bytes;
    }
    return std::string();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put(c.path, c.text(c.base));
    const std::string marker = c.base.substr(0, 6);
    Seen made = look(c.path, true);
    EXPECT_NE(made.status.err.find("some views made from whole inserts"), std::string::npos) << made.status.err;
    EXPECT_EQ(made.status.err.find("snapshot:   building file graphs"), std::string::npos) << made.status.err;
    forget_snapshot_records();
    fs::remove_all(views_root());
    run_ok({"status"});
    const std::string made_view = view_of(marker);
    ASSERT_FALSE(made_view.empty());
    Seen read_back = look(c.path);
    EXPECT_TRUE(from_view(read_back.status)) << read_back.status.err;
    expect_same(made, read_back);
    EXPECT_NE(made.diff.out.find(c.path), std::string::npos) << made.diff.out;

    // More files to build than views kept: the graph is built, and keeps the same view.
    for (int i = 0; i < 40; ++i) put("small/" + std::to_string(i) + ".txt", "edited\n");
    fs::remove_all(views_root());
    forget_snapshot_records();
    auto built = timed({"status"});
    ASSERT_EQ(built.code, 0) << built.err;
    EXPECT_EQ(built.err.find("some views made from whole inserts"), std::string::npos) << built.err;
    EXPECT_TRUE(view_of(marker) == made_view);
    for (int i = 0; i < 40; ++i) put("small/" + std::to_string(i) + ".txt", "small\n");
    put(c.path, c.base);
    run_ok({"status"});  // the small files found unchanged: the next status passes over them
  }
  // A commit after such a status records the edit as building would.
  put("whole.h", with_newline + "committed\n");
  fs::remove_all(views_root());
  forget_snapshot_records();
  run_ok({"status"});
  run_ok({"commit", "-m", "after a viewed status"});
  EXPECT_TRUE(timed({"cat", "whole.h"}).out == with_newline + "committed\n");
  auto st = timed({"status"});
  EXPECT_NE(st.out.find("nothing to commit"), std::string::npos) << st.out;
}

// A status that builds several long files keeps a view of each, written beside the rest of the
// snapshot: each is the one of its own file (the next status reads both and gives what building
// gives), and a commit right after reads them too.
TEST_F(FileViews, AStatusKeepsAViewOfEachLongFileItBuilds) {
  put("f.txt", "head\n" + read("f.txt"));
  put("crlf.txt", read("crlf.txt") + "dos tail\r\n");
  Seen built = look_without_views("f.txt");
  fs::remove_all(views_root());
  forget_snapshot_records();
  auto status = timed({"status"});
  EXPECT_NE(status.err.find("graphs: build"), std::string::npos) << status.err;
  std::size_t dirs = 0;
  for (const auto& e : fs::directory_iterator(views_root())) dirs += e.is_directory() ? 1 : 0;
  EXPECT_EQ(dirs, 2u);  // one per long file; small.txt is too short to keep one
  EXPECT_EQ(view_files().size(), 2u);
  Seen read_back = look("f.txt");
  EXPECT_TRUE(from_view(read_back.status)) << read_back.status.err;
  expect_same(built, read_back);
  run_ok({"commit", "-m", "both"});
  EXPECT_EQ(timed({"cat", "crlf.txt"}).out, read("crlf.txt"));
  EXPECT_NE(timed({"status"}).out.find("nothing to commit"), std::string::npos);
}

// gc gives back every kept view, whether few files have any or enough that it removes them
// beside its other work; what status prints stays the same.
TEST_F(FileViews, GcGivesBackEveryViewWhetherFewFilesHaveThemOrMany) {
  const auto view_dirs = [&] {
    std::size_t n = 0;
    if (fs::exists(views_root()))
      for (const auto& e : fs::directory_iterator(views_root())) n += e.is_directory() ? 1 : 0;
    return n;
  };
  struct Case {
    const char* what;
    int more_files;
    std::size_t at_least;
  };
  for (const Case& c : {Case{"the two long files", 0, 2}, Case{"twenty more long files", 20, 20}}) {
    SCOPED_TRACE(c.what);
    for (int edit = 0; edit < 2 && c.more_files > 0; ++edit) {
      for (int f = 0; f < c.more_files; ++f) {
        std::vector<std::string> lines = split(numbered("file " + std::to_string(f), 0, 300));
        lines[40 + f] = "edit " + std::to_string(edit) + "\n";
        put("many/f" + std::to_string(f) + ".txt", join(lines));
      }
      run_ok({"commit", "-m", "many " + std::to_string(edit)});
    }
    ASSERT_GE(view_dirs(), c.at_least);
    put("small.txt", std::string("uncommitted ") + c.what + "\n");
    auto before = vek({"status"});
    ASSERT_EQ(before.code, 0) << before.err;
    run_ok({"gc"});
    EXPECT_TRUE(view_files().empty());
    auto after = vek({"status"});
    EXPECT_EQ(after.code, 0) << after.err;
    EXPECT_EQ(after.out, before.out);
  }
}

TEST_F(FileViews, DamagedOrMisplacedViewsAreNeverUsed) {
  put("f.txt", "head\n" + read("f.txt"));
  Seen full = look_without_views("f.txt");
  // The status before kept no view of its own: the views the commit kept serve.
  // The views of f.txt, the file the status reads.
  std::vector<fs::path> files;
  std::vector<std::string> good;
  for (const auto& p : view_files()) {
    const std::string bytes = read_file(p.string());
    if (bytes.find("line 0\n") == std::string::npos) continue;
    files.push_back(p);
    good.push_back(bytes);
  }
  ASSERT_FALSE(files.empty());

  auto checked = [](const std::string& body) {
    const Hash sum = hash::blake3(as_bytes(body));
    return std::string(reinterpret_cast<const char*>(sum.bytes.data()), 32) + body;
  };
  struct Case {
    const char* what;
    std::function<std::string(const std::string&)> damage;
  };
  const std::vector<Case> cases{
      {"a byte of the text flipped", [](std::string b) { b[b.size() - 3] ^= 0x20; return b; }},
      {"cut short", [](const std::string& b) { return b.substr(0, b.size() / 2); }},
      {"empty", [](const std::string&) { return std::string(); }},
      {"checked, but not a view", [&](const std::string&) { return checked("vekview1 and nothing else"); }},
      {"checked, but named for another graph",
       [&](const std::string& b) {
         std::string body = b.substr(32);
         body[8 + 16 + 5] ^= 0x01;  // the key it holds
         return checked(body);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (std::size_t i = 0; i < files.size(); ++i)
      std::ofstream(files[i], std::ios::binary | std::ios::trunc) << c.damage(good[i]);
    forget_snapshot_records();
    auto status = timed({"status"});
    EXPECT_FALSE(from_view(status)) << status.err;
    EXPECT_EQ(status.out, full.status.out);
    EXPECT_EQ(recorded_change(), full.change);
    auto diff = vek({"diff"});
    EXPECT_EQ(diff.out, full.diff.out);
    // The status built the graph and put a sound view in the damaged place of its own key's.
    std::size_t repaired = 0;
    for (std::size_t i = 0; i < files.size(); ++i) repaired += read_file(files[i].string()) == good[i] ? 1 : 0;
    EXPECT_EQ(repaired, 1u);
  }

  // gc gives the views' space back with the kept graphs.
  run_ok({"gc"});
  EXPECT_TRUE(view_files().empty());
}

}  // namespace
}  // namespace vek::e2e
