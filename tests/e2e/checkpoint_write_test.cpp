// Checkpoints written from an earlier checkpoint and the changes after it, from a state loaded
// for history only, or with the graphs kept for the working copy's base, hold byte for byte the
// payload a full rebuild from every change gives: commit's checkpoint every few changes and
// `vek checkpoint`, over a history with edits, large files, deletions, renames and a conflict.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/flat/index.hpp"
#include "core/objects/checkpoint.hpp"
#include "core/repo/load.hpp"
#include "core/repo/repo.hpp"
#include "core/repo/state_cache.hpp"
#include "core/hash/hash.hpp"
#include "core/state/state.hpp"
#include "tests/e2e/repo_fixture.hpp"

namespace vek::e2e {
namespace {

namespace stdfs = std::filesystem;

class CheckpointWrite : public E2eRepoTest {
 protected:

  // A text of `n` numbered lines: large enough for its graph to be a graph blob of its own.
  static std::string lines(int n, const std::string& tag) {
    std::string out;
    for (int i = 0; i < n; ++i) out += tag + " line " + std::to_string(i) + "\n";
    return out;
  }

  // The bookmark's checkpoint as stored must equal the payload rebuilt from its heads'
  // changes alone, and every graph blob it names must be stored.
  void expect_rebuilt_payload(const std::string& bookmark, std::uint64_t at_least) {
    auto repo = Repo::open(wc, fs::posix());
    ASSERT_TRUE(repo) << repo.error().to_string();
    auto cp = repo->read_checkpoint(bookmark);
    ASSERT_TRUE(cp) << cp.error().to_string();
    ASSERT_TRUE(*cp) << "no checkpoint of " << bookmark;
    const Checkpoint& written = (*cp)->second;
    EXPECT_GE(written.count, at_least);
    auto stored = repo->read_object(written.payload);
    ASSERT_TRUE(stored) << stored.error().to_string();

    auto full = repo::load_state(*repo, written.heads, {.history_only = false, .checkpoint = false});
    ASSERT_TRUE(full) << full.error().to_string();
    EXPECT_EQ(written.count, full->changes.size());
    const Bytes rebuilt = full->encode_checkpoint_v2(full->graph_blobs());
    EXPECT_EQ(*stored, rebuilt) << "payload of " << written.count << " changes differs from the rebuild";
    // Named as storing the rebuilt payload one chunk after another names it.
    auto one_by_one = repo->store_blob(rebuilt);
    ASSERT_TRUE(one_by_one) << one_by_one.error().to_string();
    EXPECT_EQ(*one_by_one, written.payload);

    auto blobs = state::checkpoint_graph_blobs(*stored);
    ASSERT_TRUE(blobs);
    for (const Hash& b : *blobs) EXPECT_TRUE(repo->store.contains(b)) << b.to_hex();
  }

  // A repository of its own for the next case, beside the first.
  void fresh_repo(const std::string& name) {
    wc = dir.path() + "/" + name;
    stdfs::create_directories(wc);
    run_ok({"init"});
  }

  void set_interval(const std::string& n) {
    auto repo = Repo::open(wc, fs::posix());
    ASSERT_TRUE(repo) << repo.error().to_string();
    ASSERT_TRUE(repo->set_config("core.checkpoint-interval", n));
    ASSERT_TRUE(repo->save_config());
  }

