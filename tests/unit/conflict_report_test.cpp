// The conflict report of `vek status --json` and `vek resolve --json`.
#include <gtest/gtest.h>

#include "core/ops/checkout/conflict_report.hpp"
#include "core/util/hex.hpp"
#include "tests/unit/state_fixture.hpp"

namespace vek {
namespace {

using namespace vek::testing;
const NodeId kRoot{};

// Overwrites the change id with one repeated byte, so that the hex in the report can be written
// out by hand. The hash passed to `apply_change` is separate and is not what the report prints.
Change with_id(Change c, std::uint8_t id) {
  c.change_id.bytes.fill(id);
  return c;
}

std::string node_hex(const NodeId& n) { return ids::to_hex(n.bytes); }

TEST(ConflictReport, CleanBase) {
  State s = State::new_full();
  s.apply_change(change(1), with_id(mk_change({}, {mk_file(node(1), kRoot, "a")}, {insert_at_start(node(1), "x\n")}), 0x11));
  auto rendered = s.materialize();
  ChangeId wc;
  wc.bytes.fill(0xab);
  // The input points at `rendered` and `s` and does not own them, so both must outlive each call
  // to `conflict_report`.
  checkout::ConflictReportInput in{"main", wc, 1, &rendered, {}, &s};
  EXPECT_FALSE(State::has_conflicts(rendered));
  // The whole text is compared, which fixes the field order and the lack of spaces as well. The id
  // byte 0xab appears sixteen times, giving 32 hex digits.
  EXPECT_EQ(checkout::conflict_report(in),
            "{\"bookmark\":\"main\",\"working_copy\":\"abababababababababababababababab\",\"heads\":1,\"clean\":true,\"conflicted\":false,\"paths\":[],\"conflicts\":[]}");
  // The same input is changed and reported again: zero heads is printed as a plain number, and
  // quotes in a bookmark name are escaped while its slash is left alone.
  in.heads = 0;
  in.bookmark = "feature/\"x\"";
  EXPECT_NE(checkout::conflict_report(in).find("\"bookmark\":\"feature/\\\"x\\\"\",\"working_copy\":"), std::string::npos);
  EXPECT_NE(checkout::conflict_report(in).find("\"heads\":0,"), std::string::npos);
}

// A writes f and an opaque d/bin; B deletes f's middle line while C, unaware, writes after
// it; D records another version of d/bin; E puts a second "ok" at the root and two "x" into
// d; F places a file under a directory that no change created.
struct ConflictedBase {
  const Hash A = change(1), B = change(2), C = change(3), D = change(4), E = change(5), F = change(6);
  State s = State::new_full();
  ConflictedBase() {
    // An opaque file is written a whole version at a time with `Edit::replace`, where `f` gets its
    // lines by inserts. That is why `d/bin` ends in a "replace" conflict and `f` in a "text" one.
    Mode opaque{false, true};
    s.apply_change(A, with_id(mk_change({},
                                        {mk_file(node(1), kRoot, "f"), mk_dir(node(5), kRoot, "d"),
                                         mk_file(node(6), node(5), "bin", opaque), mk_file(node(3), kRoot, "ok")},
                                        {insert_at_start(node(1), "a\nb\nc\n"), Edit::replace(node(6), std::nullopt, change(0x11)),
                                         insert_at_start(node(3), "ok\n")}),
                              0xa1));
    s.apply_change(B, with_id(mk_change({A}, {}, {Edit::remove(node(1), {AtomRange{A, 1, 2}})}), 0xb2));
    s.apply_change(C, with_id(mk_change({A}, {}, {Edit::insert(node(1), Vertex::at(A, 1), Vertex::at(A, 2), text("new\n"))}),
                              0xc3));
    s.apply_change(D, with_id(mk_change({A}, {}, {Edit::replace(node(6), std::nullopt, change(0x22))}), 0xd4));
    // The clashes are between nodes, not contents: nodes 3 and 7 share the name "ok" at the root,
    // and nodes 10 and 11 share "x" under node 5.
    s.apply_change(E, with_id(mk_change({A}, {mk_file(node(7), kRoot, "ok"), mk_file(node(10), node(5), "x"),
                                              mk_file(node(11), node(5), "x")}),
                              0xe5));
    s.apply_change(F, with_id(mk_change({}, {mk_file(node(8), node(9), "lost")}), 0xf6));
  }
};

// The quotes are part of the result, so it can be placed straight into the expected JSON.
std::string cid(std::uint8_t b) {
  Id16Bytes x;
  x.fill(b);
  return "\"" + ids::to_hex(x) + "\"";
}

TEST(ConflictReport, FileConflictsThenTreeProblems) {
  ConflictedBase b;
  auto rendered = b.s.materialize();
  ASSERT_TRUE(State::has_conflicts(rendered));
  // "zz" is in no change, yet it must be listed: the `paths` array comes from this input and not
  // from the rendered tree. The statuses also decide each file conflict's `resolved` value.
  std::vector<hooks::PathStatus> paths{{"d/bin", "Modified"}, {"f", "ConflictEdited"}, {"zz", "Added"}};
  ChangeId wc;
  wc.bytes.fill(0x01);
  checkout::ConflictReportInput in{"main", wc, 2, &rendered, paths, &b.s};
  std::string doc = checkout::conflict_report(in);

  std::string want_paths =
      "[{\"path\":\"d/bin\",\"status\":\"Modified\"},{\"path\":\"f\",\"status\":\"ConflictEdited\"},"
      "{\"path\":\"zz\",\"status\":\"Added\"}]";
  std::string bin = "{\"kind\":\"replace\",\"path\":\"d/bin\",\"node\":\"" + node_hex(node(6)) + "\",\"changes\":[" +
                    cid(0xa1) + "," + cid(0xd4) + "],\"resolved\":false}";
  // A is named beside B and C, since it wrote the line they disagree about. The status
  // ConflictEdited turns `resolved` into the string "markers", where `d/bin`, being Modified, gets
  // a bare false.
  std::string f = "{\"kind\":\"text\",\"path\":\"f\",\"node\":\"" + node_hex(node(1)) + "\",\"changes\":[" + cid(0xa1) +
                  "," + cid(0xb2) + "," + cid(0xc3) + "],\"resolved\":\"markers\"}";
  // The prefix stops inside the `conflicts` array, after the two file conflicts, so whatever
  // follows it must be tree problems and the closing brackets.
  std::string prefix = "{\"bookmark\":\"main\",\"working_copy\":" + cid(0x01) +
                       ",\"heads\":2,\"clean\":false,\"conflicted\":true,\"paths\":" + want_paths + ",\"conflicts\":[" +
                       bin + "," + f;
  ASSERT_TRUE(doc.starts_with(prefix)) << doc;
  EXPECT_TRUE(doc.ends_with("]}"));

  // Tree problems follow in their order, each in its form.
  std::string root_clash = "{\"kind\":\"name\",\"nodes\":[\"" + node_hex(node(3)) + "\",\"" + node_hex(node(7)) +
                           "\"],\"path\":\"ok\"}";
  std::string dir_clash = "{\"kind\":\"name\",\"nodes\":[\"" + node_hex(node(10)) + "\",\"" + node_hex(node(11)) +
                          "\"],\"path\":\"d/x\"}";
  std::string orphan = "{\"kind\":\"orphan\",\"nodes\":[\"" + node_hex(node(8)) + "\"]}";
  // Each entry is searched for on its own, so these three checks hold whatever order the entries
  // come in. The nodes inside one entry do have a fixed order.
  EXPECT_NE(doc.find(root_clash), std::string::npos) << doc;
  EXPECT_NE(doc.find(dir_clash), std::string::npos) << doc;
  EXPECT_NE(doc.find(orphan), std::string::npos) << doc;
  std::string rest = doc.substr(prefix.size());
  // Adds up three entries with a comma before each, plus 2 for the closing "]}". Together with the
  // searches above, this rules out a fourth entry or a repeated one.
  EXPECT_EQ(rest.size(), (","+root_clash).size() + (","+dir_clash).size() + (","+orphan).size() + 2) << rest;
}

TEST(ConflictReport, ResolvedStates) {
  ConflictedBase b;
  auto rendered = b.s.materialize();
  // `want` is JSON text, not a value: `resolved` is either a bare boolean or a quoted string, so
  // "markers" carries its own quotes.
  for (auto [status, want] : {std::pair{"Resolved", "true"}, {"ConflictEdited", "\"markers\""}, {"Modified", "false"}}) {
    SCOPED_TRACE(status);
    std::vector<hooks::PathStatus> paths{{"f", status}};
    checkout::ConflictReportInput in{"main", ChangeId{}, 1, &rendered, paths, &b.s};
    std::string doc = checkout::conflict_report(in);
    EXPECT_NE(doc.find("\"path\":\"f\",\"node\":\"" + node_hex(node(1))), std::string::npos);
    EXPECT_NE(doc.find("],\"resolved\":" + std::string(want) + "}"), std::string::npos) << doc;
    // The base stays conflicted until the resolution is committed.
    EXPECT_NE(doc.find("\"conflicted\":true"), std::string::npos);
  }
}

TEST(ConflictReport, FileConflictKinds) {
  MaterializedFile text;
  // A file made only of runs has no conflict kind; adding a single conflict section with two sides
  // below is enough to make it "text".
  text.content = MaterializedContent::text({}, {Section::make_run({})});
  EXPECT_FALSE(checkout::file_conflict_kind(text));
  text.content.sections.push_back(Section::make_conflict({{AtomId{change(1), 0}}, {AtomId{change(2), 0}}}));
  EXPECT_EQ(checkout::file_conflict_kind(text), "text");
  MaterializedFile versions;
  // One version is simply the file's content. Only a second one makes it a "replace" conflict.
  versions.content = MaterializedContent::of_versions({change(1)});
  EXPECT_FALSE(checkout::file_conflict_kind(versions));
  versions.content.versions.push_back(change(2));
  EXPECT_EQ(checkout::file_conflict_kind(versions), "replace");
  MaterializedFile dir;
  dir.content = MaterializedContent::directory();
  EXPECT_FALSE(checkout::file_conflict_kind(dir));
}

}  // namespace
}  // namespace vek
