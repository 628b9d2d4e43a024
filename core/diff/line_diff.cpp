#include "core/diff/line_diff.hpp"

#include <algorithm>
#include <cstring>

#include "core/diff/myers.hpp"
#include "core/graph/seeded_hash.hpp"

namespace vek::diff {
namespace {

std::uint64_t mix(std::uint64_t a, std::uint64_t b) {
  unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
}

// A keyed hash of line bytes; the key is random per process.
std::uint64_t line_hash(ByteView s, std::uint64_t key) {
  const std::uint8_t* p = s.data();
  std::size_t n = s.size();
  std::uint64_t h = mix(key ^ 0xa0761d6478bd642fULL, n ^ 0xe7037ed1a0b428dbULL);
  while (n >= 16) {
    std::uint64_t w0, w1;
    std::memcpy(&w0, p, 8);
    std::memcpy(&w1, p + 8, 8);
    h = mix(w0 ^ h ^ 0x8ebc6af09c88c6e3ULL, w1 ^ key ^ 0x589965cc75374cc3ULL);
    p += 16;
    n -= 16;
  }
  std::uint64_t w0 = 0, w1 = 0;
  if (n > 8) {
    std::memcpy(&w0, p, 8);
    std::memcpy(&w1, p + 8, n - 8);
  } else {
    std::memcpy(&w0, p, n);
  }
  return mix(h ^ w0 ^ 0x1d8e4e27c47d124fULL, w1 ^ key);
}

// Numbers each distinct line in order of first appearance (open addressing, linear probing).
// The table holds only line numbers, 4 bytes a slot, their hashes kept by number: a table of
// hash and number took four times the fresh memory, most of a small diff's cost in page faults.
class Interner {
 public:
  explicit Interner(std::size_t expected) : key_(process_seed() ^ 0x2545f4914f6cdd1dULL) {
    std::size_t cap = 16;
    while (cap < expected * 2) cap <<= 1;
    slots_.assign(cap, kEmpty);
  }

  std::uint32_t intern(ByteView line) {
    std::uint64_t h = line_hash(line, key_);
    std::size_t mask = slots_.size() - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
      const std::uint32_t at = slots_[i];
      if (at == kEmpty) {
        auto id = static_cast<std::uint32_t>(texts_.size());
        slots_[i] = id;
        texts_.push_back(line);
        hashes_.push_back(h);
        if (texts_.size() * 2 > slots_.size()) grow();
        return id;
      }
      if (hashes_[at] == h) {
        ByteView t = texts_[at];
        if (t.size() == line.size() && std::memcmp(t.data(), line.data(), t.size()) == 0) return at;
      }
    }
  }
  std::size_t size() const { return texts_.size(); }

 private:
  static constexpr std::uint32_t kEmpty = UINT32_MAX;
  void grow() {
    std::vector<std::uint32_t> old = std::move(slots_);
    slots_.assign(old.size() * 2, kEmpty);
    std::size_t mask = slots_.size() - 1;
    for (const std::uint32_t id : old) {
      if (id == kEmpty) continue;
      std::size_t i = hashes_[id] & mask;
      while (slots_[i] != kEmpty) i = (i + 1) & mask;
      slots_[i] = id;
    }
  }
  std::uint64_t key_;
  std::vector<std::uint32_t> slots_;
  std::vector<ByteView> texts_;
  std::vector<std::uint64_t> hashes_;  // by line number
};

Vertex atom_vertex(const AtomId& id) { return Vertex{Vertex::Tag::Atom, id}; }

}  // namespace

std::vector<ByteView> split_lines(ByteView text) {
  std::vector<ByteView> out;
  const std::uint8_t* base = text.data();
  std::size_t pos = 0, n = text.size();
  while (pos < n) {
    auto* nl = static_cast<const std::uint8_t*>(std::memchr(base + pos, '\n', n - pos));
    std::size_t end = nl ? static_cast<std::size_t>(nl - base) + 1 : n;
    out.emplace_back(base + pos, end - pos);
    pos = end;
  }
  return out;
}

std::vector<Edit> diff_file(const NodeId& node, std::span<const std::pair<AtomId, Bytes>> old_lines,
                            ByteView new_text) {
  std::vector<AtomId> atoms;
  std::vector<ByteView> texts;
  atoms.reserve(old_lines.size());
  texts.reserve(old_lines.size());
  for (const auto& [id, text] : old_lines) {
    atoms.push_back(id);
    texts.emplace_back(text);
  }
  return diff_lines(node, atoms, texts, new_text);
}

