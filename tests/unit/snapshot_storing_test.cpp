// The snapshot a commit takes (files new to the manifest read a batch at a time, large insert
// texts stored as they are made) against the ordinary one: the same change, byte for byte, the
// same text blobs in the store and the same manifest, however small the batches.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <sstream>

#include "core/objects/change_texts.hpp"
#include "core/objects/state_object.hpp"
#include "core/ops/commit/commit.hpp"
#include "core/ops/snapshot/builder.hpp"
#include "core/ops/snapshot/snapshot.hpp"
#include "core/repo/repo.hpp"
#include "core/store/store.hpp"
#include "tests/unit/repo_test_util.hpp"
#include "tests/unit/work_above.hpp"

namespace vek {
namespace {

using namespace vek::testing;
namespace stdfs = std::filesystem;

// Batches of one file, so that every file is read, and its text stored, on its own.
class TinyBatches {
 public:
  TinyBatches() : saved_(snapshot::read_batch_limits()) { snapshot::read_batch_limits() = {1, 1}; }
  ~TinyBatches() { snapshot::read_batch_limits() = saved_; }

 private:
  snapshot::ReadBatchLimits saved_;
};

class StoringRepo {
 public:
  StoringRepo() {
    auto r = repo::init(wc);
    if (!r) throw std::runtime_error(r.error().to_string());
    repo_.emplace(std::move(*r));
  }
  Repo& repo() { return *repo_; }

  // Files get a time well before any manifest, so that a manifest can vouch for them.
  void put(const std::string& rel, const std::string& text, bool exec = false) {
    write(wc / rel, text);
    stdfs::permissions(wc / rel, exec ? stdfs::perms::owner_all : (stdfs::perms::owner_read | stdfs::perms::owner_write));
    timespec t[2];
    ::clock_gettime(CLOCK_REALTIME, &t[0]);
    t[0].tv_sec -= 100;
    t[1] = t[0];
    ::utimensat(AT_FDCWD, (wc / rel).c_str(), t, AT_SYMLINK_NOFOLLOW);
  }

  WorkingCopySnapshot plain() {
    auto s = snapshot::snapshot(repo(), "vek status", true);
    if (!s) throw std::runtime_error(s.error().to_string());
    return std::move(*s);
  }
  WorkingCopySnapshot storing() {
    auto s = snapshot::snapshot_storing(repo(), "vek commit");
    if (!s) throw std::runtime_error(s.error().to_string());
    return std::move(*s);
  }

  // The working copy as it is becomes a normal change, and the working copy a fresh one above it.
  void commit() {
    Change c = plain().change;
    c.kind = ChangeKind::Normal;
    c.change_id = ChangeId::random();
    c.message = "base";
    Hash h = *repo().store.put_change(c);
    const std::vector<Hash> heads = {h};
    if (!testing::work_above(repo(), heads)) throw std::runtime_error("recording failed");
  }

  // Every manifest entry but the written time, by path.
  std::map<std::string, std::string> manifest_lines() {
    auto m = repo().read_manifest();
    if (!m || !*m) throw std::runtime_error("no manifest");
    std::map<std::string, std::string> out;
    for (const auto& [path, e] : (*m)->entries()) {
      std::string line = std::string(e.digest) + " " + std::to_string(e.size) + " " +
                         std::to_string(static_cast<std::uint64_t>(e.mtime_ns)) + " " +
                         std::string(e.graph_key.value_or("-")) + " " + (e.executable ? "x" : "-") + " " +
                         (e.content_hash ? e.content_hash->to_hex() : "-");
      out.emplace(std::string(path), std::move(line));
    }
    return out;
  }

