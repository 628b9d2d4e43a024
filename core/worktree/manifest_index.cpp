#include "core/worktree/manifest_index.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <string_view>
#include <utility>

#include "core/util/parallel.hpp"
#include "core/util/text_lines.hpp"

namespace vek {

namespace {

std::size_t path_hash(std::string_view path) { return std::hash<std::string_view>{}(path); }

// What one piece of the text holds: its header lines and where its entry lines' paths start.
struct PieceLines {
  std::string_view text;
  std::optional<bool> conflicted, uncommitted;
  std::optional<u128> written;
  std::vector<std::uint32_t> paths;
};

}  // namespace

std::optional<ManifestIndex> ManifestIndex::parse(ManifestText text) {
  ManifestIndex out;
  out.text_ = std::move(text);
  const std::string_view all = out.text();
  // An offset plus one must fit in 32 bits.
  if (all.size() >= 0xFFFFFFFFu) return std::nullopt;

  std::vector<PieceLines> pieces;
  for (std::string_view p : manifest::line_pieces(all)) pieces.push_back(PieceLines{p});
  auto read_piece = [&](std::size_t i) {
    PieceLines& p = pieces[i];
    util::for_each_line(p.text, [&](std::string_view line) {
      if (manifest::read_header_line(line, p.conflicted, p.uncommitted, p.written)) return;
      if (auto path = manifest::entry_line_path(line))
        p.paths.push_back(static_cast<std::uint32_t>(path->data() - all.data()));
    });
  };
  // A small manifest is one piece, read here: starting the pool's threads would cost more.
  if (pieces.size() == 1) read_piece(0);
  else util::parallel_for(std::size_t{0}, pieces.size(), read_piece);

  std::size_t lines = 0;
  for (const PieceLines& p : pieces) {
    if (p.conflicted) out.conflicted = *p.conflicted;
    if (p.uncommitted) out.uncommitted = *p.uncommitted;
    if (p.written) out.written = *p.written;
    lines += p.paths.size();
  }
  std::size_t cap = 16;
  while (cap < lines * 2) cap *= 2;
  out.slots_.assign(cap, 0);
  // In the text's order, a later line of a path taking the place of an earlier one.
  for (const PieceLines& p : pieces)
    for (const std::uint32_t at : p.paths) {
      const std::string_view path = out.path_at(at);
      for (std::size_t i = path_hash(path) & (cap - 1);; i = (i + 1) & (cap - 1)) {
        if (out.slots_[i] == 0) ++out.count_;
        else if (out.path_at(out.slots_[i] - 1) != path) continue;
        out.slots_[i] = at + 1;
        break;
      }
    }
  for (const std::uint32_t slot : out.slots_) {
    if (slot == 0) continue;
    const std::size_t start = out.line_start(slot - 1);
    const u128 t = manifest::entry_line_time(all.substr(start, slot - 1 - start));
    if (!(t + kRacyWindowNs < out.written)) {
      ++out.racy_count_;
      out.newest_racy_ = std::max(out.newest_racy_, t);
    }
  }
  return out;
}

std::string_view ManifestIndex::path_at(std::size_t at) const {
  const std::string_view all = text();
  const std::size_t nl = all.find('\n', at);
  if (nl == std::string_view::npos) return all.substr(at);
  // A "\r" before the line feed is not part of the line.
  const std::size_t end = nl > at && all[nl - 1] == '\r' ? nl - 1 : nl;
  return all.substr(at, end - at);
}

std::size_t ManifestIndex::line_start(std::size_t at) const {
  const void* nl = ::memrchr(text().data(), '\n', at);
  return nl == nullptr ? 0 : static_cast<std::size_t>(static_cast<const char*>(nl) - text().data()) + 1;
}

ManifestEntry ManifestIndex::entry_at(std::size_t at, std::string_view path) const {
  const std::size_t start = line_start(at);
  return manifest::entry_line_value(text().substr(start, at + path.size() - start));
}

std::optional<ManifestEntry> ManifestIndex::lookup(std::string_view path) const {
  if (slots_.empty()) return std::nullopt;  // not made by parse
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = path_hash(path) & mask;; i = (i + 1) & mask) {
    const std::uint32_t slot = slots_[i];
    if (slot == 0) return std::nullopt;
    if (path_at(slot - 1) == path) return entry_at(slot - 1, path);
  }
}

void ManifestIndex::each(const std::function<void(std::string_view, const ManifestEntry&)>& fn) const {
  for (const std::uint32_t slot : slots_) {
    if (slot == 0) continue;
    const std::string_view path = path_at(slot - 1);
    fn(path, entry_at(slot - 1, path));
  }
}

}  // namespace vek
