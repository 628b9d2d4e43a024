/*
 * Keeps a bisect search as short text files of hashes and numbers, and reads them back. Reading is
 * lenient: words that do not parse are dropped and absent files give empty lists. Writing stops at
 * the first error and reports it. The presence of `start` alone decides whether a search exists,
 * so a state has to be written before later steps can read it.
 */
#include "core/ops/bisect/bisect_state.hpp"

#include <charconv>
#include <cmath>

#include "core/store/atomic.hpp"

namespace vek::bisect {

namespace {

// The length of the white-space character at `at`, or 0: the ASCII ones and the Unicode
// space separators, line and paragraph separators and next line, in UTF-8.
std::size_t space_at(std::string_view t, std::size_t at) {
  // A byte past the end reads as 0, so looking ahead from the last character stays inside the
  // text.
  const auto b = [&](std::size_t i) { return at + i < t.size() ? static_cast<unsigned char>(t[at + i]) : 0u; };
  const unsigned c = b(0);
  if (c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f)) return 1;
  if (c == 0xc2 && (b(1) == 0x85 || b(1) == 0xa0)) return 2;
  if (c == 0xe1 && b(1) == 0x9a && b(2) == 0x80) return 3;
  if (c == 0xe2 && b(1) == 0x80 && (b(2) <= 0x8a || b(2) == 0xa8 || b(2) == 0xa9 || b(2) == 0xaf)) return 3;
  if (c == 0xe2 && b(1) == 0x81 && b(2) == 0x9f) return 3;
  if (c == 0xe3 && b(1) == 0x80 && b(2) == 0x80) return 3;
  return 0;
}

std::string read_text(fs::FileSystem& fs, const std::filesystem::path& path) {
  auto bytes = fs.read_file(path);
  if (!bytes) return {};
  return std::string(as_text(*bytes));
}

std::string join_numbers(const std::vector<std::uint64_t>& numbers) {
  std::string out;
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    if (i) out += ' ';
    out += std::to_string(numbers[i]);
  }
  return out;
}

}  // namespace

std::string join_hex(const std::vector<Hash>& hashes) {
  std::string out;
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    if (i) out += ' ';
    out += hashes[i].to_hex();
  }
  return out;
}

// The views point into `text`, which must outlive them. parse_hashes and parse_numbers copy the
// values out, which is why read_state can hand them temporaries.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0, from = 0;
  while (i < text.size()) {
    if (const std::size_t n = space_at(text, i)) {
      // Nothing is added when no text lies between two white-space characters, so runs of blanks
      // and leading ones give no empty words.
      if (i > from) out.push_back(text.substr(from, i - from));
      // Steps over the whole character, so the later bytes of a multi-byte space do not end up at
      // the start of the next word.
      i += n;
      from = i;
    } else {
      ++i;
    }
  }
  if (text.size() > from) out.push_back(text.substr(from));
  return out;
}

std::vector<Hash> parse_hashes(std::string_view text) {
  std::vector<Hash> out;
  for (std::string_view p : words(text))
    if (auto h = Hash::from_hex(p)) out.push_back(*h);
  return out;
}

std::vector<std::uint64_t> parse_numbers(std::string_view text) {
  std::vector<std::uint64_t> out;
  for (std::string_view p : words(text)) {
    if (p.starts_with('+')) p.remove_prefix(1);
    // A lone "+" is empty by now, so emptiness has to be tested before front() is read. "-3" and
    // "++3" are dropped here.
    if (p.empty() || p.front() < '0' || p.front() > '9') continue;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), n);
    // Requires the whole word to be used up: "12x" stops early and is dropped, and a number too
    // large for 64 bits is dropped through `ec`.
    if (ec == std::errc{} && end == p.data() + p.size()) out.push_back(n);
  }
  return out;
}

std::uint32_t steps_left(std::uint64_t remaining) {
  // 5 remaining gives log2 of about 2.32 and so 3 steps; 8 gives exactly 3.
  const double steps = std::ceil(std::log2(static_cast<double>(remaining)));
  // Written as a negation so that it also catches NaN. One remaining gives 0, and none gives minus
  // infinity.
  if (!(steps > 0)) return 0;
  if (steps >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(steps);
}

std::optional<BisectState> read_state(fs::FileSystem& fs, const std::filesystem::path& vek_dir) {
  const std::filesystem::path dir = vek_dir / kDirName;
  if (!fs.stat(dir / "start")) return std::nullopt;
  BisectState s;
  s.start = parse_hashes(read_text(fs, dir / "start"));
  s.good = parse_hashes(read_text(fs, dir / "good"));
  s.bad = parse_hashes(read_text(fs, dir / "bad"));
  s.candidates = parse_hashes(read_text(fs, dir / "candidates"));
  const std::vector<std::uint64_t> range = parse_numbers(read_text(fs, dir / "range"));
  // The numbers go by position: "0 8 4" is lo 0, hi 8 and prefix 4 under test. Without a third
  // number nothing is under test, and an empty file leaves the range at 0 to 0.
  if (range.size() > 0) s.lo = range[0];
  if (range.size() > 1) s.hi = range[1];
  if (range.size() > 2) s.testing = range[2];
  s.skipped = parse_numbers(read_text(fs, dir / "skipped"));
  return s;
}

Result<void> write_state(fs::FileSystem& fs, const std::filesystem::path& vek_dir, const BisectState& s) {
  const std::filesystem::path dir = vek_dir / kDirName;
  if (auto made = fs.create_dirs(dir, store::kDirMode); !made) return std::unexpected(Error::from_io(std::move(made.error())));
  std::string range = std::to_string(s.lo) + " " + std::to_string(s.hi);
  // The third number is written only while a prefix is under test, as its absence is how
  // read_state tells.
  if (s.testing) range += " " + std::to_string(*s.testing);
  const std::pair<const char*, std::string> files[] = {
      {"start", join_hex(s.start)},           {"good", join_hex(s.good)}, {"bad", join_hex(s.bad)},
      {"candidates", join_hex(s.candidates)}, {"range", std::move(range)}, {"skipped", join_numbers(s.skipped)},
  };
  // A failure part way leaves the earlier files already replaced. The candidates come before the
  // range that counts into them.
  for (const auto& [name, text] : files) {
    // A file that holds the text already is left as it is: a step changes the range alone, and
    // each replacement waits on the disk twice. What a crash leaves is as if it had been written.
    if (auto held = fs.read_file(dir / name); held && as_text(*held) == text) continue;
    if (auto w = store::write_atomic(dir / name, std::string_view(text), store::kFileMode, fs); !w)
      return std::unexpected(Error::from_io(std::move(w.error())));
  }
  return {};
}

}  // namespace vek::bisect
