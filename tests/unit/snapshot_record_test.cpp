// The snapshot record: its file format and damage, and a commit that skips the snapshot on
// its proof storing the same change, manifest and operations as one that snapshots again.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <unordered_map>

#include "core/ops/commit/commit.hpp"
#include "core/worktree/manifest.hpp"
#include "core/repo/repo.hpp"
#include "core/ops/snapshot/snapshot.hpp"
#include "core/ops/snapshot/snapshot_record.hpp"
#include "tests/unit/repo_test_util.hpp"

namespace vek {
namespace {

using snapshot_record::Record;

// Checks that a snapshot record survives its encoding, that damage is refused, and that a commit
// resting on the record stores the same as one that snapshots again. The commit tests commit a
// base, change files and call snapshot_for, which leaves a record that prove accepts.
// RecordedCommitCases then commits in the working copy and in a copy stripped of its record, and
// compares what both stored. The last test sets the two routes of refresh_manifest, from the cache
// and from the file, against each other.
Record sample_record() {
  Record r;
  r.working_copy = hash::blake3(as_bytes(std::string_view("wc")));
  // 2^100 + 7 does not fit in 64 bits, so the round trip fails if the time is narrowed on the way.
  r.manifest_mtime_ns = (static_cast<u128>(1) << 100) + 7;
  r.manifest_size = 12345;
  r.manifest_inode = 99;
  r.manifest_written = 1'700'000'000'123'456'789ULL;
  r.settings = hash::blake3(as_bytes(std::string_view("settings")));
  r.touches_conflict = true;
  // Names that are empty or hold a space, a tab or a line break need the length that the format
  // writes before each name; a separator alone could not delimit them.
  r.conflicted_paths = {"c d.txt", "tab\there", ""};
  r.path_changes = {{"a b.txt", PathChangeKind::Modified},
                    {"line\nbreak", PathChangeKind::Added},
                    {"x/y", PathChangeKind::ModeChanged},
                    {"", PathChangeKind::Resolved}};
  return r;
}

TEST(SnapshotRecordFile, RoundTripsAndRejectsEveryDamage) {
  const Record r = sample_record();
  const std::string text = snapshot_record::encode(r);
  auto back = snapshot_record::decode(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, r);

  Record empty;
  auto empty_back = snapshot_record::decode(snapshot_record::encode(empty));
  ASSERT_TRUE(empty_back.has_value());
  EXPECT_EQ(*empty_back, empty);

  std::vector<std::pair<std::string, std::string>> damaged = {
      {"empty", ""},
      {"truncated", text.substr(0, text.size() - 1)},
      {"cut in the middle", text.substr(0, text.size() / 2)},
      {"trailing byte", text + "x"},
      {"header only", "vek snapshot record 2\n"},
      {"the format before conflicts were recorded", "vek snapshot record 1" + text.substr(text.find('\n'))},
  };
  // Flipping the lowest bit always yields a different byte. Every seventh byte is tried, from the
  // header to the sum line.
  for (std::size_t i = 0; i < text.size(); i += 7) {
    std::string flipped = text;
    flipped[i] = static_cast<char>(flipped[i] ^ 0x01);
    damaged.emplace_back("flipped byte " + std::to_string(i), flipped);
  }
  // Well formed but with a body the checksum does not cover.
  {
    // 69 is the length of the closing line: "sum " (4), 64 hex digits and a line feed. The sample
    // has four path changes, so the body holds "paths 4"; the count is altered at equal length and
    // the old sum line put back, which no longer matches.
    std::string body = text.substr(0, text.size() - 69);
    std::string forged = body;
    forged.replace(forged.find("paths 4"), 7, "paths 9");
    damaged.emplace_back("count beyond the lines", forged + text.substr(body.size()));
  }
  for (const auto& [name, bad] : damaged) EXPECT_FALSE(snapshot_record::decode(bad).has_value()) << name;

  // A correct checksum over a body with an unknown kind or a count past the lines is refused.
  auto with_sum = [](std::string body) {
    return body + "sum " + hash::blake3(as_bytes(body)).to_hex() + "\n";
  };
  // A valid front part to which each case adds its own path section. A path line reads kind,
  // length, name: "1 3 abc" passes, kind 7 is unknown, a count of 2 has one line behind it, length
  // 9 runs past the 4 bytes left, and the 20-digit count exceeds 64 bits.
  std::string base = text.substr(0, text.find("paths "));
  EXPECT_TRUE(snapshot_record::decode(with_sum(base + "paths 1\n1 3 abc\n")).has_value());
  EXPECT_FALSE(snapshot_record::decode(with_sum(base + "paths 1\n7 3 abc\n")).has_value());
  EXPECT_FALSE(snapshot_record::decode(with_sum(base + "paths 2\n1 3 abc\n")).has_value());
  EXPECT_FALSE(snapshot_record::decode(with_sum(base + "paths 1\n1 9 abc\n")).has_value());
  EXPECT_FALSE(snapshot_record::decode(with_sum(base + "paths 99999999999999999999\n")).has_value());
  // The same for the conflicted paths before them.
  std::string head = text.substr(0, text.find("conflicted "));
  EXPECT_TRUE(snapshot_record::decode(with_sum(head + "conflicted 1\n3 abc\npaths 0\n")).has_value());
  EXPECT_FALSE(snapshot_record::decode(with_sum(head + "conflicted 2\n3 abc\npaths 0\n")).has_value());
  // Length 4 would take in the line feed after abc, leaving no line end behind the name.
  EXPECT_FALSE(snapshot_record::decode(with_sum(head + "conflicted 1\n4 abc\npaths 0\n")).has_value());
  // Both sections are required even when they list nothing: here paths is absent, in the next case
  // conflicted.
  EXPECT_FALSE(snapshot_record::decode(with_sum(head + "conflicted 1\n3 abc\n")).has_value());
  EXPECT_FALSE(snapshot_record::decode(with_sum(head + "paths 0\n")).has_value());
}

// A repository with a committed base, then the working copy changed by a case and recorded by
// one snapshot; a copy of it commits through the full snapshot, the original on the record.
class RecordedCommit : public ::testing::Test {
 protected:
  // Must stay declared before home, whose initializer reads dir.path(), because members are built
  // in this order. VEK_HOME then points into the temporary directory.
  testing::TempDir dir;
  testing::EnvVar home{"VEK_HOME", (dir.path() / "user").c_str()};