  TempDir dir;
  EnvVar home{"VEK_HOME", (dir.path() / "user").c_str()};
  stdfs::path wc = dir / "wc";
  std::optional<Repo> repo_;
};

// Lines enough that the insert goes to a text blob of its own.
std::string long_text(const std::string& tag, int lines) {
  std::string out;
  for (int i = 0; i < lines; ++i) out += tag + " line " + std::to_string(i) + " of a file long enough\n";
  return out;
}

void fresh_tree(StoringRepo& r) {
  r.put("a.c", long_text("a", 400));
  r.put("small.txt", "one\ntwo\n");
  r.put("empty.txt", "");
  r.put("d/e/deep.h", long_text("deep", 300));
  r.put("d/no-newline.txt", long_text("nl", 200) + "last");
  r.put("run.sh", long_text("echo", 150), true);
  r.put("bin.dat", std::string("\0\1\2", 3) + long_text("bin", 200));
  r.put(".vekattributes", "*.crlf eol=crlf\n");
  r.put("w.crlf", "a\r\nb\r\n" + long_text("crlf", 200));
}

struct StoringCase {
  std::string name;
  std::function<void(StoringRepo&)> base;  // committed first, when given
  std::function<void(StoringRepo&)> edit;
  bool stores_texts = true;  // some large insert is made
  // Some small text is packed when packing is asked for (a base file gone has every file read
  // first, to pair renames: their bytes are held anyway).
  bool packs = true;
};

std::vector<StoringCase> storing_cases() {
  return {
      {"a whole new tree", nullptr, fresh_tree},
      {"new files beside committed ones, one edited", fresh_tree,
       [](StoringRepo& r) {
         r.put("new/big.c", long_text("new", 500));
         r.put("new/tiny.c", "t\n");
         r.put("a.c", long_text("a", 200) + long_text("inserted", 150) + long_text("a", 400).substr(9000));
       }},
      {"a rename beside new files", fresh_tree,
       [](StoringRepo& r) {
         stdfs::remove(r.wc / "d/e/deep.h");
         r.put("moved/deep.h", long_text("deep", 300));
         r.put("other.c", long_text("other", 300));
       },
       true, false},
      {"nothing edited, no manifest", fresh_tree, [](StoringRepo&) {}, false, false},
  };
}

// The case's base committed and its edit made, with no manifest to go by.
void prepare(StoringRepo& r, const StoringCase& c) {
  if (c.base) {
    c.base(r);
    r.commit();
  }
  c.edit(r);
  r.repo().forget_manifest();
}

TEST(SnapshotStoring, SameChangeTextsAndManifestAsTheOrdinarySnapshot) {
  for (const StoringCase& c : storing_cases()) {
    SCOPED_TRACE(c.name);
    StoringRepo r;
    prepare(r, c);
    const WorkingCopySnapshot held = r.plain();  // every file read by the scan
    const auto held_manifest = r.manifest_lines();

    r.repo().forget_manifest();
    TinyBatches tiny;
    const WorkingCopySnapshot stored = r.storing();
    const auto stored_manifest = r.manifest_lines();

    EXPECT_EQ(stored.hash, held.hash);
    EXPECT_FALSE(stored.changed);  // the change it found already recorded
    EXPECT_EQ(stored.change.encode(), held.change.encode());
    EXPECT_EQ(stored.path_changes, held.path_changes);
    EXPECT_EQ(stored_manifest, held_manifest);

    // The large inserts name their stored texts and hold no lines; read back from the store,
    // the change is the ordinary snapshot's with every line.
    std::size_t by_reference = 0;
    for (const Edit& e : stored.change.edits) {
      if (!e.stored_text) continue;
      ++by_reference;
      EXPECT_EQ(e.lines.len(), 0u);
      EXPECT_TRUE(r.repo().store.contains(e.stored_text->hash));
    }
    if (c.stores_texts) {
      EXPECT_GT(by_reference, 0u);
    } else {
      EXPECT_EQ(by_reference, 0u);
      EXPECT_TRUE(stored.change.edits.empty());
    }
    auto back = r.repo().store.load_change(stored.hash);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, held.change);
  }
}

// Every file read in a batch of its own, and the small texts packed as each is done.
class PackingBatches {
 public:
  PackingBatches() : saved_(snapshot::read_batch_limits()) { snapshot::read_batch_limits() = {1, 1, 1}; }
  ~PackingBatches() { snapshot::read_batch_limits() = saved_; }

