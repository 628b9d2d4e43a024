#include "core/worktree/scan_manifest.hpp"

#include <algorithm>
#include <functional>

#include "core/util/parallel.hpp"
#include "core/worktree/manifest_pieces.hpp"

namespace vek {

namespace {

std::size_t path_hash(std::string_view path) { return std::hash<std::string_view>{}(path); }

}  // namespace

void ScanManifest::add(Part& part, std::string_view path, const ManifestEntry& e) {
  Row& r = part.rows.emplace_back();
  r.size_ = e.size;
  r.mtime_low_ = static_cast<std::uint64_t>(e.mtime_ns);
  r.mtime_high_ = static_cast<std::uint64_t>(e.mtime_ns >> 64);
  if (e.executable) r.flags_ |= Row::kExecutable;
  r.path_at_ = static_cast<std::uint32_t>(part.paths.size());
  part.paths.append(path);
  set_hashes(part, static_cast<std::uint32_t>(part.rows.size() - 1), e.digest, e.graph_key, e.content_hash);
}

void ScanManifest::set_hashes(Part& part, std::uint32_t row, std::string_view digest,
                              std::optional<std::string_view> key, const std::optional<Hash>& content) {
  Row& r = part.rows[row];
  if (auto d = lower_hex_hash(digest)) {
    r.digest_ = *d;
    r.flags_ |= Row::kDigest;
  }
  if (key)
    if (auto k = lower_hex_hash(*key)) {
      r.graph_key_ = *k;
      r.flags_ |= Row::kGraphKey;
    }
  if (content) {
    part.content_hashes.emplace_back(row, *content);
    r.flags_ |= Row::kContentHash;
  }
}

ScanManifest ScanManifest::parse(ManifestText text, bool* valid_utf8) {
  ScanManifest out;
  auto read = manifest::read_pieces<Part>(
      text.view(), valid_utf8 != nullptr, [](Part&, std::string_view) {},
      [&out](Part& part, std::string_view path, const ManifestEntry& e) { out.add(part, path, e); },
      [&text](Part& part, std::string_view piece) {
        part.rows.shrink_to_fit();
        part.paths.shrink_to_fit();
        // Nothing points into the text: its pages go back as each piece is done.
        text.let_go_of(piece);
      });
  if (read.conflicted) out.conflicted = *read.conflicted;
  if (read.uncommitted) out.uncommitted = *read.uncommitted;
  if (read.written) out.written_ = *read.written;
  const bool valid = read.valid;
  std::uint32_t rows = 0;
  for (Part& p : read.parts) {
    p.first = rows;
    rows += static_cast<std::uint32_t>(p.rows.size());
    out.parts_.push_back(std::move(p));
  }
  if (valid_utf8 != nullptr) *valid_utf8 = valid;
  out.finish();
  return out;
}

ScanManifest ScanManifest::of(const Manifest& m) {
  ScanManifest out;
  out.conflicted = m.conflicted;
  out.uncommitted = m.uncommitted;
  out.written_ = m.written();
  // A large tree's rows are made in parts on the pool, each a stretch of the path order.
  const ManifestEntries& entries = m.entries();
  const std::size_t n = entries.size();
  constexpr std::size_t kPartRows = 8192;
  out.parts_.resize(std::max<std::size_t>(1, (n + kPartRows - 1) / kPartRows));
  auto convert = [&](std::size_t p) {
    Part& part = out.parts_[p];
    const std::size_t end = std::min(n, (p + 1) * kPartRows);
    part.rows.reserve(end - p * kPartRows);
    for (std::size_t i = p * kPartRows; i < end; ++i) out.add(part, entries.begin()[i].first, entries.begin()[i].second);
  };
  if (out.parts_.size() == 1) convert(0);
  else util::parallel_for(std::size_t{0}, out.parts_.size(), convert);
  std::uint32_t rows = 0;
  for (Part& p : out.parts_) {
    p.first = rows;
    rows += static_cast<std::uint32_t>(p.rows.size());
  }
  out.finish();
  return out;
}

ScanManifest ScanManifest::of(ManifestIndex&& index) {
  const std::string_view text = index.text();
  std::size_t lines = 0;
  for (const ManifestIndex::Part& p : index.parts_) lines += p.lines.size();
  // Each path once and in order across the parts, as a written manifest has them; else the
  // rows' order, and which line of a path wins, are settled by reading the text as parse does.
  bool ordered = lines == index.count_;
  std::string last, first;
  for (std::size_t n = 1; n < index.parts_.size() && ordered; ++n) {
    const ManifestIndex::Part& before = index.parts_[n - 1];
    const ManifestIndex::Part& after = index.parts_[n];
    if (!before.lines.empty() && !after.lines.empty()) {
      ManifestIndex::path_into(before, before.lines.size() - 1, last);
      ManifestIndex::path_into(after, 0, first);
      ordered = last < first;
    }
  }
  std::vector<std::uint8_t> part_ordered(index.parts_.size(), 1);
  ScanManifest out;
  if (ordered) {
    out.parts_.resize(index.parts_.size());
    auto convert = [&](std::size_t n) {
      ManifestIndex::Part& from = index.parts_[n];
      Part& to = out.parts_[n];
      to.rows.resize(from.lines.size());
      // The index holds each path by what it shares with the one before; the rows whole.
      std::size_t room = 0;
      for (std::size_t k = 0; k < from.lines.size(); ++k) {
        const ManifestIndex::HeldPath h = ManifestIndex::held_path(from, k);
        room += h.shared + h.rest.size();
      }
      std::string paths;
      paths.reserve(room);
      std::string_view before;
      for (std::size_t k = 0; k < from.lines.size(); ++k) {
        const ManifestIndex::Line& l = from.lines[k];
        const ManifestIndex::HeldPath h = ManifestIndex::held_path(from, k);
        const std::size_t at = paths.size();
        paths.append(before.substr(0, h.shared));
        paths.append(h.rest);
        const std::string_view path = std::string_view(paths).substr(at);
        if (k > 0 && !(before < path)) {
          part_ordered[n] = 0;
          return;
        }
        before = path;
        Row& r = to.rows[k];
        r.size_ = l.size;
        r.mtime_low_ = l.mtime_low;
        r.mtime_high_ = l.mtime_high;
        r.path_at_ = static_cast<std::uint32_t>(at);
        if (l.executable()) r.flags_ |= Row::kExecutable;
        // Between the digest and the path lie the content hash, the graph key and the
        // executable mark, each followed by a tab: the line has exactly seven fields.
        const std::size_t from_at = std::size_t{l.digest_at} + l.digest_size() + 1;
        const std::string_view between = text.substr(from_at, l.text_at - from_at);
        const std::size_t tab = between.find('\t');
        const std::string_view content = between.substr(0, tab);
        const std::string_view key = between.substr(tab + 1, between.find('\t', tab + 1) - tab - 1);
        set_hashes(to, static_cast<std::uint32_t>(k), text.substr(l.digest_at, l.digest_size()),
                   key != "-" ? std::optional<std::string_view>(key) : std::nullopt,
                   content != "-" ? Hash::from_hex(content) : std::nullopt);
      }
      to.paths = std::move(paths);
      std::string().swap(from.paths);
      // The index's lines are not asked again: the slots name lines by place alone.
      std::vector<ManifestIndex::Line>().swap(from.lines);
    };
    if (index.parts_.size() == 1) convert(0);
    else util::parallel_for(std::size_t{0}, index.parts_.size(), convert);
    for (std::uint8_t o : part_ordered) ordered = ordered && o != 0;
  }
  if (!ordered) return parse(std::move(index.text_));
  index.text_.let_go_of(text);

  out.conflicted = index.conflicted;
  out.uncommitted = index.uncommitted;
  out.written_ = index.written;
  std::uint32_t rows = 0;
  for (Part& p : out.parts_) {
    p.first = rows;
    rows += static_cast<std::uint32_t>(p.rows.size());
  }
  out.count_ = rows;
  // The index's table places each path where finish would: the same hash, the same size, the
  // lines taken in the same order. Its slots name a part and a line, these a row id.
  out.slots_.resize(index.slots_.size());
  for (std::size_t i = 0; i < index.slots_.size(); ++i) {
    const ManifestIndex::Slot slot = index.slots_[i];
    if (slot == 0) continue;
    const std::size_t part = (slot - 1) >> ManifestIndex::kPlaceBits;
    const std::size_t k = (slot - 1) & ManifestIndex::kMostPartLines;
    out.slots_[i] = out.parts_[part].first + static_cast<std::uint32_t>(k) + 1;
  }
  // The lines are the rows in path order here, so a line's row id is its place.
  auto mark = [&](std::vector<ManifestIndex::LineId>& lines, std::vector<std::uint64_t>& bits) {
    if (lines.empty()) return;
    bits.assign((std::size_t{rows} + 63) / 64, 0);
    for (const ManifestIndex::LineId line : lines) {
      const std::size_t part = (line - 1) >> ManifestIndex::kPlaceBits;
      const std::size_t k = (line - 1) & ManifestIndex::kMostPartLines;
      if (line == 0 || part >= out.parts_.size() || k >= out.parts_[part].rows.size()) continue;
      const std::uint32_t rank = out.parts_[part].first + static_cast<std::uint32_t>(k);
      bits[rank / 64] |= std::uint64_t{1} << (rank % 64);
    }
    std::vector<ManifestIndex::LineId>().swap(lines);
  };
  mark(index.found_as_recorded, out.found_);
  mark(index.found_by_content, out.read_);
  return out;
}

const ScanManifest::Row& ScanManifest::row(std::uint32_t id, const Part** part) const {
  // The last part whose first id is not past `id`; there are at most a few dozen.
  auto it = std::upper_bound(parts_.begin(), parts_.end(), id, [](std::uint32_t v, const Part& p) { return v < p.first; });
  const Part& p = *(it - 1);
  *part = &p;
  return p.rows[id - p.first];
}

std::string_view ScanManifest::path_of(const Row& r, const Part& p) {
  const auto next = static_cast<std::size_t>(&r - p.rows.data()) + 1;
  const std::size_t end = next < p.rows.size() ? p.rows[next].path_at_ : p.paths.size();
  return std::string_view(p.paths).substr(r.path_at_, end - r.path_at_);
}

void ScanManifest::finish() {
  std::uint32_t total = 0;
  for (const Part& p : parts_) total += static_cast<std::uint32_t>(p.rows.size());
  auto path_at = [&](std::uint32_t id) {
    const Part* part = nullptr;
    const Row& r = row(id, &part);
    return path_of(r, *part);
  };
  // Written manifests are sorted with one line per path; anything else is put in order here,
  // the last line of a path winning.
  // Each part's rows are looked at on the pool (their order, their paths' hashes), then the
  // paths where one part meets the next.
  std::vector<std::size_t> hashes(total);
  std::vector<std::uint8_t> part_ordered(parts_.size(), 1);
  auto look = [&](std::size_t n) {
    const Part& part = parts_[n];
    std::string_view before;
    for (std::size_t k = 0; k < part.rows.size(); ++k) {
      const std::string_view path = path_of(part.rows[k], part);
      if (k > 0 && !(before < path)) part_ordered[n] = 0;
      hashes[part.first + k] = path_hash(path);
      before = path;
    }
  };
  if (parts_.size() == 1) look(0);
  else util::parallel_for(std::size_t{0}, parts_.size(), look);
  bool ordered = std::ranges::all_of(part_ordered, [](std::uint8_t o) { return o != 0; });
  for (std::size_t n = 0; n < parts_.size() && ordered; ++n)
    if (parts_[n].first > 0 && !parts_[n].rows.empty())
      ordered = path_at(parts_[n].first - 1) < path_at(parts_[n].first);
  if (!ordered) {
    order_.resize(total);
    for (std::uint32_t id = 0; id < total; ++id) order_[id] = id;
    std::stable_sort(order_.begin(), order_.end(), [&](std::uint32_t a, std::uint32_t b) { return path_at(a) < path_at(b); });
    std::size_t kept = 0;
    for (std::size_t i = 0; i < order_.size(); ++i)
      if (i + 1 == order_.size() || path_at(order_[i + 1]) != path_at(order_[i])) order_[kept++] = order_[i];
    order_.resize(kept);
    order_.shrink_to_fit();
  }
  count_ = ordered ? total : static_cast<std::uint32_t>(order_.size());
  std::size_t cap = 16;
  while (cap < std::size_t{count_} * 2) cap *= 2;
  slots_.assign(cap, 0);
  for (std::uint32_t k = 0; k < count_; ++k) {
    const std::uint32_t id = ordered ? k : order_[k];
    std::size_t at = hashes[id] & (cap - 1);
    while (slots_[at] != 0) at = (at + 1) & (cap - 1);
    slots_[at] = k + 1;
  }
}

const ScanManifest::Row* ScanManifest::find(std::string_view path) const {
  std::uint32_t rank = 0;
  return find(path, rank);
}

const ScanManifest::Row* ScanManifest::find(std::string_view path, std::uint32_t& rank) const {
  if (count_ == 0) return nullptr;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t at = path_hash(path) & mask;; at = (at + 1) & mask) {
    const std::uint32_t slot = slots_[at];
    if (slot == 0) return nullptr;
    const std::uint32_t k = slot - 1;
    const Part* part = nullptr;
    const Row& r = row(order_.empty() ? k : order_[k], &part);
    if (path_of(r, *part) == path) {
      rank = k;
      return &r;
    }
  }
}