  std::filesystem::path wc() { return dir / "wc"; }
  std::filesystem::path twin() { return dir / "twin"; }

  static Repo open(const std::filesystem::path& p) {
    auto r = Repo::open(p, fs::posix());
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    return std::move(*r);
  }
  static std::string record_file(const Repo& repo) {
    return (Repo::workspace_dir(repo.repo_dir, repo.workspace_id) / "snapshot-record").string();
  }
  // Walks back from the current operation along first parents, newest command first. Returns fewer
  // than n when the history ends or an operation cannot be read.
  static std::vector<std::string> op_commands(Repo& repo, std::size_t n) {
    std::vector<std::string> out;
    auto cur = repo.current_op();
    EXPECT_TRUE(cur.has_value());
    Hash at = cur->first;
    for (std::size_t i = 0; i < n; ++i) {
      auto op = repo.read_op(at);
      if (!op) break;
      out.push_back(op->command);
      if (op->parents.empty()) break;
      at = op->parents.front();
    }
    return out;
  }
  // Without the written time, and with the graph keys masked: a key covers the committed
  // change's hash, whose clock differs between the two commits.
  static std::string manifest_lines(Repo& repo) {
    std::string text = Manifest::lines_without_written(testing::read(repo.manifest_path()));
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t end = text.find('\n', at);
      std::string line = text.substr(at, end - at);
      std::vector<std::string> fields;
      // Splits at tabs and also yields the last field, which has no tab after it: an empty line
      // gives one empty field, a trailing tab an empty last field.
      for (std::size_t p = 0, q; (q = line.find('\t', p)) != std::string::npos || p <= line.size(); p = q + 1) {
        fields.push_back(line.substr(p, q == std::string::npos ? std::string::npos : q - p));
        if (q == std::string::npos) break;
      }
      // Entry lines have seven fields with the graph key as the fifth. A "-" stays, so a key
      // present on one side only still shows as a difference; lines with another field count pass
      // unchanged.
      if (fields.size() == 7 && fields[4] != "-") fields[4] = "key";
      for (std::size_t i = 0; i < fields.size(); ++i) out += (i ? "\t" : "") + fields[i];
      out += "\n";
      at = end + 1;
    }
    return out;
  }
};

struct CommitCase {
  std::string name;
  std::function<void(const std::filesystem::path&)> change;
  CommitSelection selection = CommitSelection::whole();
};

void write_at(const std::filesystem::path& root, const std::string& rel, const std::string& text) {
  testing::write(root / rel, text);
}

class RecordedCommitCases : public RecordedCommit {
 protected:
  void check(const std::vector<CommitCase>& cases) {
    auto w = write_at;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // Both trees are rebuilt for each case, so no record, manifest or history carries over.
      std::filesystem::remove_all(wc());
      std::filesystem::remove_all(twin());
      {
        auto r = repo::init(wc());
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
      }
      w(wc(), "a.txt", "one\ntwo\nthree\n");
      w(wc(), "b.txt", "b\n");
      w(wc(), "d/c.txt", "c\n");
      {
        Repo repo = open(wc());
        auto base = commit::commit(repo, "base", {}, CommitSelection::whole());
        ASSERT_TRUE(base.has_value()) << base.error().to_string();
      }
      c.change(wc());
      {
        // The snapshot leaves the record. The inner scope ends this Repo before the tree is
        // copied, and the commits open their own from disk.
        Repo repo = open(wc());
        auto s = snapshot::snapshot_for(repo, "vek status");
        ASSERT_TRUE(s.has_value()) << s.error().to_string();
      }
      // Copied after the snapshot, so both sides start with the same files and history; -a also
      // keeps modes and timestamps.
      ASSERT_EQ(std::system(("cp -a '" + wc().string() + "' '" + twin().string() + "'").c_str()), 0);

      Repo fast = open(wc());
      Repo full = open(twin());
      // Without its record the twin has to take the full snapshot. The two prove checks confirm
      // that the routes differ; otherwise the comparison could pass with both commits on the same
      // one.
      std::filesystem::remove(record_file(full));
      ASSERT_TRUE(snapshot_record::prove(fast).has_value());
      ASSERT_FALSE(snapshot_record::prove(full).has_value());

      auto fast_id = commit::commit(fast, "the message\n", {}, c.selection);
      auto full_id = commit::commit(full, "the message\n", {}, c.selection);
      ASSERT_TRUE(fast_id.has_value()) << fast_id.error().to_string();
      ASSERT_TRUE(full_id.has_value()) << full_id.error().to_string();
      auto a = fast.store.load_change(fast_id->id);
      auto b = full.store.load_change(full_id->id);
      ASSERT_TRUE(a && b);
      // Only the clock (and a partial commit's fresh id) may differ.
      b->hlc = a->hlc;
      // On a whole commit the change ids are left alone and have to agree by themselves.
      if (c.selection.kind != CommitSelection::Kind::Whole) b->change_id = a->change_id;
      EXPECT_EQ(a->encode(), b->encode());
      EXPECT_EQ(op_commands(fast, 3), op_commands(full, 3));
      // A partial commit keeps the manifest its snapshot wrote, a whole one refreshes it.
      EXPECT_EQ(manifest_lines(fast), manifest_lines(full));
      EXPECT_TRUE(std::filesystem::exists(fast.manifest_path()));
    }
  }
};

