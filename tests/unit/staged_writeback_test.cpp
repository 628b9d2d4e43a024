// Early writeback of synced files: a hint that starts the disk writing as a large file grows.
// The file must come out the same, be synced before it is named all the same, and a crash
// before that sync must still lose it: the hint is no durability.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/store/atomic.hpp"
#include "core/store/staged_file.hpp"
#include "tests/unit/repo_test_util.hpp"
#include "tests/unit/support/faulty_fs.hpp"

namespace vek {
namespace {

namespace stdfs = std::filesystem;
using testing::TempDir;

// `count` pieces of `size` bytes each, every piece its own letter.
std::vector<std::string> pieces_of(std::size_t count, std::size_t size) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) out.emplace_back(size, static_cast<char>('a' + i % 26));
  return out;
}

struct WritebackCase {
  std::string name;
  std::size_t pieces, piece_size;
  std::size_t writebacks;  // started while writing
};

TEST(StagedWriteback, StartsAsTheFileGrowsAndSyncsBeforeNaming) {
  constexpr std::size_t kStep = store::kWritebackStep;
  const std::vector<WritebackCase> cases = {
      {"small file", 3, 1000, 0},
      {"one piece short of a step", 1, kStep - 1, 0},
      {"exactly a step", 1, kStep, 1},
      {"many small pieces over two and a half steps", 40, kStep / 16, 2},
      {"pieces larger than a step", 3, kStep + kStep / 2, 3},
  };
  for (const auto& c : cases) {
    TempDir t;
    const stdfs::path target = t / "file";
    const auto pieces = pieces_of(c.pieces, c.piece_size);
    std::string whole;
    for (const auto& p : pieces) whole += p;

    fs::FaultyFs faulty;
    faulty.start_log();
    auto staged = store::stage_atomic_produced(target, store::kFileMode, faulty,
                                               [&](const store::StagedWriter& write) -> fs::IoResult<bool> {
                                                 for (const auto& p : pieces)
                                                   if (auto w = write(p); !w) return std::unexpected(w.error());
                                                 return true;
                                               });
    ASSERT_TRUE(staged) << c.name;
    ASSERT_TRUE(*staged) << c.name;
    EXPECT_FALSE(stdfs::exists(target)) << c.name << ": named before it was placed";
    ASSERT_TRUE((*staged)->place()) << c.name;
    EXPECT_EQ(testing::read(target), whole) << c.name;

    // Each start covers more than the one before, at least a step more, never past the end.
    const auto starts = faulty.writebacks();
    EXPECT_EQ(starts.size(), c.writebacks) << c.name;
    std::uint64_t before = 0;
    for (const auto& [path, len] : starts) {
      EXPECT_NE(path.find(".file.tmp-"), std::string::npos) << c.name << ": " << path;
      EXPECT_GE(len, before + kStep) << c.name;
      EXPECT_LE(len, whole.size()) << c.name;
      before = len;
    }
    // The temporary file is synced, then renamed: the hint took no sync's place.
    const auto log = faulty.logged();
    std::ptrdiff_t sync_at = -1, rename_at = -1;
    for (std::size_t i = 0; i < log.size(); ++i) {
      if (log[i].op == fs::FaultyFs::Op::Sync && log[i].path.find(".file.tmp-") != std::string::npos)
        sync_at = static_cast<std::ptrdiff_t>(i);
      if (log[i].op == fs::FaultyFs::Op::Rename && log[i].other.find(".file.tmp-") != std::string::npos)
        rename_at = static_cast<std::ptrdiff_t>(i);
    }
    EXPECT_GE(sync_at, 0) << c.name;
    EXPECT_GT(rename_at, sync_at) << c.name;
  }
}

TEST(StagedWriteback, UnsyncedWritesStartNone) {
  TempDir t;
  const std::string big(store::kWritebackStep * 2, 'x');
  const std::string_view piece(big);
  fs::FaultyFs faulty;
  ASSERT_TRUE(store::replace_unsynced_pieces(t / "file", std::span<const std::string_view>(&piece, 1),
                                             store::kFileMode, faulty));
  EXPECT_EQ(testing::read(t / "file"), big);
  EXPECT_TRUE(faulty.writebacks().empty());
}

TEST(StagedWriteback, AStartedWritebackIsNoSync) {
  TempDir t;
  stdfs::create_directories(t / "d");
  stdfs::create_directories(t / "backups");
  fs::FaultyFs faulty;
  faulty.crash_after(1000, t / "backups");
  const std::string big(store::kWritebackStep + 10, 'y');
  {
    auto w = faulty.create(t / "d" / "f", 0666, false);
    ASSERT_TRUE(w);
    ASSERT_TRUE((*w)->append(as_bytes(std::string_view(big))));
    (*w)->start_writeback();
    ASSERT_TRUE(faulty.sync_dir(t / "d"));
    faulty.crash_after(0, t / "backups");
    EXPECT_FALSE((*w)->sync());
  }
  EXPECT_TRUE(faulty.crashed());
  ASSERT_EQ(faulty.writebacks().size(), 1u);
  EXPECT_EQ(testing::read(t / "d" / "f"), "");
}

}  // namespace
}  // namespace vek
