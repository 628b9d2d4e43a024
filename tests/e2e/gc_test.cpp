// vek gc end to end: its two report lines, singular and plural counts, the deferred clause
// without --now, and pruning with it.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <regex>

#include "core/repo/repo.hpp"
#include "tests/e2e/vek_runner.hpp"

namespace vek::e2e {
namespace {

class GcE2e : public ::testing::Test {
 protected:
  TempDir home;
  TempDir dir;
  std::string root = std::filesystem::canonical(dir.path()).string();

  RunResult vek(const std::vector<std::string>& args) const {
    return run_vek(args, {.env = {{"VEK_HOME", home.path()}}, .cwd = root});
  }
  // An object nothing refers to.
  void store_unreachable(const std::string& text) const {
    auto repo = Repo::open(root, fs::posix());
    ASSERT_TRUE(repo.has_value());
    ASSERT_TRUE(repo->store.put(ObjectKind::Chunk, ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())).has_value());
  }
};

// "Packed N object(s) into one pack: A bytes -> B bytes (P%)." with P checked against A and B.
void check_packed_line(const std::string& line) {
  static const std::regex re(R"(Packed (\d+) objects? into one pack: (\d+) bytes -> (\d+) bytes \((\d+)%\)\.)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(line, m, re)) << line;
  EXPECT_EQ(m[1] == "1", line.starts_with("Packed 1 object ")) << line;
  double before = std::stod(m[2]), after = std::stod(m[3]);
  EXPECT_EQ(std::stoull(m[4]), static_cast<unsigned long long>(std::llround(after * 100.0 / (before == 0 ? 1 : before))))
      << line;
}

std::vector<std::string> lines_of(const std::string& out) {
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < out.size();) {
    std::size_t end = out.find('\n', start);
    lines.push_back(out.substr(start, end - start));
    start = end == std::string::npos ? out.size() : end + 1;
  }
  return lines;
}

TEST_F(GcE2e, ReportsPackingPruningAndDeferring) {
  ASSERT_EQ(vek({"init"}).code, 0);
  RunResult first = vek({"gc", "--now"});
  EXPECT_EQ(first.code, 0);
  EXPECT_EQ(first.err, "");
  auto lines = lines_of(first.out);
  ASSERT_EQ(lines.size(), 2u) << first.out;
  check_packed_line(lines[0]);
  static const std::regex summary(R"(\d+ objects? reachable; pruned 0 unreachable objects \(0 bytes\); 1 pack present\.)");
  EXPECT_TRUE(std::regex_match(lines[1], summary)) << lines[1];

  // Without --now a fresh unreachable object is kept and counted as deferred.
  store_unreachable("nobody refers to this");
  RunResult deferred = vek({"gc"});
  EXPECT_EQ(deferred.code, 0);
  // The pack of the first run is merged with the new one, in the singular.
  EXPECT_NE(deferred.out.find("; pruned 0 unreachable objects (0 bytes); 1 object deferred by the grace period (use "
                              "--now); merged 1 pack into one; 1 pack present.\n"),
            std::string::npos)
      << deferred.out;

  // With --now it goes, in the singular.
  RunResult pruned = vek({"gc", "--now"});
  EXPECT_EQ(pruned.code, 0);
  static const std::regex one(R"(\d+ objects? reachable; pruned 1 unreachable object \(\d+ bytes\)(; merged 1 pack into one)?; 1 pack present\.)");
  auto pruned_lines = lines_of(pruned.out);
  ASSERT_FALSE(pruned_lines.empty());
  EXPECT_TRUE(std::regex_match(pruned_lines.back(), one)) << pruned.out;
  for (std::size_t i = 0; i + 1 < pruned_lines.size(); ++i) check_packed_line(pruned_lines[i]);
}

TEST_F(GcE2e, OutsideARepository) {
  RunResult r = vek({"gc"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("error: opening repository: no vek repository found")) << r.err;
}

}  // namespace
}  // namespace vek::e2e