TEST_F(RecordedCommitCases, ContentChangesStoreWhatTheFullSnapshotStores) {
  auto w = write_at;
  check({
      {"edit", [&](auto& r) { w(r, "a.txt", "one\nTWO\nthree\n"); }},
      {"delete lines", [&](auto& r) { w(r, "a.txt", "three\n"); }},
      {"mode", [&](auto& r) { ::chmod((r / "b.txt").c_str(), 0755); }},
      {"paths",
       [&](auto& r) {
         w(r, "a.txt", "one\n");
         // Changed but not selected, which makes this a partial commit.
         w(r, "b.txt", "b2\n");
       },
       CommitSelection::of_paths({"a.txt"})},
  });
}

TEST_F(RecordedCommitCases, TreeChangesStoreWhatTheFullSnapshotStores) {
  auto w = write_at;
  check({
      {"add", [&](auto& r) { w(r, "new/n.txt", "n\n"); }},
      {"remove", [&](auto& r) { std::filesystem::remove(r / "b.txt"); }},
      {"rename", [&](auto& r) { std::filesystem::rename(r / "d/c.txt", r / "d/moved.txt"); }},
      {"rename and edit",
       [&](auto& r) {
         std::filesystem::rename(r / "d/c.txt", r / "e.txt");
         w(r, "e.txt", "c\nmore\n");
       }},
      {"mixed",
       [&](auto& r) {
         w(r, "a.txt", "zero\none\nthree\n");
         // c.txt is the only file in d, so the directory is left empty on disk.
         std::filesystem::remove(r / "d/c.txt");
         w(r, "z.txt", "z\n");
         ::chmod((r / "b.txt").c_str(), 0755);
       }},
  });
}

// On an unchanged working copy a blank message still gets kNothingToCommit, so that check comes
// before the one on the message. Once a.txt differs, a message of white space alone gets
// kMessageRequired, a selection matching no path gets kNothingSelected, and a dependency outside
// the base state is refused.
TEST_F(RecordedCommit, RefusalsComeInTheirOrder) {
  {
    auto r = repo::init(wc());
    ASSERT_TRUE(r.has_value());
  }
  testing::write(wc() / "a.txt", "a\n");
  {
    Repo repo = open(wc());
    ASSERT_TRUE(commit::commit(repo, "base", {}, CommitSelection::whole()).has_value());
    // A clean working copy recorded by a snapshot: nothing to commit, before the message.
    ASSERT_TRUE(snapshot::snapshot_for(repo, "vek status").has_value());
    auto r = commit::commit(repo, "  ", {}, CommitSelection::whole());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), commit::kNothingToCommit);
  }
  testing::write(wc() / "a.txt", "b\n");
  Repo repo = open(wc());
  ASSERT_TRUE(snapshot::snapshot_for(repo, "vek status").has_value());
  // Confirms that a valid record is in place before the refusals that follow.
  ASSERT_TRUE(snapshot_record::prove(repo).has_value());
  auto blank = commit::commit(repo, " \n", {}, CommitSelection::whole());
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().to_string(), commit::kMessageRequired);
  auto none = commit::commit(repo, "x", {}, CommitSelection::of_paths({"nothing-here"}));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().to_string(), commit::kNothingSelected);
  auto dep = commit::commit(repo, "x", std::vector<Hash>{hash::blake3(as_bytes(std::string_view("elsewhere")))},
                            CommitSelection::whole());
  ASSERT_FALSE(dep.has_value());
  EXPECT_NE(dep.error().to_string().find("not in the working copy's base state"), std::string::npos);
}

