#include "core/worktree/manifest_index.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <string_view>
#include <utility>

#include "core/util/count_byte.hpp"
#include "core/worktree/manifest_pieces.hpp"

namespace vek {

namespace {

std::size_t path_hash(std::string_view path) { return std::hash<std::string_view>{}(path); }

std::size_t count_line_feeds(std::string_view text) { return util::count_byte(text, '\n'); }

}  // namespace

std::optional<ManifestIndex> ManifestIndex::parse(ManifestText text, bool* valid_utf8) {
  ManifestIndex out;
  out.text_ = std::move(text);
  const std::string_view all = out.text();
  // An offset plus one must fit in 32 bits, and a digest's length in 31.
  if (all.size() >= 0x7FFFFFFFu) return std::nullopt;

  auto read = manifest::read_pieces<Part>(
      all, valid_utf8 != nullptr,
      [](Part& part, std::string_view piece) {
        const std::size_t lines = count_line_feeds(piece) + 1;
        part.lines.reserve(lines);
        part.hashes.reserve(lines);
      },
      [all](Part& part, std::string_view path, const ManifestEntry& e) {
        Line l;
        l.size = e.size;
        l.mtime_low = static_cast<std::uint64_t>(e.mtime_ns);
        l.mtime_high = static_cast<std::uint64_t>(e.mtime_ns >> 64);
        l.path_at = static_cast<std::uint32_t>(part.paths.size());
        l.text_at = static_cast<std::uint32_t>(path.data() - all.data());
        l.digest_at = static_cast<std::uint32_t>(e.digest.data() - all.data());
        // A text below 2 GiB holds no digest whose length reaches the top bit.
        l.digest_size_exec = static_cast<std::uint32_t>(e.digest.size()) | (e.executable ? Line::kExecutable : 0);
        hold_path(part, path);
        part.lines.push_back(l);
        part.hashes.push_back(static_cast<std::uint32_t>(path_hash(path)));  // here, on the piece's thread, not when filling the slots
      },
      [&out](Part& part, std::string_view piece) {
        part.paths.shrink_to_fit();
        part.last = {};
        // What the index holds of these lines is all a metadata check reads: the pages go back
        // as each piece is done, so that the whole text is never resident at once.
        out.text_.let_go_of(piece);
      });
  out.text_.let_go_of(all);  // the pages pieces shared

  if (read.conflicted) out.conflicted = *read.conflicted;
  if (read.uncommitted) out.uncommitted = *read.uncommitted;
  if (read.written) out.written = *read.written;
  const bool valid = read.valid;
  std::size_t lines = 0;
  for (Part& p : read.parts) {
    lines += p.lines.size();
    out.parts_.push_back(std::move(p));
  }
  if (valid_utf8 != nullptr) *valid_utf8 = valid;
  if (!valid) return out;
  if (out.parts_.size() > kMostParts) return std::nullopt;
  for (const Part& part : out.parts_)
    if (part.lines.size() >= kMostPartLines) return std::nullopt;
  // A text below 2 GiB has too few lines to need 2^32 slots: 32 bits of a hash place a path.
  std::size_t cap = 16;
  while (cap < lines * 2) cap *= 2;
  out.slots_.assign(cap, 0);
  // In the text's order, a later line of a path taking the place of an earlier one. Paths are
  // compared only where their hashes are the same: the paths are held by what they share.
  std::string path;
  for (std::size_t n = 0; n < out.parts_.size(); ++n) {
    const Part& part = out.parts_[n];
    for (std::size_t k = 0; k < part.lines.size(); ++k) {
      const std::uint32_t hash = part.hashes[k];
      for (std::size_t i = hash & (cap - 1);; i = (i + 1) & (cap - 1)) {
        const Slot held = out.slots_[i];
        if (held == 0) {
          ++out.count_;
        } else {
          const Part& held_part = out.part_of(held);
          if (held_part.hashes[place_of(held)] != hash) continue;
          path_into(part, k, path);
          if (!path_is(held_part, place_of(held), path)) continue;
        }
        out.slots_[i] = slot_of(n, k);
        break;
      }
    }
  }
  for (Part& part : out.parts_) std::vector<std::uint32_t>().swap(part.hashes);
  for (const Slot slot : out.slots_) {
    if (slot == 0) continue;
    const u128 t = out.line_of(slot).mtime();
    if (!(t + kRacyWindowNs < out.written)) {
      ++out.racy_count_;
      out.racy_bytes_ += out.line_of(slot).size;
      out.newest_racy_ = std::max(out.newest_racy_, t);
    }
  }
  return out;
}

void ManifestIndex::hold_path(Part& p, std::string_view path) {
  std::size_t shared = 0;
  if (p.lines.size() % kWholePathEvery != 0) {
    // Eight bytes at a time: the first that differs is the first set byte of their xor in
    // memory order.
    const std::size_t most = std::min(path.size(), p.last.size());
    while (shared + 8 <= most) {
      std::uint64_t a, b;
      std::memcpy(&a, path.data() + shared, 8);
      std::memcpy(&b, p.last.data() + shared, 8);
      if (a != b) {
        const std::uint64_t x = a ^ b;
        shared += static_cast<std::size_t>(std::endian::native == std::endian::little ? std::countr_zero(x)
                                                                                      : std::countl_zero(x)) / 8;
        break;
      }
      shared += 8;
    }
    if (shared + 8 > most)
      while (shared < most && path[shared] == p.last[shared]) ++shared;
  }
  for (std::size_t v = shared; true; v >>= 7) {
    if (v < 0x80) {
      p.paths.push_back(static_cast<char>(v));
      break;
    }
    p.paths.push_back(static_cast<char>(0x80 | (v & 0x7F)));
  }
  p.paths.append(path.substr(shared));
  p.last = path;
}

namespace {

// The shared count that opens a held path at `p`; `p` is moved past it.
std::size_t read_shared(const char*& p) {
  std::size_t v = 0;
  for (int bits = 0;; bits += 7) {
    const auto b = static_cast<unsigned char>(*p++);
    v |= std::size_t{b & 0x7Fu} << bits;
    if ((b & 0x80) == 0) return v;
  }
}

}  // namespace

ManifestIndex::HeldPath ManifestIndex::held_path(const Part& p, std::size_t k) {
  const std::size_t end = k + 1 < p.lines.size() ? p.lines[k + 1].path_at : p.paths.size();
  const char* at = p.paths.data() + p.lines[k].path_at;
  HeldPath out;
  out.shared = read_shared(at);
  out.rest = std::string_view(at, static_cast<std::size_t>(p.paths.data() + end - at));
  return out;
}

bool ManifestIndex::path_is(const Part& p, std::size_t k, std::string_view path) {
  const char* const base = p.paths.data();
  const Line* const lines = p.lines.data();
  // Each held path ends where the next line's begins.
  const std::size_t end = k + 1 < p.lines.size() ? lines[k + 1].path_at : p.paths.size();
  std::size_t begin = lines[k].path_at;
  const char* at = base + begin;
  std::size_t n = read_shared(at);
  const std::size_t rest = static_cast<std::size_t>(base + end - at);
  if (path.size() != n + rest || std::memcmp(path.data() + n, at, rest) != 0) return false;
  // The shared bytes, from the lines before: each holds some of them after what it shares in
  // turn, down to a line held whole.
  while (n > 0) {
    begin = lines[--k].path_at;
    at = base + begin;
    const std::size_t shared = read_shared(at);
    if (n > shared) {
      if (std::memcmp(path.data() + shared, at, n - shared) != 0) return false;
      n = shared;
    }
  }
  return true;
}

void ManifestIndex::path_into(const Part& p, std::size_t k, std::string& out) {
  out.clear();
  for (std::size_t j = k - k % kWholePathEvery; j <= k; ++j) {
    const HeldPath h = held_path(p, j);
    out.resize(h.shared);
    out.append(h.rest);
  }
}

std::size_t ManifestIndex::line_start(std::size_t at) const {
  const void* nl = ::memrchr(text().data(), '\n', at);
  return nl == nullptr ? 0 : static_cast<std::size_t>(static_cast<const char*>(nl) - text().data()) + 1;
}

ManifestEntry ManifestIndex::entry_at(std::size_t at, std::string_view path) const {
  const std::size_t start = line_start(at);
  return manifest::entry_line_value(text().substr(start, at + path.size() - start));
}

ManifestIndex::Brief ManifestIndex::brief_of(const Line& l) const {
  return Brief{l.mtime(), l.size, l.executable(), text().substr(l.digest_at, l.digest_size())};
}

ManifestIndex::Slot ManifestIndex::find(std::string_view path) const {
  if (slots_.empty()) return 0;  // not made by parse
  const std::size_t mask = slots_.size() - 1;
  const std::size_t hash = path_hash(path);
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot slot = slots_[i];
    if (slot == 0 || path_is(part_of(slot), place_of(slot), path)) return slot;
  }
}