  std::uint64_t checkpoint_count(const std::string& bookmark) {
    auto repo = Repo::open(wc, fs::posix());
    if (!repo) return 0;
    auto cp = repo->read_checkpoint(bookmark);
    return cp && *cp ? (*cp)->second.count : 0;
  }
};

// A first commit that writes a checkpoint builds its graphs from the records of the state it
// grew, which name where the stored change and text blobs hold the lines rather than the
// lines read from the working copy.
TEST_F(CheckpointWrite, AFirstCommitsCheckpointEqualsTheFullRebuild) {
  set_interval("1");
  put("a.txt", "first\nline\n");
  put("big.txt", lines(400, "big"));
  put("d/c.txt", lines(30, "c"));
  for (int i = 0; i < 40; ++i) put("many/f" + std::to_string(i) + ".txt", i % 4 == 0 ? lines(300, "m") : "small\n");
  run_ok({"commit", "-m", "first"});
  expect_rebuilt_payload("main", 1);
  auto cat = vek({"cat", "d/c.txt"});
  ASSERT_EQ(cat.code, 0) << cat.err;
  EXPECT_EQ(cat.out, lines(30, "c"));
}

TEST_F(CheckpointWrite, PayloadsFromEarlierCheckpointsEqualTheFullRebuild) {
  set_interval("2");
  struct Step {
    std::string name;
    std::function<void()> edit;
  };
  const std::vector<Step> steps{
      {"add files", [&] {
         put("a.txt", "first\nline\nlast\n");
         put("big.txt", lines(400, "big"));
         put("d/c.txt", lines(300, "c"));
         put("gone.txt", "to be removed\n");
       }},
      {"edit the large file", [&] { put("big.txt", lines(10, "top") + lines(400, "big")); }},
      {"edit a small file", [&] { put("a.txt", "first\nline\nmiddle\nlast\n"); }},
      {"delete a file", [&] { stdfs::remove(stdfs::path(wc) / "gone.txt"); }},
      {"rename a large file", [&] { stdfs::rename(stdfs::path(wc) / "d/c.txt", stdfs::path(wc) / "d/moved.txt"); }},
      {"add a file beside untouched ones", [&] { put("new.txt", "new\n"); }},
      // More files than the writer builds at once, large and small graphs mixed across its
      // batches.
      {"add many files", [&] {
         for (int i = 0; i < 150; ++i)
           put("many/f" + std::to_string(i) + ".txt", i % 3 == 0 ? lines(120, "m" + std::to_string(i)) : "small\n");
       }},
      {"edit some of them", [&] {
         for (int i = 0; i < 150; i += 7) put("many/f" + std::to_string(i) + ".txt", "edited\n" + lines(130, "e"));
       }},
  };
  std::uint64_t last = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    s.edit();
    run_ok({"commit", "-m", s.name});
    const std::uint64_t now = checkpoint_count("main");
    // Each checkpoint after the first is written from the one before it.
    if (now != last) expect_rebuilt_payload("main", now);
    last = now;
  }
  EXPECT_GE(last, 7u);

  // Two bookmarks editing one line: the merge holds a conflict, and its resolution is
  // committed on top.
  run_ok({"bookmark", "create", "feature"});
  put("a.txt", "first\nmain says\nlast\n");
  run_ok({"commit", "-m", "main edit"});
  run_ok({"bookmark", "switch", "feature"});
  put("a.txt", "first\nfeature says\nlast\n");
  put("big.txt", lines(400, "big") + lines(5, "bottom"));
  run_ok({"commit", "-m", "feature edit"});
  run_ok({"bookmark", "switch", "main"});
  run_ok({"merge", "feature"});
  put("extra.txt", "beside the conflict\n");
  run_ok({"commit", "-m", "beside the conflict"});
  put("extra.txt", "beside the conflict, again\n");
  run_ok({"commit", "-m", "again"});
  expect_rebuilt_payload("main", last + 2);
  put("a.txt", "first\nboth say\nlast\n");
  run_ok({"commit", "-m", "resolve"});
  put("extra.txt", "after the resolution\n");
  run_ok({"commit", "-m", "after"});
  expect_rebuilt_payload("main", last + 4);

