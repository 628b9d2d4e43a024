#include "core/graph/file_view.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "core/graph/varint_io.hpp"

namespace vek {

namespace {

constexpr std::string_view kMagic = "vekview1";

using varint_io::Reader;

}  // namespace

std::optional<FileView> FileView::make(const NodeId& node, const Hash& key, const FileGraph& g,
                                       std::span<const Section> sections, ByteView bytes) {
  FileView v;
  v.node_ = node;
  v.key_ = key;
  v.bytes_.assign(bytes.begin(), bytes.end());
  for (const Section& s : sections) {
    if (!s.is_run()) return std::nullopt;
    v.sections_.push_back(s);
    v.atoms_.insert(v.atoms_.end(), s.run.begin(), s.run.end());
  }
  if (!v.index()) return std::nullopt;
  v.follow_starts_.reserve(v.atoms_.size() + 1);
  for (std::size_t i = 0; i < v.atoms_.size(); ++i) {
    // Each line is exactly its atom's text: the positions then name the atoms' own lines.
    const Atom* a = g.atom(v.atoms_[i]);
    auto text = g.line_text(v.atoms_[i]);
    if (a == nullptr || !a->alive() || !text || !std::ranges::equal(*text, v.line_text(i))) return std::nullopt;
    v.follow_starts_.push_back(static_cast<std::uint32_t>(v.follow_.size()));
    const std::size_t first = v.follow_.size();
    if (const SuccessorSet* next = g.successors(Vertex{Vertex::Tag::Atom, v.atoms_[i]}))
      for (const Vertex& s : *next) {
        if (!s.is_atom()) continue;
        const Atom* b = g.atom(s.atom);
        if (b != nullptr && b->alive()) v.follow_.push_back(s.atom.change);
      }
    std::sort(v.follow_.begin() + static_cast<std::ptrdiff_t>(first), v.follow_.end());
    v.follow_.erase(std::unique(v.follow_.begin() + static_cast<std::ptrdiff_t>(first), v.follow_.end()),
                    v.follow_.end());
  }
  v.follow_starts_.push_back(static_cast<std::uint32_t>(v.follow_.size()));
  return v;
}

namespace {

// Change ids are hashes already: a few of their bytes mixed with the line's index spread well.
std::size_t slot_hash(const AtomId& id) {
  std::uint64_t h;
  std::memcpy(&h, id.change.bytes.data(), sizeof h);
  return static_cast<std::size_t>((h ^ (id.index * 0x9E3779B97F4A7C15ull)) * 0xBF58476D1CE4E5B9ull >> 20);
}

}  // namespace

bool FileView::index() {
  line_starts_.clear();
  line_starts_.reserve(atoms_.size() + 1);
  std::size_t at = 0;
  for (std::size_t i = 0; i < atoms_.size(); ++i) {
    if (at >= bytes_.size()) return false;
    line_starts_.push_back(static_cast<std::uint32_t>(at));
    const void* nl = std::memchr(bytes_.data() + at, '\n', bytes_.size() - at);
    // Only the last line may lack its newline.
    if (nl == nullptr) {
      if (i + 1 != atoms_.size()) return false;
      at = bytes_.size();
    } else {
      at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(nl) - bytes_.data()) + 1;
    }
  }
  if (at != bytes_.size() || bytes_.size() > UINT32_MAX) return false;
  line_starts_.push_back(static_cast<std::uint32_t>(at));
  std::size_t size = 16;
  while (size < 2 * atoms_.size()) size *= 2;
  slots_.assign(size, 0);
  const std::size_t mask = size - 1;
  for (std::size_t i = 0; i < atoms_.size(); ++i) {
    for (std::size_t s = slot_hash(atoms_[i]) & mask;; s = (s + 1) & mask) {
      if (slots_[s] == 0) {
        slots_[s] = static_cast<std::uint32_t>(i + 1);
        break;
      }
      // An atom alive twice is no file the graph renders.
      if (atoms_[slots_[s] - 1] == atoms_[i]) return false;
    }
  }
  return true;
}