std::optional<ManifestEntry> ManifestIndex::lookup(std::string_view path) const {
  const Slot slot = find(path);
  if (slot == 0) return std::nullopt;
  return entry_at(line_of(slot).text_at, path);
}

std::optional<ManifestIndex::Brief> ManifestIndex::brief(std::string_view path) const {
  const Slot slot = find(path);
  if (slot == 0) return std::nullopt;
  return brief_of(line_of(slot));
}

std::optional<ManifestIndex::Brief> ManifestIndex::brief(std::string_view path, LineId& line) const {
  const Slot slot = find(path);
  if (slot == 0) return std::nullopt;
  line = slot;
  return brief_of(line_of(slot));
}

void ManifestIndex::each(const std::function<void(std::string_view, const ManifestEntry&)>& fn) const {
  std::string path;
  for (const Slot slot : slots_) {
    if (slot == 0) continue;
    path_into(part_of(slot), place_of(slot), path);
    fn(path, entry_at(line_of(slot).text_at, path));
  }
}

void ManifestIndex::each_brief(const std::function<void(std::string_view, const Brief&)>& fn) const {
  std::string path;
  for (const Slot slot : slots_) {
    if (slot == 0) continue;
    path_into(part_of(slot), place_of(slot), path);
    fn(path, brief_of(line_of(slot)));
  }
}

}  // namespace vek