  // `vek checkpoint` builds from the changes alone, a batch of graphs at a time.
  run_ok({"checkpoint"});
  expect_rebuilt_payload("main", last + 4);
}

// The commit that crosses the interval starts from the checkpoint before it, and the graph of
// a file it did not touch is not built. When the cached state starts there (the commit that
// wrote that checkpoint left it so), it is written from that state, reading neither the
// checkpoint nor any change; when the cache starts below it (`vek checkpoint` moved the
// pointer on), from the checkpoint read again and the changes after it, none below.
TEST_F(CheckpointWrite, CommitStartsFromTheCheckpointBeforeIt) {
  struct Case {
    std::string name;
    bool checkpoint_command;  // a `vek checkpoint` after the first commit's checkpoint
    bool reads_checkpoint;
  };
  int n = 0;
  for (const Case& c : {Case{"the cache starts at the checkpoint", false, false},
                        Case{"the cache starts below the checkpoint", true, true}}) {
    SCOPED_TRACE(c.name);
    fresh_repo("case" + std::to_string(n++));
    set_interval("2");
    put("a.txt", "one\n");
    put("big.txt", lines(400, "big"));
    run_ok({"commit", "-m", "one"});
    put("a.txt", "two\n");
    run_ok({"commit", "-m", "two"});
    ASSERT_GT(checkpoint_count("main"), 0u);
    if (c.checkpoint_command) {
      put("d.txt", lines(40, "d"));
      run_ok({"commit", "-m", "three"});
      run_ok({"checkpoint"});
    }
    const std::uint64_t first = checkpoint_count("main");
    bool crossed = false;
    for (int i = 0; !crossed && i < 4; ++i) {
      put("a.txt", "edit " + std::to_string(i) + "\n");
      auto r = timed({"commit", "-m", "edit"});
      ASSERT_EQ(r.code, 0) << r.err;
      crossed = checkpoint_count("main") != first;
      if (!crossed) continue;
      EXPECT_EQ(r.err.find("timing load: read checkpoint") != std::string::npos, c.reads_checkpoint) << r.err;
      EXPECT_EQ(r.err.find("timing load: read and add changes"), std::string::npos) << r.err;
    }
    EXPECT_TRUE(crossed);
    expect_rebuilt_payload("main", first + 1);
  }
}

// The cached state file a checkpoint's commit leaves (made from the entries it wrote, without
// reading the payload back) holds what loading that payload for history gives, each record
// with the graph key it had: whether the files' graphs were unchanged, built, blobs or inline.
TEST_F(CheckpointWrite, CacheAfterTheCheckpointIsThePayloadsState) {
  set_interval("3");
  struct Step {
    std::string name;
    std::function<void()> edit;
  };
  const std::vector<Step> steps{
      {"add files", [&] {
         put("a.txt", "first\nlast\n");
         put("big.txt", lines(400, "big"));
         put("d/c.txt", lines(300, "c"));
       }},
      {"edit the large file", [&] { put("big.txt", lines(10, "top") + lines(400, "big")); }},
      {"edit a small file", [&] { put("a.txt", "first\nmiddle\nlast\n"); }},
      {"rename and add", [&] {
         stdfs::rename(stdfs::path(wc) / "d/c.txt", stdfs::path(wc) / "d/moved.txt");
         put("new.txt", "new\n");
       }},
      {"edit both kinds", [&] {
         put("big.txt", lines(12, "top") + lines(400, "big"));
         put("new.txt", "new\nagain\n");
       }},
      {"delete one", [&] { stdfs::remove(stdfs::path(wc) / "a.txt"); }},
      {"edit once more", [&] { put("d/moved.txt", lines(310, "c")); }},
  };
  int checked = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    const std::uint64_t before = checkpoint_count("main");
    s.edit();
    run_ok({"commit", "-m", s.name});
    if (checkpoint_count("main") == before) continue;
    ++checked;
    auto repo = Repo::open(wc, fs::posix());
    ASSERT_TRUE(repo) << repo.error().to_string();
    auto file = repo::checked_cache_file(*repo);
    ASSERT_TRUE(file);
    auto cached = flat::read_index(file->body, file->owner);
    ASSERT_TRUE(cached) << cached.error().to_string();
    auto cp = repo->read_checkpoint("main");
    ASSERT_TRUE(cp && *cp);
    ASSERT_EQ(file->heads, hash::sorted_unique((*cp)->second.heads));
    auto payload = repo->read_object((*cp)->second.payload);
    ASSERT_TRUE(payload) << payload.error().to_string();
    auto loaded = State::load_checkpoint_for_history(*payload);
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    ASSERT_TRUE(loaded->deferred && cached->deferred);
    ASSERT_EQ(loaded->deferred->size(), cached->deferred->size());
    for (const auto& [node, record] : *loaded->deferred) {
      auto key = cached->deferred->stored_key(node);
      ASSERT_TRUE(key) << node.to_hex();
      record->key.set(*key);
    }
    EXPECT_EQ(flat::write_index(*cached), flat::write_index(*loaded));
  }
  EXPECT_GE(checked, 2);
}