// The refresh after a commit reuses the manifest the command read; it must write what the
// line-by-line rewrite of the file writes.
TEST_F(RecordedCommit, RefreshFromTheReadManifestWritesWhatTheFileRewriteWrites) {
  {
    auto r = repo::init(wc());
    ASSERT_TRUE(r.has_value());
  }
  Repo repo = open(wc());
  const std::string key(64, 'a');
  const std::string other(64, 'b');
  auto entry = [](const std::string& path, const std::string& graph_key) {
    return "3\t5\t" + std::string(64, 'd') + "\t-\t" + graph_key + "\t-\t" + path + "\n";
  };
  const std::string head = "# conflicted=1\n# uncommitted=1\n# written=77\n";
  // Includes texts that parsing could smooth over, such as carriage returns, a missing last line
  // feed, a malformed line or a repeated path. No particular output is demanded, just the same
  // from both routes.
  const std::vector<std::pair<std::string, std::string>> texts = {
      {"plain", head + entry("a.txt", "-") + entry("b.txt", key) + entry("c/d.txt", "-")},
      {"no entries", head},
      {"duplicate path", head + entry("a.txt", "-") + entry("a.txt", key)},
      {"carriage returns", "# conflicted=1\r\n# uncommitted=1\r\n# written=77\r\n" + entry("a.txt", "-")},
      {"no last line feed", head + entry("a.txt", "-").substr(0, entry("a.txt", "-").size() - 1)},
      {"malformed line", head + "just words\n" + entry("a.txt", "-")},
      {"header elsewhere", "# written=77\n# uncommitted=1\n# conflicted=0\n" + entry("a.txt", "-")},
      {"second header", head + "# uncommitted=1\n" + entry("a.txt", "-")},
  };
  std::vector<std::pair<std::string, std::string>> texts_more = texts;
  std::string many = head;
  // Covers the paths m/100 to m/149. Odd entries start with a key and even ones with "-", so the
  // new keys meet both kinds.
  std::unordered_map<std::string, std::string> many_keys;
  for (int i = 0; i < 50; ++i) {
    const std::string path = "m/" + std::to_string(100 + i);
    many += entry(path, i % 2 ? key : "-");
    many_keys.emplace(path, other);
  }
  texts_more.emplace_back("many", many);
  // The sets run from no key at all to one for each of the 50 paths, and one names a path without
  // an entry. Nine texts, four sets and two flags make 72 comparisons.
  const std::vector<std::unordered_map<std::string, std::string>> key_sets = {
      {}, {{"a.txt", other}}, {{"a.txt", other}, {"c/d.txt", key}, {"missing", key}}, many_keys};
  for (const auto& [name, text] : texts_more) {
    for (std::size_t k = 0; k < key_sets.size(); ++k) {
      for (bool conflicted : {false, true}) {
        SCOPED_TRACE(name + " keys " + std::to_string(k) + (conflicted ? " conflicted" : ""));
        std::filesystem::create_directories(repo.manifest_path().parent_path());
        testing::write(repo.manifest_path(), text);
        // Reading fills manifest_cache, which the first refresh then works from.
        ASSERT_TRUE(repo.read_manifest().has_value());
        ASSERT_TRUE(repo.manifest_cache.has_value());
        ASSERT_TRUE(snapshot::refresh_manifest(repo, conflicted, key_sets[k]).has_value());
        const std::string from_cache = testing::read(repo.manifest_path());

        // The first refresh may have rewritten the file, so the same text is put back, and the
        // cache is dropped to make the second refresh start from the file.
        std::filesystem::remove(repo.manifest_path());
        testing::write(repo.manifest_path(), text);
        repo.manifest_cache.reset();
        ASSERT_TRUE(snapshot::refresh_manifest(repo, conflicted, key_sets[k]).has_value());
        EXPECT_EQ(from_cache, testing::read(repo.manifest_path()));
      }
    }
  }
}

}  // namespace
}  // namespace vek
