// The bisect state files read leniently and written whole, the order in which prefix lengths
// are tried, the steps left, and where a recorded search stands.
#include "core/ops/bisect/bisect.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/ops/bisect/bisect_state.hpp"
#include "tests/unit/repo_test_util.hpp"
#include "tests/unit/support/faulty_fs.hpp"

namespace vek::bisect {
namespace {

// The hex form is the same two digits 32 times, 64 digits in all, which lets the tests spell a
// hash by hand.
Hash hash_of(std::uint8_t b) {
  Hash h;
  h.bytes.fill(b);
  return h;
}

using testing::read;
using testing::write;

// Words that do not parse are skipped, not reported. In the third case the ideographic space
// separates words, "+3" reads as 3 and "x" is dropped, giving 3 and 5; of the skipped words, -2 is
// negative and 18446744073709551616 is 2^64, one too large, so 1, 7 and 12 remain. A missing
// number leaves 0 or no value, and a fourth range word is ignored.
TEST(BisectState, ReadsLeniently) {
  testing::TempDir dir;
  const std::filesystem::path vek = dir.path();
  EXPECT_FALSE(read_state(fs::posix(), vek).has_value()) << "no directory: no search";
  std::filesystem::create_directories(vek / "bisect");
  write(vek / "bisect" / "range", "4 9");
  EXPECT_FALSE(read_state(fs::posix(), vek).has_value()) << "without start there is no search";

  struct Case {
    std::string range, skipped, good;
    std::uint64_t lo, hi;
    std::optional<std::uint64_t> testing;
    std::vector<std::uint64_t> skips;
    std::vector<Hash> goods;
  } cases[] = {
      {"4 9", "", "", 4, 9, std::nullopt, {}, {}},
      {"4 9 6 7", "", "", 4, 9, 6, {}, {}},
      {"+3\u3000x 5\n", "1  -2 +7 18446744073709551616 12", "", 3, 5, std::nullopt, {1, 7, 12}, {}},
      {"", "", hash_of(0xab).to_hex(), 0, 0, std::nullopt, {}, {hash_of(0xab)}},
      // Upper-case hex is a hash; 63 digits are not.
      {"1", "", "ABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABAB " + hash_of(0xcd).to_hex().substr(1) +
                    "\u00a0" + hash_of(0x01).to_hex(),
       1, 0, std::nullopt, {}, {hash_of(0xab), hash_of(0x01)}},
  };
  for (const auto& c : cases) {
    // An empty start file is enough: its presence marks a search, not its content. The three other
    // files are rewritten in each round, so no case sees the text of the one before.
    write(vek / "bisect" / "start", "");
    write(vek / "bisect" / "range", c.range);
    write(vek / "bisect" / "skipped", c.skipped);
    write(vek / "bisect" / "good", c.good);
    auto s = read_state(fs::posix(), vek);
    ASSERT_TRUE(s.has_value()) << c.range;
    EXPECT_EQ(s->lo, c.lo) << c.range;
    EXPECT_EQ(s->hi, c.hi) << c.range;
    EXPECT_EQ(s->testing, c.testing) << c.range;
    EXPECT_EQ(s->skipped, c.skips) << c.skipped;
    EXPECT_EQ(s->good, c.goods) << c.good;
    EXPECT_TRUE(s->bad.empty()) << "a missing file reads as empty";
  }
}

// First a full round trip, then a write that fails halfway, then a write that should touch one
// file only.
TEST(BisectState, WritesEveryFileAndStopsAtTheFirstFailure) {
  testing::TempDir dir;
  const std::filesystem::path vek = dir.path();
  BisectState s;
  s.start = {hash_of(1)};
  // The repeated hash is deliberate: the lists are written and read back as given, without
  // removing duplicates.
  s.good = {hash_of(2), hash_of(2)};
  s.bad = {hash_of(3)};
  s.candidates = {hash_of(4), hash_of(5)};
  s.skipped = {1};
  s.lo = 0;
  s.hi = 2;
  s.testing = 1;
  ASSERT_TRUE(write_state(fs::posix(), vek, s).has_value());
  EXPECT_EQ(read(vek / "bisect" / "range"), "0 2 1");
  EXPECT_EQ(read(vek / "bisect" / "good"), hash_of(2).to_hex() + " " + hash_of(2).to_hex());
  EXPECT_EQ(read_state(fs::posix(), vek), s);

  // The write stops at the failing file: the ones before it are new, the ones after it old.
  BisectState next = s;
  next.good = {hash_of(7)};
  next.candidates = {hash_of(8)};
  next.lo = 1;
  fs::FaultyFs faulty;
  // A file's new text takes its place by a rename, so failing that rename leaves the old
  // candidates whole. good comes before it in the write order and range after it, so a reader then
  // sees the new good with the old candidates and the old lo.
  faulty.inject({fs::FaultyFs::Op::Rename, "candidates", 0, -1, EIO});
  auto w = write_state(faulty, vek, next);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().kind, Error::Kind::Io);
  auto now = read_state(fs::posix(), vek);
  ASSERT_TRUE(now.has_value());
  EXPECT_EQ(now->good, next.good);
  EXPECT_EQ(now->candidates, s.candidates);
  EXPECT_EQ(now->lo, s.lo);