// The changes below a checkpoint's heads read ahead, side by side, from a state said to hold
// them give the state the walk reading them one by one gives: whether that state holds exactly
// those changes, more, only some, or none.
TEST_F(CheckpointWrite, ChangesReadAheadGiveTheStateTheWalkGives) {
  set_interval("0");
  auto heads_now = [&] {
    auto repo = Repo::open(wc, fs::posix());
    EXPECT_TRUE(repo);
    auto heads = repo->current_bookmark_state();
    EXPECT_TRUE(heads);
    return heads ? *heads : std::vector<Hash>{};
  };
  put("a.txt", "one\n");
  put("big.txt", lines(400, "big"));
  run_ok({"commit", "-m", "one"});
  run_ok({"checkpoint"});
  put("a.txt", "two\n");
  put("d/c.txt", lines(50, "c"));
  run_ok({"commit", "-m", "two"});
  const std::vector<Hash> some = heads_now();
  put("big.txt", lines(5, "top") + lines(400, "big"));
  stdfs::remove(stdfs::path(wc) / "a.txt");
  run_ok({"commit", "-m", "three"});
  put("d/c.txt", lines(60, "c"));
  run_ok({"commit", "-m", "four"});
  const std::vector<Hash> heads = heads_now();
  put("e.txt", "beyond\n");
  run_ok({"commit", "-m", "five"});
  const std::vector<Hash> more = heads_now();

  auto repo = Repo::open(wc, fs::posix());
  ASSERT_TRUE(repo) << repo.error().to_string();
  auto walked = repo::checkpoint_state(*repo, heads, /*history_only=*/true);
  ASSERT_TRUE(walked) << walked.error().to_string();
  ASSERT_TRUE(*walked);
  const auto expected = flat::write_index(**walked);
  ASSERT_TRUE(expected);
  struct Case {
    const char* name;
    std::vector<Hash> likely;
  };
  for (const Case& c : {Case{"the same changes", heads}, Case{"more changes", more}, Case{"some of them", some}}) {
    SCOPED_TRACE(c.name);
    auto likely = repo::load_state(*repo, c.likely, {.history_only = true, .checkpoint = false});
    ASSERT_TRUE(likely) << likely.error().to_string();
    auto ahead = repo::checkpoint_state(*repo, heads, /*history_only=*/true, &*likely);
    ASSERT_TRUE(ahead) << ahead.error().to_string();
    ASSERT_TRUE(*ahead);
    EXPECT_EQ((*ahead)->changes.size(), (*walked)->changes.size());
    EXPECT_EQ(flat::write_index(**ahead), expected);
  }
  // One that lacks the checkpoint's own changes is passed over.
  const State none = State::new_history_only();
  auto unhelped = repo::checkpoint_state(*repo, heads, /*history_only=*/true, &none);
  ASSERT_TRUE(unhelped) << unhelped.error().to_string();
  ASSERT_TRUE(*unhelped);
  EXPECT_EQ(flat::write_index(**unhelped), expected);
}

