#include "core/worktree/manifest_index.hpp"

#include <algorithm>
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
        part.paths.append(path);
        part.lines.push_back(l);
        part.hashes.push_back(static_cast<std::uint32_t>(path_hash(path)));  // here, on the piece's thread, not when filling the slots
      },
      [&out](Part& part, std::string_view piece) {
        part.paths.shrink_to_fit();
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
  // In the text's order, a later line of a path taking the place of an earlier one.
  for (std::size_t n = 0; n < out.parts_.size(); ++n) {
    Part& part = out.parts_[n];
    for (std::size_t k = 0; k < part.lines.size(); ++k) {
      const std::string_view path = out.path_of(part.lines[k], part);
      const std::size_t hash = part.hashes[k];
      for (std::size_t i = hash & (cap - 1);; i = (i + 1) & (cap - 1)) {
        const Slot held = out.slots_[i];
        if (held == 0) {
          ++out.count_;
        } else if (out.path_of(out.line_of(held), out.part_of(held)) != path) {
          continue;
        }
        out.slots_[i] = slot_of(n, k);
        break;
      }
    }
    part.hashes = {};
  }
  for (const Slot slot : out.slots_) {
    if (slot == 0) continue;
    const u128 t = out.line_of(slot).mtime();
    if (!(t + kRacyWindowNs < out.written)) {
      ++out.racy_count_;
      out.newest_racy_ = std::max(out.newest_racy_, t);
    }
  }
  return out;
}

std::string_view ManifestIndex::path_of(const Line& l, const Part& p) {
  const auto next = static_cast<std::size_t>(&l - p.lines.data()) + 1;
  const std::size_t end = next < p.lines.size() ? p.lines[next].path_at : p.paths.size();
  return std::string_view(p.paths).substr(l.path_at, end - l.path_at);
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

const ManifestIndex::Line* ManifestIndex::find(std::string_view path) const {
  if (slots_.empty()) return nullptr;  // not made by parse
  const std::size_t mask = slots_.size() - 1;
  const std::size_t hash = path_hash(path);
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot slot = slots_[i];
    if (slot == 0) return nullptr;
    const Line& l = line_of(slot);
    if (path_of(l, part_of(slot)) == path) return &l;
  }
}

std::optional<ManifestEntry> ManifestIndex::lookup(std::string_view path) const {
  const Line* l = find(path);
  if (l == nullptr) return std::nullopt;
  return entry_at(l->text_at, path);
}

std::optional<ManifestIndex::Brief> ManifestIndex::brief(std::string_view path) const {
  const Line* l = find(path);
  if (l == nullptr) return std::nullopt;
  return brief_of(*l);
}

void ManifestIndex::each(const std::function<void(std::string_view, const ManifestEntry&)>& fn) const {
  for (const Slot slot : slots_) {
    if (slot == 0) continue;
    const Line& l = line_of(slot);
    const std::string_view path = path_of(l, part_of(slot));
    fn(path, entry_at(l.text_at, path));
  }
}

void ManifestIndex::each_brief(const std::function<void(std::string_view, const Brief&)>& fn) const {
  for (const Slot slot : slots_) {
    if (slot == 0) continue;
    const Line& l = line_of(slot);
    fn(path_of(l, part_of(slot)), brief_of(l));
  }
}

}  // namespace vek