  // A step that moves the range alone replaces that file alone: the others hold their text.
  ASSERT_TRUE(write_state(fs::posix(), vek, s).has_value());
  BisectState step = s;
  step.lo = 1;
  // Without a length under test the range file has two words, "1 2", not three.
  step.testing.reset();
  fs::FaultyFs untouched;
  // A rename of any of these would fail the write, so its success shows that unchanged files are
  // left alone.
  for (const char* name : {"start", "good", "bad", "candidates", "skipped"})
    untouched.inject({fs::FaultyFs::Op::Rename, name, 0, -1, EIO});
  ASSERT_TRUE(write_state(untouched, vek, step).has_value());
  EXPECT_EQ(read(vek / "bisect" / "range"), "1 2");
  EXPECT_EQ(read_state(fs::posix(), vek), step);
}

// The order starts at the middle and moves outwards, the upper side first: for 0 and 10 that is 5,
// 6, 4, 7, 3 and so on. Both ends are left out as already known, so 3 and 4 leave nothing to try.
// The steps left are the base-2 logarithm rounded up: 5 candidates need 3, and 1000 need 10, since
// 2^10 is 1024.
TEST(BisectSearch, OrderStepsAndProgress) {
  EXPECT_EQ(try_order(0, 10), (std::vector<std::uint64_t>{5, 6, 4, 7, 3, 8, 2, 9, 1}));
  EXPECT_EQ(try_order(3, 7), (std::vector<std::uint64_t>{5, 6, 4}));
  EXPECT_TRUE(try_order(3, 4).empty());
  const std::pair<std::uint64_t, std::uint32_t> steps[] = {{1, 0}, {2, 1}, {3, 2}, {4, 2}, {5, 3}, {8, 3}, {1000, 10}};
  for (const auto& [n, want] : steps) EXPECT_EQ(steps_left(n), want) << n;

  BisectState s;
  s.good = {hash_of(1), hash_of(1)};
  // Marks are counted as recorded: the same hash twice counts as two.
  EXPECT_EQ(std::get<NeedMarks>(progress_of(s, {})).good, 2u);
  // Candidate i is hash_of(10 + i), so an expected hash gives its index away.
  for (std::uint8_t i = 0; i < 10; ++i) s.candidates.push_back(hash_of(10 + i));
  s.lo = 3;
  s.hi = 7;
  s.testing = 5;
  // What remains is hi - lo, here 7 - 3 = 4.
  EXPECT_EQ(std::get<Testing>(progress_of(s, {hash_of(9)})).remaining, 4u);
  s.testing.reset();
  // 4, 5 and 6 are all the lengths strictly between 3 and 7, so nothing is left to try. The
  // suspects are the candidates at indices 3 to 6, hashes 13 to 16.
  s.skipped = {4, 5, 6};
  const auto inconclusive = std::get<Inconclusive>(progress_of(s, {}));
  EXPECT_EQ(inconclusive.candidates, (std::vector<Hash>{hash_of(13), hash_of(14), hash_of(15), hash_of(16)}));
  // With lo 6 and hi 7, the prefix of 6 is good and that of 7 is bad, so the one added between
  // them, index 6, is the culprit. The old skips no longer matter.
  s.lo = 6;
  EXPECT_EQ(std::get<Found>(progress_of(s, {})).culprit, hash_of(16));
}

}  // namespace
}  // namespace vek::bisect