// A broken pointer of the bookmark, text that is no id or the id of a change, is passed over
// with a warning by every command, and the next commit at the interval writes a good one.
TEST_F(CheckpointWrite, BrokenPointerNeitherBlocksCommitsNorLoads) {
  set_interval("2");
  put("a.txt", "one\n");
  run_ok({"commit", "-m", "one"});
  put("a.txt", "two\n");
  run_ok({"commit", "-m", "two"});
  ASSERT_GT(checkpoint_count("main"), 0u);
  std::string change_hex;
  {
    auto repo = Repo::open(wc, fs::posix());
    ASSERT_TRUE(repo) << repo.error().to_string();
    auto heads = repo->current_bookmark_state();
    ASSERT_TRUE(heads && !heads->empty());
    change_hex = heads->front().to_hex();
  }
  int n = 0;
  for (const std::string& text : {std::string("zz\n"), change_hex + "\n"}) {
    SCOPED_TRACE(text);
    put(".vek/checkpoints/main", text);
    // Without the cached state the load tries the checkpoints.
    for (const auto& e : stdfs::directory_iterator(stdfs::path(wc) / ".vek" / "index"))
      if (e.path().filename().string().starts_with("state-")) stdfs::remove(e.path());
    auto log = vek({"cat", "a.txt"});
    EXPECT_EQ(log.code, 0) << log.err;
    EXPECT_NE(log.err.find("warning: ignoring corrupt checkpoint pointer"), std::string::npos) << log.err;
    for (int i = 0; i < 2; ++i) {
      put("a.txt", "edit " + std::to_string(n++) + "\n");
      auto c = vek({"commit", "-m", "edit"});
      ASSERT_EQ(c.code, 0) << c.err;
    }
    EXPECT_GT(checkpoint_count("main"), 0u);
    expect_rebuilt_payload("main", 3);
  }
}

// The commit that crosses the interval names the graphs kept for the working copy's base
// (whole, or holding a prefix of a file's edits) instead of building them from the checkpoint
// before it: the payload must still be the full rebuild's, byte for byte, whether the commit
// takes every path or one named path beside a file left edited.
TEST_F(CheckpointWrite, CheckpointFromKeptGraphsEqualsTheFullRebuild) {
  set_interval("12");
  put("a.txt", "a\n");
  put("big.txt", lines(400, "big"));
  put("big2.txt", lines(300, "second"));
  put("small.txt", "small\n");
  run_ok({"commit", "-m", "base"});
  // Long edit histories since the base the working copy's state was first read from: their
  // graphs are kept from eight edits on.
  for (int i = 0; i < 9; ++i) {
    put("big.txt", lines(i + 1, "top") + lines(400, "big"));
    put("big2.txt", lines(300, "second") + lines(i + 1, "tail"));
    run_ok({"commit", "-m", "edit " + std::to_string(i)});
  }
  ASSERT_EQ(checkpoint_count("main"), 0u);
  ASSERT_TRUE(stdfs::exists(stdfs::path(wc) / ".vek" / "index" / "graphs")) << "no graph was kept";

  struct Crossing {
    std::string name;
    std::function<void(int)> edit;
    std::vector<std::string> commit;
  };
  const std::vector<Crossing> crossings{
      {"one named path, a kept file left edited", [&](int i) {
         put("a.txt", "a " + std::to_string(i) + "\n");
         put("big2.txt", lines(300, "second") + lines(20 + i, "tail"));
       }, {"commit", "-m", "one path", "a.txt"}},
      {"every path, kept files edited again", [&](int i) {
         put("big.txt", lines(30 + i, "top") + lines(400, "big"));
         put("small.txt", "small " + std::to_string(i) + "\n");
       }, {"commit", "-m", "all"}},
  };
  for (const Crossing& c : crossings) {
    SCOPED_TRACE(c.name);
    const std::uint64_t before = checkpoint_count("main");
    for (int i = 0; checkpoint_count("main") == before && i < 14; ++i) {
      c.edit(i);
      run_ok(c.commit);
    }
    ASSERT_GT(checkpoint_count("main"), before);
    expect_rebuilt_payload("main", before + 1);
    // Every kept graph grew from the base the checkpoint replaces, and goes with it (let go of
    // aside while the commit records itself): none is left to be offered against the new one.
    const stdfs::path kept = stdfs::path(wc) / ".vek" / "index" / "graphs";
    EXPECT_TRUE(!stdfs::exists(kept) || stdfs::is_empty(kept));
  }
}