namespace {

bool same_line(ByteView a, ByteView b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

// The pairs of equal lines the diff keeps, in order: the first `front` lines of both are known
// equal (when `ends_first`).
std::vector<std::pair<std::size_t, std::size_t>> paired_lines(std::span<const ByteView> old_lines,
                                                              std::span<const ByteView> new_lines, std::size_t front,
                                                              bool ends_first) {
  const std::size_t no = old_lines.size(), nn = new_lines.size();
  Interner interner(no + nn);
  std::vector<std::uint32_t> old_num(no), new_num(nn);
  for (std::size_t i = 0; i < no; ++i) old_num[i] = interner.intern(old_lines[i]);
  // Every old line is numbered before any new one, so a new line equal to an old one gets that
  // line's number from the interner: an edit of a long file leaves most lines where they were
  // counted from one end or the other, and those are compared instead of hashed and looked up.
  std::size_t back = 0;
  for (std::size_t i = 0; i < front; ++i) new_num[i] = old_num[i];
  if (ends_first) {
    const std::size_t both = std::min(no, nn);
    while (back < both - front && same_line(old_lines[no - 1 - back], new_lines[nn - 1 - back])) {
      new_num[nn - 1 - back] = old_num[no - 1 - back];
      ++back;
    }
  }
  for (std::size_t j = front; j < nn - back; ++j) new_num[j] = interner.intern(new_lines[j]);

  // Lines found on one side only are certainly deleted or inserted; the diff sees the rest.
  std::vector<std::uint8_t> seen(interner.size(), 0);  // bit 0 old, bit 1 new
  for (auto x : old_num) seen[x] |= 1;
  for (auto x : new_num) seen[x] |= 2;
  std::vector<std::uint32_t> old_kept, new_kept, old_pos, new_pos;
  old_kept.reserve(no);
  old_pos.reserve(no);
  new_kept.reserve(nn);
  new_pos.reserve(nn);
  for (std::size_t i = 0; i < no; ++i)
    if (seen[old_num[i]] == 3) old_kept.push_back(old_num[i]), old_pos.push_back(static_cast<std::uint32_t>(i));
  for (std::size_t j = 0; j < nn; ++j)
    if (seen[new_num[j]] == 3) new_kept.push_back(new_num[j]), new_pos.push_back(static_cast<std::uint32_t>(j));

  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  pairs.reserve(std::min(no, nn) + 1);
  for (const auto& r : myers(old_kept, new_kept))
    for (std::uint32_t t = 0; t < r.len; ++t) pairs.emplace_back(old_pos[r.a + t], new_pos[r.b + t]);
  return pairs;
}

}  // namespace

std::vector<Edit> diff_lines(const NodeId& node, std::span<const AtomId> old_atoms,
                             std::span<const ByteView> old_lines, ByteView new_text) {
  return detail::diff_lines(node, old_atoms, old_lines, new_text, true);
}

std::vector<Edit> detail::diff_lines(const NodeId& node, std::span<const AtomId> old_atoms,
                                     std::span<const ByteView> old_lines, ByteView new_text, bool ends_first) {
  const std::vector<ByteView> new_lines = split_lines(new_text);
  const std::size_t no = old_lines.size(), nn = new_lines.size();

  const std::size_t both = std::min(no, nn);
  std::size_t front = 0;
  if (ends_first)
    while (front < both && same_line(old_lines[front], new_lines[front])) ++front;
  // The pairs of equal lines, in order, and where the walk below starts on both sides.
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  std::size_t o = 0, n = 0;
  if (ends_first && front == both) {
    // One side runs on where the other ends (lines appended, or the last ones cut): the whole
    // way pairs exactly those first lines, found here without numbering or searching any.
    o = n = both;
  } else {
    pairs = paired_lines(old_lines, new_lines, front, ends_first);
  }
  pairs.emplace_back(no, nn);

  std::vector<AtomId> deleted;
  std::vector<Edit> inserts;
  for (const auto& [i, j] : pairs) {
    for (std::size_t d = o; d < i; ++d) deleted.push_back(old_atoms[d]);
    // Replaced lines: the new ones go before the first deleted one.
    if (n < j) {
      Lines lines = Lines::from_slices(std::span<const ByteView>(new_lines.data() + n, j - n));
      Vertex after = o == 0 ? Vertex::start() : atom_vertex(old_atoms[o - 1]);
      Vertex before = o < no ? atom_vertex(old_atoms[o]) : Vertex::end();
      inserts.push_back(Edit::insert(node, after, before, std::move(lines)));
    }
    o = i + 1;
    n = j + 1;
  }

  std::vector<Edit> out;
  out.reserve(inserts.size() + 1);
  if (!deleted.empty()) out.push_back(Edit::remove(node, ranges_of(deleted)));
  for (auto& e : inserts) out.push_back(std::move(e));
  return out;
}

std::vector<AtomRange> ranges_of(std::span<const AtomId> atoms) {
  std::vector<AtomRange> out;
  for (const auto& a : atoms) {
    if (!out.empty() && out.back().change == a.change && out.back().to == a.index && a.index != UINT32_MAX) {
      ++out.back().to;
      continue;
    }
    out.push_back(AtomRange{a.change, a.index, a.index + 1});
  }
  return out;
}

}  // namespace vek::diff
