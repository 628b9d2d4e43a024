#pragma once
// The state of a bisect search, kept in six small files under `.vek/bisect/` so that every
// step is a command of its own, and what each step answers.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error/error.hpp"
#include "core/fs/fs.hpp"
#include "core/hash/hash.hpp"

namespace vek::bisect {

// A prefix length t names the state of the good heads plus the first t candidates. Prefix
// `lo` is good and prefix `hi` bad: the culprit is among the candidates at lo .. hi - 1.
struct BisectState {
  std::optional<std::uint64_t> testing;  // the prefix checked out for testing
  std::vector<Hash> start;               // the working copy's base heads at the start
  std::vector<Hash> good, bad;
  std::vector<Hash> candidates;          // each after its candidate dependencies
  std::vector<std::uint64_t> skipped;    // in the order marked
  std::uint64_t lo = 0, hi = 0;
  bool operator==(const BisectState&) const = default;
};

enum class Verdict : std::uint8_t { Bad = 0, Good = 1, Skip = 2 };

struct NeedMarks {
  std::uint64_t good = 0, bad = 0;
};
struct Testing {
  std::vector<Hash> heads;
  std::uint64_t remaining = 0;
  std::uint32_t steps_left = 0;
};
struct Found {
  Hash culprit{};
};
struct Inconclusive {
  std::vector<Hash> candidates;
};
using Status = std::variant<NeedMarks, Testing, Found, Inconclusive>;

inline constexpr std::string_view kDirName = "bisect";

// The full lowercase hex of each hash, joined by single blanks.
std::string join_hex(const std::vector<Hash>& hashes);
// The runs of text between white space (Unicode white space included).
std::vector<std::string_view> words(std::string_view text);
// The hashes among the words: hex of either case decoding to exactly 32 bytes.
std::vector<Hash> parse_hashes(std::string_view text);
// The numbers among the words: unsigned decimal fitting 64 bits, an optional leading "+".
std::vector<std::uint64_t> parse_numbers(std::string_view text);

// ⌈log₂ n⌉, 0 for n <= 1.
std::uint32_t steps_left(std::uint64_t remaining);

// The search in `vek_dir`, or none when its `start` file is absent. A missing or unreadable
// file reads as empty.
std::optional<BisectState> read_state(fs::FileSystem& fs, const std::filesystem::path& vek_dir);
// All six files, each replaced atomically, in the order start, good, bad, candidates, range,
// skipped (one that holds its text already is left alone); the first failure ends the write.
[[nodiscard]] Result<void> write_state(fs::FileSystem& fs, const std::filesystem::path& vek_dir, const BisectState& s);

}  // namespace vek::bisect