// Graph blobs past the write batch's 8 MiB go into a pack, their chunks hashed and compressed
// on the pool: commit's checkpoint and `vek checkpoint` must still store every chunk and blob
// the payload names, the payload byte for byte the full rebuild's, and fsck must find the
// checkpoint agreeing with its changes.
TEST_F(CheckpointWrite, GraphBlobsPastTheBatchLimitAreStoredWhole) {
  set_interval("2");
  // About 2.5 MB of graph each: together they pass 8 MiB across batches of graphs. A batch of
  // graphs ends at about 1 MiB, so the one of about 9 MB passes it inside one batch alone.
  for (int f = 0; f < 4; ++f) put("large" + std::to_string(f) + ".txt", lines(20000, "file " + std::to_string(f)));
  put("huge.txt", lines(70000, "huge"));
  put("a.txt", "a\n");
  run_ok({"commit", "-m", "large files"});
  for (int f = 0; f < 4; ++f)
    put("large" + std::to_string(f) + ".txt", lines(3, "top") + lines(20000, "file " + std::to_string(f)));
  put("huge.txt", lines(70000, "huge") + lines(2, "bottom"));
  run_ok({"commit", "-m", "edit them all"});
  ASSERT_GE(checkpoint_count("main"), 2u);
  expect_rebuilt_payload("main", 2);

  run_ok({"checkpoint"});
  expect_rebuilt_payload("main", 2);
  auto fsck = vek({"fsck"});
  EXPECT_EQ(fsck.code, 0) << fsck.out << fsck.err;
}