std::optional<Hash> ScanManifest::content_hash(const Row& r) const {
  if (!r.has_content_hash()) return std::nullopt;
  for (const Part& p : parts_) {
    if (p.rows.empty() || &r < p.rows.data() || &r >= p.rows.data() + p.rows.size()) continue;
    const auto index = static_cast<std::uint32_t>(&r - p.rows.data());
    auto it = std::lower_bound(p.content_hashes.begin(), p.content_hashes.end(), index,
                               [](const std::pair<std::uint32_t, Hash>& c, std::uint32_t i) { return c.first < i; });
    if (it != p.content_hashes.end() && it->first == index) return it->second;
  }
  return std::nullopt;
}

std::uint64_t ScanManifest::racy_bytes() const {
  // Marks come only with a manifest made from an index, whose row ids are places in path order.
  std::uint64_t bytes = 0;
  for (const Part& p : parts_)
    for (std::uint32_t k = 0; k < p.rows.size(); ++k) {
      const Row& r = p.rows[k];
      if (!(r.mtime_ns() + kRacyWindowNs < written_) && !found_by_content(p.first + k)) bytes += r.size();
    }
  return bytes;
}

bool ScanManifest::vouches_for(std::string_view path, const FileStat& stat) const {
  const Row* r = find(path);
  return r != nullptr && r->size() == stat.size && r->mtime_ns() == stat.mtime_ns &&
         stat.mtime_ns + kRacyWindowNs < written_;
}

}  // namespace vek