 private:
  snapshot::ReadBatchLimits saved_;
};

// A snapshot whose small texts wait packed: the same change as the ordinary one, and the same
// stored change and inserts' places once committed.
TEST(SnapshotStoring, PackedSmallTextsGiveTheSameChangeAndCommittedChange) {
  for (const StoringCase& c : storing_cases()) {
    SCOPED_TRACE(c.name);
    StoringRepo r;
    prepare(r, c);
    const WorkingCopySnapshot held = r.plain();
    const auto held_manifest = r.manifest_lines();

    r.repo().forget_manifest();
    PackingBatches packing;
    const WorkingCopySnapshot stored = r.storing();
    EXPECT_EQ(stored.hash, held.hash);
    EXPECT_TRUE(stored.change.encode() == held.change.encode());
    EXPECT_EQ(r.manifest_lines(), held_manifest);
    const auto packed = std::count_if(stored.change.edits.begin(), stored.change.edits.end(),
                                      [](const Edit& e) { return e.packed != nullptr; });
    if (c.packs) {
      EXPECT_GT(packed, 0);
    } else {
      EXPECT_EQ(packed, 0);
    }

    auto committed = [&](const Change& wc, std::vector<TextRef>& refs) {
      Change x = wc;
      x.kind = ChangeKind::Normal;
      x.message = "first";
      x.hlc = Hlc{1, 0};
      auto id = commit::store_change(r.repo(), x, &refs);
      EXPECT_TRUE(id) << id.error().to_string();
      return id.value_or(Hash{});
    };
    std::vector<TextRef> want_refs, got_refs;
    EXPECT_EQ(committed(stored.change, got_refs), committed(held.change, want_refs));
    EXPECT_EQ(got_refs, want_refs);
  }
}

}  // namespace
}  // namespace vek

