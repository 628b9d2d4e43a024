// vek fsck end to end, on damage the tests do to a repository by hand: each case's findings,
// the verdict line, the exit code, and the JSON document with its keys in order.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>

#include "core/cbor/cbor.hpp"
#include "core/hash/hash.hpp"
#include "core/objects/blob.hpp"
#include "core/objects/checkpoint.hpp"
#include "core/store/store.hpp"
#include "tests/e2e/repo_fixture.hpp"

namespace vek::e2e {
namespace {

namespace stdfs = std::filesystem;

constexpr char kBinaryBytes[] = "bin\0ary\x01\x02 content";
const std::string kBinary(kBinaryBytes, sizeof kBinaryBytes - 1);

std::string plural(std::uint64_t n, const std::string& word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

void write_text(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

void flip_byte(const std::string& path, std::size_t at_from_end) {
  std::string bytes = read_file(path);
  ASSERT_GT(bytes.size(), at_from_end);
  bytes[bytes.size() - 1 - at_from_end] ^= 0x5a;
  write_text(path, bytes);
}

// One repository of the table: two commits, the first with a binary file stored whole.
class FsckE2e : public E2eRepoTest {
 public:
  using E2eRepoTest::vek_in;
};

class Fixture {
 public:
  Fixture(FsckE2e& t, const std::string& root) : t_(t), wc(root) {
    stdfs::create_directories(wc);
    EXPECT_EQ(run({"init"}).code, 0);
  }
  RunResult run(const std::vector<std::string>& args) { return t_.vek_in(wc, args); }
  void commit_history(bool signed_changes) {
    if (signed_changes) {
      ASSERT_EQ(run({"identity", "create", "--name", "Ann", "--email", "ann@example.org", "--local"}).code, 0);
      std::ofstream(vek_dir() + "/config", std::ios::app) << "core.sign = \"change\"\n";
    }
    write_text(wc + "/a.txt", "one\n");
    write_text(wc + "/bin.dat", kBinary);
    ASSERT_EQ(run({"commit", "-m", "first"}).code, 0);
    write_text(wc + "/a.txt", "one\ntwo\n");
    ASSERT_EQ(run({"commit", "-m", "second"}).code, 0);
  }
  std::string vek_dir() const { return wc + "/.vek"; }
  std::string object_path(const Hash& h, const std::string& area = "loose") const {
    std::string hex = h.to_hex();
    return vek_dir() + "/objects/" + area + "/" + hex.substr(0, 2) + "/" + hex.substr(2);
  }
  // The changes of the log, newest first, the working copy left out.
  std::vector<Hash> changes() {
    RunResult r = run({"log", "--json"});
    std::vector<Hash> out;
    std::regex one("\"hash\":\"([0-9a-f]{64})\"[^}]*?\"working_copy\":(true|false)");
    for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), one); it != std::sregex_iterator(); ++it)
      if ((*it)[2] == "false") out.push_back(*Hash::from_hex((*it)[1].str()));
    return out;
  }
  // The operations of the log, newest first.
  std::vector<Hash> ops() {
    RunResult r = run({"op", "log", "--json"});
    std::vector<Hash> out;
    std::regex one("\"id\":\"([0-9a-f]{64})\"");
    for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), one); it != std::sregex_iterator(); ++it)
      out.push_back(*Hash::from_hex((*it)[1].str()));
    return out;
  }
  static Hash chunk() { return hash::object_id(ObjectKind::Chunk, as_bytes(kBinary)); }
  static Hash blob() {
    Blob b;
    b.length = kBinary.size();
    b.chunks = {chunk()};
    return hash::object_id(ObjectKind::Blob, b.encode());
  }
  static ByteView as_bytes(const std::string& s) {
    return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  }

 private:
  FsckE2e& t_;

 public:
  std::string wc;
};

struct Expected {
  bool error;
  std::string what;  // the finding's message starts with it
  std::optional<Hash> object;
  bool some_object = false;  // an object is named, one the case cannot know beforehand
};

struct Case {
  std::string name;
  bool signed_changes;
  std::function<void(Fixture&)> damage;
  std::vector<Expected> findings;  // in the order printed
  std::uint64_t errors, warnings;
  std::function<void(const std::string& json)> more = {};
  std::vector<std::string> advice = {};  // the lines after the verdict, without their arrow
};

// No remote is configured in these repositories: what a remote could send back is told so.
const std::string kFetchOne =
    "add a remote that holds this history (`vek remote add origin URL`); then `vek fsck --repair` fetches the 1 "
    "missing or damaged object from it";
