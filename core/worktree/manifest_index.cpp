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
      [](Part& part, std::string_view piece) { part.lines.reserve(count_line_feeds(piece) + 1); },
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
    p.first = static_cast<std::uint32_t>(lines);
    lines += p.lines.size();
    out.parts_.push_back(std::move(p));
  }
  if (valid_utf8 != nullptr) *valid_utf8 = valid;
  if (!valid) return out;
  std::size_t cap = 16;
  while (cap < lines * 2) cap *= 2;
  out.slots_.assign(cap, 0);
  // In the text's order, a later line of a path taking the place of an earlier one.
  for (const Part& part : out.parts_)
    for (std::size_t k = 0; k < part.lines.size(); ++k) {
      const std::string_view path = out.path_of(part.lines[k], part);
      const auto id = static_cast<std::uint32_t>(part.first + k);
      for (std::size_t i = path_hash(path) & (cap - 1);; i = (i + 1) & (cap - 1)) {
        if (out.slots_[i] == 0) {
          ++out.count_;
        } else {
          const Part* held = nullptr;
          const Line& l = out.line(out.slots_[i] - 1, &held);
          if (out.path_of(l, *held) != path) continue;
        }
        out.slots_[i] = id + 1;
        break;
      }
    }
  for (const std::uint32_t slot : out.slots_) {
    if (slot == 0) continue;
    const u128 t = out.line(slot - 1).mtime();
    if (!(t + kRacyWindowNs < out.written)) {
      ++out.racy_count_;
      out.newest_racy_ = std::max(out.newest_racy_, t);
    }
  }
  return out;
}

const ManifestIndex::Line& ManifestIndex::line(std::uint32_t id, const Part** part) const {
  // The last part whose first id is not past `id`; there are at most a few dozen.
  auto it = std::upper_bound(parts_.begin(), parts_.end(), id,
                             [](std::uint32_t v, const Part& p) { return v < p.first; });
  const Part& p = *(it - 1);
  if (part != nullptr) *part = &p;
  return p.lines[id - p.first];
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

std::optional<std::uint32_t> ManifestIndex::find(std::string_view path) const {
  if (slots_.empty()) return std::nullopt;  // not made by parse
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = path_hash(path) & mask;; i = (i + 1) & mask) {
    const std::uint32_t slot = slots_[i];
    if (slot == 0) return std::nullopt;
    const Part* part = nullptr;
    const Line& l = line(slot - 1, &part);
    if (path_of(l, *part) == path) return slot - 1;
  }
}

std::optional<ManifestEntry> ManifestIndex::lookup(std::string_view path) const {
  const auto id = find(path);
  if (!id) return std::nullopt;
  return entry_at(line(*id).text_at, path);
}

std::optional<ManifestIndex::Brief> ManifestIndex::brief(std::string_view path) const {
  const auto id = find(path);
  if (!id) return std::nullopt;
  return brief_of(line(*id));
}

void ManifestIndex::each(const std::function<void(std::string_view, const ManifestEntry&)>& fn) const {
  for (const std::uint32_t slot : slots_) {
    if (slot == 0) continue;
    const Part* part = nullptr;
    const Line& l = line(slot - 1, &part);
    const std::string_view path = path_of(l, *part);
    fn(path, entry_at(l.text_at, path));
  }
}

void ManifestIndex::each_brief(const std::function<void(std::string_view, const Brief&)>& fn) const {
  for (const std::uint32_t slot : slots_) {
    if (slot == 0) continue;
    const Part* part = nullptr;
    const Line& l = line(slot - 1, &part);
    fn(path_of(l, *part), brief_of(l));
  }
}

}  // namespace vek