namespace vek {
namespace {

// Small files whose lines the change holds inline, enough of them that it is larger than a
// write batch holds: it is then written loose a stretch at a time as it is encoded.
void many_small_files(StoringRepo& r) {
  for (int i = 0; i < 2600; ++i)
    r.put("src/d" + std::to_string(i % 13) + "/f" + std::to_string(i) + ".c", long_text("f" + std::to_string(i), 100));
  r.put("big.c", long_text("big", 500));
}

Bytes loose_file_of(Repo& repo, const Hash& id) {
  auto bytes = fs::posix().read_file(repo.store.loose_path(id));
  if (!bytes) ADD_FAILURE() << bytes.error().to_string();
  return bytes.value_or(Bytes{});
}

std::size_t temporary_files(Repo& repo) {
  std::size_t n = 0;
  for (const auto& e : stdfs::directory_iterator(repo.repo_dir / "objects" / "loose"))
    n += e.path().filename().string().starts_with("tmp-");
  return n;
}

TEST(SnapshotStoring, AChangeLargerThanABatchIsStoredAsTheOrdinarySnapshotEncodesIt) {
  StoringRepo r;
  many_small_files(r);
  const WorkingCopySnapshot stored = r.storing();
  EXPECT_TRUE(stored.changed);
  const Bytes encoded = stored.change.encode();
  ASSERT_GT(encoded.size(), kBatchMaxBytes);
  Bytes expected = hash::object_header(ObjectKind::Change, encoded.size());
  append(expected, encoded);
  EXPECT_EQ(stored.hash, hash::object_id(ObjectKind::Change, encoded));
  EXPECT_TRUE(loose_file_of(r.repo(), stored.hash) == expected);
  EXPECT_EQ(temporary_files(r.repo()), 0u);

  // The ordinary snapshot, every file read by the scan, finds that very change recorded.
  r.repo().forget_manifest();
  const WorkingCopySnapshot held = r.plain();
  EXPECT_EQ(held.hash, stored.hash);
  EXPECT_FALSE(held.changed);
  EXPECT_TRUE(held.change.encode() == encoded);
}

// The commit's change is written the same way; where its inserts' lines lie is noted as it is
// written, and must be what a reader of the stored bytes notes.
TEST(SnapshotStoring, ALargeCommittedChangeNotesWhereItsInsertsLieAsAReaderWould) {
  StoringRepo r;
  many_small_files(r);
  WorkingCopySnapshot s = r.storing();
  Change c = s.change;
  c.kind = ChangeKind::Normal;
  c.message = "first";
  std::vector<TextRef> noted;
  auto id = commit::store_change(r.repo(), c, &noted);
  ASSERT_TRUE(id) << id.error().to_string();
  const Bytes encoded = c.encode();
  ASSERT_GT(encoded.size(), kBatchMaxBytes);
  EXPECT_EQ(*id, hash::object_id(ObjectKind::Change, encoded));
  const Bytes file = loose_file_of(r.repo(), *id);
  const std::size_t header = hash::object_header(ObjectKind::Change, encoded.size()).size();
  ASSERT_EQ(file.size(), header + encoded.size());
  EXPECT_TRUE(std::equal(encoded.begin(), encoded.end(), file.begin() + static_cast<std::ptrdiff_t>(header)));
  auto read = objects::insert_text_refs(encoded, *id);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(noted, *read);
  EXPECT_GT(std::count_if(noted.begin(), noted.end(), [](const TextRef& t) { return t.kind == TextRef::Kind::Inline; }),
            2000);
  EXPECT_EQ(temporary_files(r.repo()), 0u);
}

// A commit this large lets go of its grown state and its change's ops and edits once the cache
// is written, before it rewrites the manifest: what it leaves must be what the commands after it
// would make from the files and the changes themselves.
TEST(SnapshotStoring, ALargeCommitLeavesTheManifestAndTheCacheAsARescanMakesThem) {
  StoringRepo r;
  many_small_files(r);
  // Past the records from which the cache write lets go of them once encoded.
  for (int i = 0; i < 1600; ++i) r.put("tiny/t" + std::to_string(i), "t" + std::to_string(i) + "\n");
  auto committed = commit::commit(r.repo(), "first", {}, CommitSelection::whole());
  ASSERT_TRUE(committed) << committed.error().to_string();
  auto stored = r.repo().store.load_change(committed->id);
  ASSERT_TRUE(stored) << stored.error().to_string();
  EXPECT_EQ(committed->change_id, stored->change_id);
  ASSERT_GE(stored->edits.size() + stored->tree_ops.size(), commit::kLargeChangeItems);

  // Every file is the committed text: each entry names its graph key (the fourth field).
  const auto refreshed = r.manifest_lines();
  ASSERT_EQ(refreshed.size(), 4201u);
  for (const auto& [path, line] : refreshed) {
    std::istringstream fields(line);
    std::string digest, size, time, key;
    fields >> digest >> size >> time >> key;
    EXPECT_EQ(key.size(), 64u) << path << ": " << line;
  }
  const std::string cache = testing::read(r.repo().state_index_path());
  ASSERT_FALSE(cache.empty());

  // Every file read again against the committed state, and the cache made from the changes.
  r.repo().forget_manifest();
  ASSERT_TRUE(stdfs::remove(r.repo().state_index_path()));
  const WorkingCopySnapshot again = r.plain();
  EXPECT_TRUE(again.change.edits.empty());
  EXPECT_TRUE(again.change.tree_ops.empty());
  EXPECT_EQ(r.manifest_lines(), refreshed);
  EXPECT_TRUE(testing::read(r.repo().state_index_path()) == cache);
}

}  // namespace
}  // namespace vek