std::string beyond(std::uint64_t n) {
  return plural(n, "error") + " cannot be repaired by fetching: clone afresh and compare";
}

const std::regex kJsonShape(
    "\\{\"ok\":(true|false),\"objects\":\\d+,\"ops\":\\d+,\"changes\":\\d+,\"signed\":(\\d+),\"unsigned\":(\\d+),"
    "\"checkpoints\":\\d+,\"attestations\":\\d+,\"errors\":(\\d+),\"warnings\":(\\d+),\"problems\":\\[(.*)\\]\\}\n");

TEST_F(FsckE2e, DamageGivesItsFindingsVerdictAndExitCode) {
  const Hash chunk = Fixture::chunk();
  const Hash blob = Fixture::blob();
  std::vector<Case> cases = {
      {"sound", false, [](Fixture&) {}, {}, 0, 0},
      {"flipped byte in a loose object", false, [&](Fixture& f) { flip_byte(f.object_path(chunk), 3); },
       {{true, "unreadable object: ", chunk}}, 1, 0, {}, {kFetchOne}},
      {"flipped byte in a pack", false,
       [&](Fixture& f) {
         ASSERT_EQ(f.run({"gc"}).code, 0);
         // The chunk is too small to compress: its bytes stand in the pack as they are.
         for (const auto& e : stdfs::directory_iterator(f.vek_dir() + "/objects")) {
           if (e.path().extension() != ".pack") continue;
           std::string bytes = read_file(e.path().string());
           std::size_t at = bytes.find(kBinary);
           ASSERT_NE(at, std::string::npos);
           bytes[at + 4] ^= 0x5a;
           write_text(e.path().string(), bytes);
         }
       },
       {{true, "unreadable object: ", chunk}}, 1, 0, {}, {kFetchOne}},
      {"missing chunk", false, [&](Fixture& f) { stdfs::remove(f.object_path(chunk)); },
       {{true, "chunk missing from blob " + blob.to_hex_prefix(12) + " (change ", chunk}}, 1, 0, {}, {kFetchOne}},
      {"missing blob", false, [&](Fixture& f) { stdfs::remove(f.object_path(blob)); },
       {{true, "blob missing (change ", blob}}, 1, 0, {}, {kFetchOne}},
      {"blob left on a remote by a partial clone", false,
       [&](Fixture& f) {
         stdfs::remove(f.object_path(blob));
         std::ofstream(f.vek_dir() + "/config", std::ios::app) << "filter.max-blob = \"4\"\n";
         stdfs::create_directories(f.vek_dir() + "/lazy");
         write_text(f.vek_dir() + "/lazy/" + blob.to_hex(), "origin");
       },
       {{false, "blob not fetched (change ", blob}}, 0, 1},
      {"junk in ops/head", false, [](Fixture& f) { write_text(f.vek_dir() + "/ops/head", "not a hash\n"); },
       {{true, ".vek/ops/head does not hold an object reference", std::nullopt},
        {true, "cannot read the current view: ", std::nullopt}},
       2, 0, {}, {beyond(2)}},
      {"first operation missing", false,
       [](Fixture& f) {
         std::vector<Hash> ops = f.ops();
         ASSERT_GE(ops.size(), 2u);
         stdfs::remove(f.object_path(ops.back()));
       },
       {{true, "operation missing, the parent of operation ", std::nullopt, true}}, 1, 0,
       [](const std::string& json) {
         EXPECT_NE(json.find("; the log is cut here\"}"), std::string::npos) << json;
       },
       {beyond(1)}},
      {"checkpoint pointer holding junk", false,
       [](Fixture& f) {
         ASSERT_EQ(f.run({"checkpoint"}).code, 0);
         write_text(f.vek_dir() + "/checkpoints/main", "zz\n");
       },
       {{false, "checkpoint pointer main does not hold an object reference; it will be rewritten", std::nullopt}}, 0,
       1},
      {"checkpoint pointer naming a missing object", false,
       [](Fixture& f) {
         ASSERT_EQ(f.run({"checkpoint"}).code, 0);
         write_text(f.vek_dir() + "/checkpoints/main", std::string(64, 'a'));
       },
       {{false, "checkpoint pointer names a missing checkpoint; it will be rewritten",
         Hash::from_hex(std::string(64, 'a'))}},
       0, 1},
      {"checkpoint pointer naming a change", false,
       [](Fixture& f) {
         ASSERT_EQ(f.run({"checkpoint"}).code, 0);
         write_text(f.vek_dir() + "/checkpoints/main", f.changes().at(0).to_hex());
       },
       // An error, not a pass: a state load that starts from such a pointer fails. The bookmark
       // itself is built from its changes, so it is sound.
       {{true, "checkpoint pointer names a change object, not a checkpoint", std::nullopt, true}}, 1, 0, {}, {beyond(1)}},
      {"checkpoint whose payload is another state's", false,
       [](Fixture& f) {
         // A checkpoint of the current state, and beside it one that names the first commit
         // as its head but holds the current state's payload.
         ASSERT_EQ(f.run({"checkpoint"}).code, 0);
         auto newer = Hash::from_hex(read_file(f.vek_dir() + "/checkpoints/main").substr(0, 64));
         ASSERT_TRUE(newer);
         auto store = Store::open(f.vek_dir() + "/objects", fs::posix());
         ASSERT_TRUE(store);
         auto obj = store->read_object(*newer);
         ASSERT_TRUE(obj);
         auto cp = Checkpoint::decode(obj->body);
         ASSERT_TRUE(cp);
         Checkpoint older = *cp;
         older.heads = {f.changes().at(1)};
         auto made = store->put(ObjectKind::Checkpoint, older.encode());
         ASSERT_TRUE(made);
         write_text(f.vek_dir() + "/checkpoints/first", made->to_hex());
       },
       {{true, "checkpoint disagrees with the changes it names", std::nullopt, true}}, 1, 0, {}, {beyond(1)}},
      {"attestation with a bad signature", true,
       [](Fixture& f) {
         ASSERT_EQ(f.run({"tag", "create", "v1", "-m", "release"}).code, 0);
         auto id = Hash::from_hex(read_file(f.vek_dir() + "/attest/tags/v1"));
         ASSERT_TRUE(id);
         flip_byte(f.object_path(*id, "sigs"), 5);
       },
       {{true, "attestation for tag v1 has a bad signature: ", std::nullopt, true}}, 1, 0, {}, {beyond(1)}},
      {"attestation pointer that does not resolve", true,
       [](Fixture& f) {
         ASSERT_EQ(f.run({"tag", "create", "v1"}).code, 0);
         write_text(f.vek_dir() + "/attest/tags/v1", std::string(64, 'b'));
       },
       {{true, "attestation pointer of tag v1 does not resolve: ", std::nullopt}}, 1, 0, {}, {beyond(1)}},
      {"change with a bad signature", true,
       [](Fixture& f) { flip_byte(f.object_path(f.changes().at(0), "sigs"), 5); },
       {{true, "bad signature: ", std::nullopt, true}}, 1, 0, {}, {beyond(1)}},
      {"change signed by a revoked key", true,
       [](Fixture& f) { ASSERT_EQ(f.run({"identity", "revoke", "--reason", "lost"}).code, 0); }, {}, 0, 0,
       // Still authenticated: revocation does not undo what the key signed before.
       [](const std::string& json) { EXPECT_NE(json.find("\"signed\":2,\"unsigned\":0"), std::string::npos) << json; }},
      {"change missing below the history", false,
       [](Fixture& f) { stdfs::remove(f.object_path(f.changes().at(1))); },
       // The bookmark that does not form a state is what the missing change costs: one fetch.
       {{true, "change missing, needed by change ", std::nullopt, true}}, 2, 0, {}, {kFetchOne}},
      {"change left out by a shallow clone", false,
       [](Fixture& f) {
         Hash first = f.changes().at(1);
         stdfs::remove(f.object_path(first));
         write_text(f.vek_dir() + "/shallow", first.to_hex() + "\n");
       },
       {}, 0, 0},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    Fixture f(*this, dir.path() + "/case" + std::to_string(i));
    f.commit_history(c.signed_changes);
    c.damage(f);
    RunResult text = f.run({"fsck"});
    RunResult json = f.run({"fsck", "--json"});
    const int code = c.errors > 0 ? 1 : 0;
    EXPECT_EQ(text.code, code) << text.out << text.err;
    EXPECT_EQ(json.code, code);

    std::vector<std::string> lines;
    for (std::size_t at = 0, nl; (nl = text.out.find('\n', at)) != std::string::npos; at = nl + 1)
      lines.push_back(text.out.substr(at, nl - at));
    ASSERT_GE(lines.size(), 2u + c.advice.size()) << text.out;
    EXPECT_TRUE(lines.front().starts_with("Checked ")) << lines.front();
    std::string verdict = c.errors > 0 ? "x " + plural(c.errors, "error") + " and " + plural(c.warnings, "warning") + "."
                          : c.warnings > 0 ? "* Sound, with " + plural(c.warnings, "warning") + "."
                                           : "* No problems found.";
    // The verdict, then what repairs the findings.
    EXPECT_EQ(lines[lines.size() - 1 - c.advice.size()], verdict) << text.out;
    for (std::size_t k = 0; k < c.advice.size(); ++k)
      EXPECT_EQ(lines[lines.size() - c.advice.size() + k], "  \u2192 " + c.advice[k]);
    lines.resize(lines.size() - c.advice.size());

    std::smatch m;
    ASSERT_TRUE(std::regex_match(json.out, m, kJsonShape)) << json.out;
    EXPECT_EQ(m[1], c.errors == 0 ? "true" : "false");
    EXPECT_EQ(m[4], std::to_string(c.errors));
    EXPECT_EQ(m[5], std::to_string(c.warnings));
    if (c.more) c.more(json.out);

    // Each expected finding, in order, as a text line and as a JSON record.
    std::size_t line = 1, at = 0;
    const std::string problems = m[6];
    for (const Expected& e : c.findings) {
      ASSERT_LT(line + 1, lines.size()) << text.out;
      std::string mark = e.error ? "x " : "! ";
      std::string shown = e.object ? "#" + e.object->to_hex_prefix(12) + " " : "";
      if (e.some_object) {
        EXPECT_TRUE(std::regex_search(lines[line], std::regex("^" + std::regex_replace(mark, std::regex("!"), "!") +
                                                             "#[0-9a-f]{12} ")))
            << lines[line];
        shown = lines[line].substr(mark.size(), 14);
      }
      EXPECT_TRUE(lines[line].starts_with(mark + shown + e.what)) << lines[line];
      std::string record = std::string("{\"severity\":\"") + (e.error ? "error" : "warning") + "\",\"object\":";
      if (e.object) record += "\"" + e.object->to_hex() + "\"";
      else if (!e.some_object) record += "null";
      std::size_t found = problems.find(record, at);
      ASSERT_NE(found, std::string::npos) << problems;
      EXPECT_EQ(problems.find("\"what\":\"" + e.what, found), problems.find("\"what\":", found)) << problems;
      at = found + 1;
      ++line;
    }
    if (c.findings.size() == c.errors + c.warnings) {
      EXPECT_EQ(line + 1, lines.size()) << text.out;
    }
  }
}