std::optional<std::size_t> FileView::position(const AtomId& id) const {
  if (slots_.empty()) return std::nullopt;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t s = slot_hash(id) & mask; slots_[s] != 0; s = (s + 1) & mask)
    if (atoms_[slots_[s] - 1] == id) return slots_[s] - 1;
  return std::nullopt;
}

ByteView FileView::line_text(std::size_t position) const {
  return ByteView(bytes_).subspan(line_starts_[position], line_starts_[position + 1] - line_starts_[position]);
}

std::span<const Hash> FileView::followers(std::size_t position) const {
  return std::span<const Hash>(follow_).subspan(follow_starts_[position],
                                                 follow_starts_[position + 1] - follow_starts_[position]);
}

Bytes FileView::encode() const {
  std::vector<Hash> changes;
  changes.reserve(atoms_.size() + follow_.size());
  for (const AtomId& a : atoms_) changes.push_back(a.change);
  changes.insert(changes.end(), follow_.begin(), follow_.end());
  const std::vector<Hash> table = varint_io::change_table(std::move(changes));
  auto place = [&](const Hash& h) { return varint_io::place_in(table, h); };
  Bytes out;
  out.reserve(bytes_.size() + atoms_.size() * 6 + table.size() * 32 + 128);
  varint_io::put_head(out, kMagic, node_, key_, table);
  varint_io::put(out, sections_.size());
  for (const Section& s : sections_) {
    varint_io::put(out, s.run.size());
    for (const AtomId& a : s.run) {
      varint_io::put(out, place(a.change));
      varint_io::put(out, a.index);
    }
  }
  for (std::size_t i = 0; i < atoms_.size(); ++i) {
    auto f = followers(i);
    varint_io::put(out, f.size());
    for (const Hash& h : f) varint_io::put(out, place(h));
  }
  varint_io::put(out, bytes_.size());
  out.insert(out.end(), bytes_.begin(), bytes_.end());
  return out;
}

std::optional<FileView> FileView::decode(ByteView bytes, const NodeId& node, const Hash& key) {
  Reader r{bytes};
  auto head = varint_io::read_head(r, kMagic, node, key);
  if (!head) return std::nullopt;
  const std::vector<Hash>& table = *head;
  FileView v;
  v.node_ = node;
  v.key_ = key;
  auto change = [&](std::uint64_t i) -> const Hash* {
    if (i >= table.size()) {
      r.ok = false;
      return nullptr;
    }
    return &table[static_cast<std::size_t>(i)];
  };
  v.sections_.resize(r.count(1));
  for (Section& s : v.sections_) {
    s.run.resize(r.count(2));
    for (AtomId& a : s.run) {
      const Hash* h = change(r.varint());
      const std::uint64_t index = r.varint();
      if (!r.ok || h == nullptr || index > UINT32_MAX) return std::nullopt;
      a = AtomId{*h, static_cast<std::uint32_t>(index)};
    }
    v.atoms_.insert(v.atoms_.end(), s.run.begin(), s.run.end());
  }
  if (!r.ok) return std::nullopt;
  v.follow_starts_.reserve(v.atoms_.size() + 1);
  for (std::size_t i = 0; i < v.atoms_.size(); ++i) {
    v.follow_starts_.push_back(static_cast<std::uint32_t>(v.follow_.size()));
    const std::size_t count = r.count(1);
    for (std::size_t j = 0; j < count; ++j) {
      const Hash* h = change(r.varint());
      if (!r.ok || h == nullptr) return std::nullopt;
      v.follow_.push_back(*h);
    }
  }
  v.follow_starts_.push_back(static_cast<std::uint32_t>(v.follow_.size()));
  const std::size_t size = r.count(1);
  const ByteView text = r.take(size);
  if (!r.ok || r.pos != bytes.size()) return std::nullopt;
  v.bytes_.assign(text.begin(), text.end());
  if (!v.index()) return std::nullopt;
  return v;
}

}  // namespace vek
