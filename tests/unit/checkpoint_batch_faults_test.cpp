// A checkpoint's graphs are built, encoded and stored a batch at a time, the next batch read
// while one is built: a store failure in a batch after the first is reported, names no
// checkpoint and leaves no pack behind, and writing the checkpoint again gives the payload a
// rebuild from every change gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/objects/checkpoint.hpp"
#include "core/ops/commit/commit.hpp"
#include "core/repo/checkpoint_write.hpp"
#include "core/repo/load.hpp"
#include "core/repo/repo.hpp"
#include "core/state/state.hpp"
#include "core/store/blob_hash.hpp"
#include "tests/unit/repo_test_util.hpp"
#include "tests/unit/support/faulty_fs.hpp"

namespace vek {
namespace {

namespace stdfs = std::filesystem;
using testing::TempDir;
using Op = fs::FaultyFs::Op;

// Files enough for five batches of graphs, each file's graph a blob of its own; the pack is
// begun only once the batch's earlier objects pass the batch's limits, in the third batch, and
// written to from then on.
constexpr int kFiles = 300;

// Lines that compress poorly, so that the pack is written to while the batches are stored
// rather than only once at the end.
std::string text_of(int file, int round) {
  std::uint64_t x = 0x9e3779b97f4a7c15ull * static_cast<std::uint64_t>(file * 2 + round + 1);
  std::string out;
  for (int i = 0; i < 60; ++i) {
    for (int k = 0; k < 4; ++k) {
      x = x * 6364136223846793005ull + 1442695040888963407ull;
      char word[17];
      std::snprintf(word, sizeof word, "%016llx", static_cast<unsigned long long>(x >> 1));
      out += word;
    }
    out += "\n";
  }
  return out;
}

std::vector<stdfs::path> files_named(const stdfs::path& dir, std::string_view part) {
  std::vector<stdfs::path> out;
  for (const auto& e : stdfs::recursive_directory_iterator(dir))
    if (e.path().filename().string().find(part) != std::string::npos) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

struct CheckpointBatchFaults : ::testing::Test {
  TempDir dir;
  testing::EnvVar home{"VEK_HOME", (dir.path() / "user").c_str()};
  stdfs::path wc = dir / "wc";

  // Every file written, then each edited: every record has edits to apply, none a graph blob.
  void SetUp() override {
    auto r = repo::init(wc);
    ASSERT_TRUE(r) << r.error().to_string();
    for (int round = 0; round < 2; ++round) {
      for (int f = 0; f < kFiles; ++f) testing::write(wc / ("d" + std::to_string(f % 7)) / ("f" + std::to_string(f)), text_of(f, round));
      auto c = commit::commit(*r, "round " + std::to_string(round), {}, CommitSelection::whole());
      ASSERT_TRUE(c) << c.error().to_string();
    }
  }
};

TEST_F(CheckpointBatchFaults, AFailedStoreWriteNamesNoCheckpointAndTheRetryEqualsTheRebuild) {
  struct Case {
    const char* name;
    fs::FaultyFs::Fault fault;
  };
  const std::vector<Case> cases = {
      {"the pack not created", {Op::Create, "tmp-", 0, 1}},
      {"the first pack write, in the third batch", {Op::Write, ".pack", 0, 1}},
      {"the pack not synced", {Op::Sync, ".pack", 0, 1}},
      {"the pack not named", {Op::Rename, ".pack", 0, 1}},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case on a copy of the repository as the commits left it.
    const stdfs::path copy = dir / ("case-" + std::to_string(++round));
    stdfs::copy(wc, copy, stdfs::copy_options::recursive);
    fs::FaultyFs faulty;
    auto opened = Repo::open(copy, faulty);
    ASSERT_TRUE(opened) << opened.error().to_string();
    Repo& r = *opened;
    auto heads = r.current_bookmark_state();
    ASSERT_TRUE(heads) << heads.error().to_string();
    auto state = repo::load_state(r, *heads, {.history_only = true, .checkpoint = false});
    ASSERT_TRUE(state) << state.error().to_string();
    ASSERT_TRUE(state->deferred);
    ASSERT_GE(state->deferred->size(), static_cast<std::size_t>(kFiles));
    const stdfs::path objects = copy / ".vek" / "objects";
    const std::vector<stdfs::path> packs_before = files_named(objects, "pack-");

    faulty.inject(c.fault);
    auto failed = r.store_checkpoint("main", *state, *heads);
    EXPECT_GE(faulty.failures(), 1) << "the fault was never reached";
    ASSERT_FALSE(failed) << "reported as written";
    EXPECT_EQ(failed.error().kind, Error::Kind::Store) << failed.error().to_string();
    auto named = r.read_checkpoint("main");
    ASSERT_TRUE(named) << named.error().to_string();
    EXPECT_FALSE(*named) << "a checkpoint is named after a failed write";
    EXPECT_EQ(files_named(objects, "tmp-"), std::vector<stdfs::path>{});
    EXPECT_EQ(files_named(objects, "pack-"), packs_before);

    faulty.clear();
    auto written = r.store_checkpoint("main", *state, *heads);
    ASSERT_TRUE(written) << written.error().to_string();
    auto cp = r.read_checkpoint("main");
    ASSERT_TRUE(cp && *cp);
    auto payload = r.read_object((*cp)->second.payload);
    ASSERT_TRUE(payload) << payload.error().to_string();
    auto full = repo::load_state(r, *heads, {.history_only = false, .checkpoint = false});
    ASSERT_TRUE(full) << full.error().to_string();
    EXPECT_EQ(*payload, full->encode_checkpoint_v2(full->graph_blobs()));
    // Every graph blob it names is whole in the store.
    auto blobs = r.checkpoint_graph_blobs_of((*cp)->second);
    ASSERT_TRUE(blobs) << blobs.error().to_string();
    EXPECT_GE(blobs->size(), static_cast<std::size_t>(kFiles));
    auto contents = r.read_blob_content(*blobs);
    ASSERT_TRUE(contents) << contents.error().to_string();

  }
}

}  // namespace
}  // namespace vek