// A batch of graphs ends at about 1 MiB of them, not only at 64: many long files changed
// since the checkpoint before are built a few at a time, whether from that checkpoint's graph
// blobs (commit) or from the changes alone (`vek checkpoint`), unchanged and small files named
// between them, and the payload stays byte for byte the full rebuild's.
TEST_F(CheckpointWrite, BatchesOfLongFilesEndAtTheirBytes) {
  set_interval("3");
  const int kLong = 20;
  auto long_file = [](int f) { return "long/f" + std::to_string(f) + ".txt"; };
  for (int f = 0; f < kLong; ++f) put(long_file(f), lines(4000, "file " + std::to_string(f)));
  for (int f = 0; f < 30; ++f) put("small/s" + std::to_string(f) + ".txt", "small " + std::to_string(f) + "\n");
  put("kept.txt", lines(3000, "never edited"));
  run_ok({"commit", "-m", "base"});

  // The batches a writer built: the graph builds between two phases of the timed output.
  auto builds_between = [](const std::string& err, const std::string& after, const std::string& before) {
    const std::size_t from = after.empty() ? 0 : err.find(after);
    const std::size_t to = from == std::string::npos ? from : err.find(before, from);
    if (to == std::string::npos) return -1;
    int n = 0;
    for (std::size_t at = err.find("graphs: build", from); at != std::string::npos && at < to;
         at = err.find("graphs: build", at + 1))
      ++n;
    return n;
  };
  // Each step edits every long file and a few small ones, then crosses the interval with a
  // commit of one small file: the long files' graphs are not built by that commit's snapshot,
  // and the writer builds them, the first time from the changes, the second from the blobs of
  // the checkpoint before.
  const std::vector<std::string> steps{"first checkpoint", "from the checkpoint before"};
  std::uint64_t last = 0;
  for (std::size_t k = 0; k < steps.size(); ++k) {
    SCOPED_TRACE(steps[k]);
    for (int f = 0; f < kLong; ++f)
      put(long_file(f), lines(static_cast<int>(k) + 2, "top") + lines(4000, "file " + std::to_string(f)));
    for (std::size_t f = 0; f < 3 + k; ++f) put("small/s" + std::to_string(f) + ".txt", steps[k] + "\n");
    run_ok({"commit", "-m", "edit the long files"});
    ASSERT_EQ(checkpoint_count("main"), last);
    put("small/s29.txt", steps[k] + ", one path\n");
    auto r = timed({"commit", "-m", "one path", "small/s29.txt"});
    ASSERT_EQ(r.code, 0) << r.err;
    ASSERT_GT(checkpoint_count("main"), last) << "the commit wrote no checkpoint";
    last = checkpoint_count("main");
    EXPECT_GE(builds_between(r.err, "commit: apply to the state", "checkpoint: build and store graphs"), 2)
        << "the long files were built in one batch:\n" << r.err;
    expect_rebuilt_payload("main", last);
    put("small/s28.txt", steps[k] + ", between\n");
    run_ok({"commit", "-m", "between checkpoints"});
  }

  auto r = timed({"checkpoint"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_GE(builds_between(r.err, "", "checkpoint: build and store graphs"), 2) << r.err;
  expect_rebuilt_payload("main", last + 1);
  auto fsck = vek({"fsck"});
  EXPECT_EQ(fsck.code, 0) << fsck.out << fsck.err;
}

// The graphs of long files edited since the checkpoint before are grown from that checkpoint's
// graph blobs without being built: whatever the edits (lines added anywhere, removed, replaced,
// a file emptied and filled again, two bookmarks deleting and editing the same lines and the
// conflict resolved), each checkpoint is byte for byte the full rebuild's.
TEST_F(CheckpointWrite, GraphsGrownFromGraphBlobsEqualTheFullRebuild) {
  set_interval("3");
  auto numbered = [](int from, int to, const std::string& tag) {
    std::string out;
    for (int i = from; i < to; ++i) out += tag + " " + std::to_string(i) + "\n";
    return out;
  };
  put("a.txt", numbered(0, 300, "a"));
  put("b.txt", numbered(0, 200, "b"));
  put("c.txt", numbered(0, 250, "c"));
  put("small.txt", "small\n");
  run_ok({"commit", "-m", "base"});
  struct Step {
    std::string name;
    std::function<void()> edit;
  };
  const std::vector<Step> steps{
      {"lines added at the top, middle and bottom",
       [&] { put("a.txt", "top\n" + numbered(0, 150, "a") + "middle\n" + numbered(150, 300, "a") + "bottom\n"); }},
      {"lines removed", [&] { put("b.txt", numbered(0, 50, "b") + numbered(120, 200, "b")); }},
      {"lines replaced", [&] { put("c.txt", numbered(0, 100, "c") + numbered(100, 130, "new c") + numbered(130, 250, "c")); }},
      {"a file emptied", [&] { put("b.txt", ""); }},
      {"filled again with its old lines", [&] { put("b.txt", numbered(0, 200, "b")); }},
      {"every other line removed", [&] {
         std::string out;
         for (int i = 0; i < 300; i += 2) out += "a " + std::to_string(i) + "\n";
         put("a.txt", out);
       }},
      {"a small edit beside them", [&] { put("small.txt", "small, edited\n"); }},
  };
  std::uint64_t last = 0;
  bool grown = false;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    s.edit();
    auto r = timed({"commit", "-m", s.name});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::uint64_t now = checkpoint_count("main");
    if (now != last) {
      expect_rebuilt_payload("main", now);
      grown = grown || r.err.find("some grown from graph blobs") != std::string::npos;
    }
    last = now;
  }
  EXPECT_TRUE(grown) << "no checkpoint grew a graph from a graph blob";

  // Two bookmarks: one deletes lines the other edits, the merge holds both, the resolution
  // is committed on top, and every checkpoint on the way grows from the one before.
  run_ok({"bookmark", "create", "feature"});
  put("c.txt", numbered(0, 40, "c") + numbered(60, 250, "c"));
  run_ok({"commit", "-m", "main removes lines"});
  run_ok({"bookmark", "switch", "feature"});
  put("c.txt", numbered(0, 45, "c") + numbered(45, 55, "feature c") + numbered(55, 250, "c"));
  run_ok({"commit", "-m", "feature edits them"});
  run_ok({"bookmark", "switch", "main"});
  run_ok({"merge", "feature"});
  for (int i = 0; i < 3; ++i) {
    put("small.txt", "beside the conflict " + std::to_string(i) + "\n");
    run_ok({"commit", "-m", "beside"});
  }
  expect_rebuilt_payload("main", last + 3);
  put("c.txt", numbered(0, 40, "c") + numbered(45, 55, "feature c") + numbered(60, 250, "c"));
  run_ok({"commit", "-m", "resolve"});
  for (int i = 0; i < 3; ++i) {
    put("a.txt", numbered(0, 10 + i, "again a"));
    run_ok({"commit", "-m", "after"});
  }
  expect_rebuilt_payload("main", last + 7);
  auto fsck = vek({"fsck"});
  EXPECT_EQ(fsck.code, 0) << fsck.out << fsck.err;
}

}  // namespace
}  // namespace vek::e2e