// A damaged index costs its own pack, not the check: the run goes on without that pack, and
// what the other objects hold is still checked.
TEST_F(FsckE2e, TruncatedPackIndexLeavesItsPackAsideAndTheRunGoesOn) {
  Fixture f(*this, dir.path() + "/repo");
  f.commit_history(false);
  ASSERT_EQ(f.run({"gc"}).code, 0);
  std::string idx;
  for (const auto& e : stdfs::directory_iterator(f.vek_dir() + "/objects"))
    if (e.path().extension() == ".idx") idx = e.path().string();
  ASSERT_FALSE(idx.empty());
  stdfs::resize_file(idx, 100);
  RunResult r = f.run({"fsck"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out.starts_with("Checked 0 objects, ")) << r.out;
  EXPECT_NE(r.out.find("\nx pack index " + stdfs::path(idx).filename().string() +
                       " is damaged (index length mismatch); the objects of its pack are left aside\n"),
            std::string::npos)
      << r.out;
}

// A change whose only fault lies in the lines of an inline insert: each is found by the object
// scan, which reads a sound change without decoding its lines into values.
TEST_F(FsckE2e, ChangeWithABadInlineLineIsFound) {
  struct BadLine {
    std::string name;
    cbor::Value line;  // put in place of the first line of the first inline insert
  };
  const std::vector<BadLine> cases = {
      {"text string", cbor::Value::text("one\n")},
      {"null", cbor::Value::null()},
      {"integer", cbor::Value::uint(7)},
      {"array", cbor::Value::array({cbor::Value::bytes(Fixture::as_bytes("one\n"))})},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    Fixture f(*this, dir.path() + "/bad-line" + std::to_string(i));
    f.commit_history(false);
    Hash made;
    {
      auto store = Store::open(f.vek_dir() + "/objects", fs::posix());
      ASSERT_TRUE(store);
      auto obj = store->read_object(f.changes().at(1));
      ASSERT_TRUE(obj);
      auto value = cbor::decode(obj->body);
      ASSERT_TRUE(value);
      bool replaced = false;
      for (cbor::Value& edit : value->as_map().at(7).as_array()) {
        auto lines = edit.as_map().find(4);
        if (lines == edit.as_map().end()) continue;
        lines->second.as_array().at(0) = cases[i].line;
        replaced = true;
        break;
      }
      ASSERT_TRUE(replaced);
      auto put = store->put(ObjectKind::Change, cbor::encode(*value));
      ASSERT_TRUE(put);
      made = *put;
    }
    RunResult r = f.run({"fsck"});
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    std::string finding = "x #" + made.to_hex_prefix(12) + " change object does not decode: ";
    EXPECT_TRUE(r.out.starts_with("Checked ")) << r.out;
    std::size_t at = r.out.find('\n') + 1;
    EXPECT_EQ(r.out.substr(at, finding.size()), finding) << r.out;
    EXPECT_NE(r.out.find("\nx 1 error and 0 warnings."), std::string::npos) << r.out;
  }
}

// Several damaged changes: each one's missing blob and bad signature are told together, the
// blob first, whatever order the changes are walked in and however their signatures are checked.
TEST_F(FsckE2e, FindingsOfEachChangeStayTogether) {
  Fixture f(*this, dir.path() + "/repo");
  ASSERT_EQ(f.run({"identity", "create", "--name", "Ann", "--email", "ann@example.org", "--local"}).code, 0);
  std::ofstream(f.vek_dir() + "/config", std::ios::app) << "core.sign = \"change\"\n";
  constexpr int kChanges = 5;
  std::vector<Hash> blobs;
  std::string text;
  for (int i = 0; i < kChanges; ++i) {
    // A binary file is stored whole, as a blob of one chunk.
    const std::string binary = kBinary + std::to_string(i);
    write_text(f.wc + "/bin" + std::to_string(i) + ".dat", binary);
    text += "line " + std::to_string(i) + "\n";
    write_text(f.wc + "/a.txt", text);
    ASSERT_EQ(f.run({"commit", "-m", "change " + std::to_string(i)}).code, 0);
    Blob b;
    b.length = binary.size();
    b.chunks = {hash::object_id(ObjectKind::Chunk, Fixture::as_bytes(binary))};
    blobs.push_back(hash::object_id(ObjectKind::Blob, b.encode()));
  }
  const std::vector<Hash> changes = f.changes();
  ASSERT_EQ(changes.size(), std::size_t{kChanges});
  for (const Hash& blob : blobs) ASSERT_TRUE(stdfs::remove(f.object_path(blob)));
  for (const Hash& change : changes) flip_byte(f.object_path(change, "sigs"), 5);

  RunResult r = f.run({"fsck"});
  EXPECT_EQ(r.code, 1);
  std::vector<std::string> lines;
  for (std::size_t at = 0, nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(r.out.substr(at, nl - at));
  // The counts, two findings per change, the verdict, then what fetching mends and what it does not.
  ASSERT_EQ(lines.size(), std::size_t{2 * kChanges + 4}) << r.out;
  std::set<std::string> told;
  for (int k = 0; k < kChanges; ++k) {
    const std::string& blob_line = lines[1 + 2 * k];
    const std::string& signature_line = lines[2 + 2 * k];
    // "x #<blob> blob missing (change <12 hex>)" then "x #<that change> bad signature: ..."
    std::smatch m;
    ASSERT_TRUE(std::regex_match(blob_line, m, std::regex("x #[0-9a-f]{12} blob missing \\(change ([0-9a-f]{12})\\)")))
        << r.out;
    const std::string change = m[1];
    EXPECT_TRUE(signature_line.starts_with("x #" + change + " bad signature: ")) << r.out;
    told.insert(change);
  }
  EXPECT_EQ(told.size(), std::size_t{kChanges}) << r.out;
  EXPECT_EQ(lines[2 * kChanges + 1], "x " + plural(2 * kChanges, "error") + " and 0 warnings.");
  EXPECT_EQ(lines[2 * kChanges + 2], "  \u2192 add a remote that holds this history (`vek remote add origin URL`); then "
                                     "`vek fsck --repair` fetches the " +
                                         plural(kChanges, "missing or damaged object") + " from it");
  EXPECT_EQ(lines[2 * kChanges + 3], "  \u2192 " + beyond(kChanges));
}

}  // namespace
}  // namespace vek::e2e
