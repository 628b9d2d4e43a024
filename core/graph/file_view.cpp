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
  auto text = std::make_shared<const Bytes>(bytes.begin(), bytes.end());
  const ByteView held(*text);
  auto v = make_borrowing(node, key, g, sections, held);
  if (v) v->owner_ = std::move(text);
  return v;
}

void FileView::hold_text() {
  if (owner_) return;
  auto text = std::make_shared<const Bytes>(text_.begin(), text_.end());
  text_ = ByteView(*text);
  owner_ = std::move(text);
}

std::optional<FileView> FileView::make_borrowing(const NodeId& node, const Hash& key, const FileGraph& g,
                                                 std::span<const Section> sections, ByteView bytes) {
  FileView v;
  v.node_ = node;
  v.key_ = key;
  // A file of one run (the usual case) is read from that run, not from a copy of it.
  std::vector<AtomId> joined;
  std::size_t total = 0;
  for (const Section& s : sections) {
    if (!s.is_run()) return std::nullopt;
    total += s.run.size();
    v.section_ends_.push_back(static_cast<std::uint32_t>(total));
  }
  if (sections.size() > 1) {
    joined.reserve(total);
    for (const Section& s : sections) joined.insert(joined.end(), s.run.begin(), s.run.end());
  }
  const std::span<const AtomId> atoms = sections.size() == 1 ? std::span<const AtomId>(sections[0].run)
                                                             : std::span<const AtomId>(joined);
  // Each line's atom, alive and with its text, looked up once: a successor that is the next line is then known
  // alive without a lookup of its own (most lines are followed by the next and nothing else).
  std::vector<const Atom*> alive;
  alive.reserve(atoms.size());
  for (const AtomId& id : atoms) {
    const Atom* a = g.atom(id);
    if (a == nullptr || !a->alive() || !a->text) return std::nullopt;
    alive.push_back(a);
  }
  // What follows each line, by hash first: the table of changes is made of these and the lines.
  // The hashes are read where the graph holds them, and most lines have one follower: sized
  // for that, the list is written once instead of grown and copied.
  std::vector<const Hash*> follow;
  follow.reserve(atoms.size());
  std::vector<std::uint32_t> follow_starts;
  follow_starts.reserve(atoms.size() + 1);
  // The table takes each change once: a follower's change is listed when it differs from the
  // one listed last.
  std::vector<Hash> changes;
  for (const AtomId& a : atoms)
    if (changes.empty() || changes.back() != a.change) changes.push_back(a.change);
  for (std::size_t i = 0; i < atoms.size(); ++i) {
    follow_starts.push_back(static_cast<std::uint32_t>(follow.size()));
    const std::size_t first = follow.size();
    const AtomId* next_line = i + 1 < atoms.size() ? &atoms[i + 1] : nullptr;
    if (const SuccessorSet* next = g.successors(Vertex{Vertex::Tag::Atom, atoms[i]}))
      for (const Vertex& s : *next) {
        if (!s.is_atom()) continue;
        if (next_line == nullptr || s.atom != *next_line) {
          const Atom* b = g.atom(s.atom);
          if (b == nullptr || !b->alive()) continue;
        }
        follow.push_back(&s.atom.change);
        if (changes.back() != s.atom.change) changes.push_back(s.atom.change);
      }
    if (follow.size() - first > 1) {
      const auto from = follow.begin() + static_cast<std::ptrdiff_t>(first);
      const auto same = [](const Hash* a, const Hash* b) { return *a == *b; };
      std::sort(from, follow.end(), [](const Hash* a, const Hash* b) { return *a < *b; });
      follow.erase(std::unique(from, follow.end(), same), follow.end());
    }
  }
  follow_starts.push_back(static_cast<std::uint32_t>(follow.size()));
  v.table_ = varint_io::change_table(std::move(changes));
  // Neighbouring lines mostly come from one change: its place is looked up once for the run.
  auto place_of = [&v, last = static_cast<const Hash*>(nullptr), at = std::uint32_t{0}](const Hash& h) mutable {
    if (last == nullptr || *last != h) {
      at = *v.place(h);
      last = &h;
    }
    return at;
  };
  v.lines_.reserve(atoms.size());
  for (const AtomId& a : atoms) v.lines_.push_back(Line{place_of(a.change), a.index});
  v.follow_.reserve(follow.size());
  for (const Hash* h : follow) v.follow_.push_back(place_of(*h));
  v.follow_starts_ = std::move(follow_starts);
  v.text_ = bytes;
  if (!v.index()) return std::nullopt;
  for (std::size_t i = 0; i < atoms.size(); ++i) {
    // Each line is exactly its atom's text: the positions then name the atoms' own lines.
    if (!std::ranges::equal(alive[i]->text->text(), v.line_text(i))) return std::nullopt;
  }
  return v;
}

std::optional<FileView> FileView::of_whole_insert(const NodeId& node, const Hash& key, const Hash& change,
                                                   const Lines& lines) {
  const std::size_t n = lines.len();
  if (n == 0 || n > UINT32_MAX) return std::nullopt;
  FileView v;
  v.node_ = node;
  v.key_ = key;
  // One run of the change's lines in insert order; each but the last is followed by the next,
  // the last by the end alone.
  v.table_.push_back(change);
  v.section_ends_.push_back(static_cast<std::uint32_t>(n));
  v.lines_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) v.lines_.push_back(Line{0, static_cast<std::uint32_t>(i)});
  v.follow_starts_.reserve(n + 1);
  for (std::size_t i = 0; i < n; ++i) v.follow_starts_.push_back(static_cast<std::uint32_t>(i));
  v.follow_starts_.push_back(static_cast<std::uint32_t>(n - 1));
  v.follow_.assign(n - 1, 0);
  const Lines::Buffer& buffer = lines.text();
  v.text_ = ByteView(buffer->data(), lines.byte_len());
  v.owner_ = buffer;
  if (!v.index()) return std::nullopt;
  // Lines joined from slices may hold a newline inside one: then the text's lines are not its.
  for (std::size_t i = 0; i < n; ++i)
    if (v.line_starts_[i + 1] - v.line_starts_[i] != lines.line(i).size()) return std::nullopt;
  return v;
}

namespace {

// Change ids are hashes already: a few of their bytes mixed with the line's index spread well.
std::size_t slot_hash(const Hash& change, std::uint32_t index) {
  std::uint64_t h;
  std::memcpy(&h, change.bytes.data(), sizeof h);
  return static_cast<std::size_t>((h ^ (index * 0x9E3779B97F4A7C15ull)) * 0xBF58476D1CE4E5B9ull >> 20);
}

}  // namespace

std::optional<std::uint32_t> FileView::place(const Hash& change) const {
  auto it = std::lower_bound(table_.begin(), table_.end(), change);
  if (it == table_.end() || *it != change) return std::nullopt;
  return static_cast<std::uint32_t>(it - table_.begin());
}

bool FileView::index() {
  const std::size_t n = lines_.size();
  line_starts_.clear();
  line_starts_.reserve(n + 1);
  std::size_t at = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (at >= text_.size()) return false;
    line_starts_.push_back(static_cast<std::uint32_t>(at));
    const void* nl = std::memchr(text_.data() + at, '\n', text_.size() - at);
    // Only the last line may lack its newline.
    if (nl == nullptr) {
      if (i + 1 != n) return false;
      at = text_.size();
    } else {
      at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(nl) - text_.data()) + 1;
    }
  }
  if (at != text_.size() || text_.size() > UINT32_MAX) return false;
  line_starts_.push_back(static_cast<std::uint32_t>(at));
  std::size_t size = 16;
  while (size < 2 * n) size *= 2;
  slots_.assign(size, 0);
  const std::size_t mask = size - 1;
  for (std::size_t i = 0; i < n; ++i) {
    const Hash& change = table_[lines_[i].change];
    for (std::size_t s = slot_hash(change, lines_[i].index) & mask;; s = (s + 1) & mask) {
      if (slots_[s] == 0) {
        slots_[s] = static_cast<std::uint32_t>(i + 1);
        break;
      }
      // An atom alive twice is no file the graph renders.
      const Line& other = lines_[slots_[s] - 1];
      if (other.index == lines_[i].index && table_[other.change] == change) return false;
    }
  }
  return true;
}

std::optional<std::size_t> FileView::position(const AtomId& id) const {
  if (slots_.empty()) return std::nullopt;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t s = slot_hash(id.change, id.index) & mask; slots_[s] != 0; s = (s + 1) & mask) {
    const Line& line = lines_[slots_[s] - 1];
    if (line.index == id.index && table_[line.change] == id.change) return slots_[s] - 1;
  }
  return std::nullopt;
}

ByteView FileView::line_text(std::size_t position) const {
  return text_.subspan(line_starts_[position], line_starts_[position + 1] - line_starts_[position]);
}

FileView::Followers FileView::followers(std::size_t position) const {
  return Followers(table_.data(), std::span<const std::uint32_t>(follow_).subspan(
                                      follow_starts_[position], follow_starts_[position + 1] - follow_starts_[position]));
}

std::vector<AtomId> FileView::atoms() const {
  std::vector<AtomId> out;
  out.reserve(lines_.size());
  for (std::size_t i = 0; i < lines_.size(); ++i) out.push_back(atom(i));
  return out;
}

std::vector<Section> FileView::sections() const {
  std::vector<Section> out;
  out.reserve(section_ends_.size());
  std::size_t from = 0;
  for (const std::uint32_t end : section_ends_) {
    std::vector<AtomId> run;
    run.reserve(end - from);
    for (; from < end; ++from) run.push_back(atom(from));
    out.push_back(Section::make_run(std::move(run)));
  }
  return out;
}

// Whether `table` is exactly the table the lines and followers name: ascending, no repeats, and
// every entry named. A view made here always is; then each place is its own.
bool FileView::table_is_named() const {
  for (std::size_t i = 1; i < table_.size(); ++i)
    if (!(table_[i - 1] < table_[i])) return false;
  std::vector<char> named(table_.size(), 0);
  for (const Line& l : lines_) named[l.change] = 1;
  for (const std::uint32_t f : follow_) named[f] = 1;
  return std::find(named.begin(), named.end(), 0) == named.end();
}

Bytes FileView::encode() const {
  Bytes out = encode_head();
  out.insert(out.end(), text_.begin(), text_.end());
  return out;
}

Bytes FileView::encode_head() const {
  // The table the lines and followers name, sorted: the view's own when it is exactly that (no
  // sort of every line's change again), else made from them.
  const bool own = table_is_named();
  std::vector<Hash> made;
  if (!own) {
    std::vector<Hash> changes;
    changes.reserve(lines_.size() + follow_.size());
    for (const Line& l : lines_) changes.push_back(table_[l.change]);
    for (const std::uint32_t f : follow_) changes.push_back(table_[f]);
    made = varint_io::change_table(std::move(changes));
  }
  const std::vector<Hash>& table = own ? table_ : made;
  auto place = [&](const Hash& h) { return varint_io::place_in(table, h); };
  auto place_at = [&](std::uint32_t i) { return own ? std::uint64_t{i} : place(table_[i]); };
  Bytes out;
  out.reserve(lines_.size() * 6 + table.size() * 32 + 128);
  varint_io::put_head(out, kMagic, node_, key_, table);
  varint_io::put(out, section_ends_.size());
  std::size_t from = 0;
  for (const std::uint32_t end : section_ends_) {
    varint_io::put(out, end - from);
    for (; from < end; ++from) {
      varint_io::put(out, place_at(lines_[from].change));
      varint_io::put(out, lines_[from].index);
    }
  }
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    auto f = followers(i);
    varint_io::put(out, f.size());
    if (own) {
      for (std::uint32_t k = follow_starts_[i]; k < follow_starts_[i + 1]; ++k) varint_io::put(out, follow_[k]);
    } else {
      for (const Hash& h : f) varint_io::put(out, place(h));
    }
  }
  varint_io::put(out, text_.size());
  return out;
}

std::optional<FileView> FileView::decode(ByteView bytes, const NodeId& node, const Hash& key) {
  return decode(bytes, node, key, nullptr);
}

std::optional<FileView> FileView::decode(ByteView bytes, const NodeId& node, const Hash& key,
                                         std::shared_ptr<const void> owner) {
  Reader r{bytes};
  auto head = varint_io::read_head(r, kMagic, node, key);
  if (!head) return std::nullopt;
  FileView v;
  v.node_ = node;
  v.key_ = key;
  v.table_ = std::move(*head);
  const std::uint64_t changes = v.table_.size();
  const std::size_t sections = r.count(1);
  v.section_ends_.reserve(sections);
  for (std::size_t s = 0; s < sections; ++s) {
    const std::size_t run = r.count(2);
    v.lines_.reserve(v.lines_.size() + run);
    for (std::size_t k = 0; k < run; ++k) {
      const std::uint64_t change = r.varint();
      const std::uint64_t index = r.varint();
      if (!r.ok || change >= changes || index > UINT32_MAX) return std::nullopt;
      v.lines_.push_back(Line{static_cast<std::uint32_t>(change), static_cast<std::uint32_t>(index)});
    }
    if (v.lines_.size() > UINT32_MAX) return std::nullopt;
    v.section_ends_.push_back(static_cast<std::uint32_t>(v.lines_.size()));
  }
  if (!r.ok) return std::nullopt;
  v.follow_starts_.reserve(v.lines_.size() + 1);
  for (std::size_t i = 0; i < v.lines_.size(); ++i) {
    v.follow_starts_.push_back(static_cast<std::uint32_t>(v.follow_.size()));
    const std::size_t count = r.count(1);
    for (std::size_t j = 0; j < count; ++j) {
      const std::uint64_t change = r.varint();
      if (!r.ok || change >= changes) return std::nullopt;
      v.follow_.push_back(static_cast<std::uint32_t>(change));
    }
  }
  if (!r.ok || v.follow_.size() > UINT32_MAX) return std::nullopt;
  v.follow_starts_.push_back(static_cast<std::uint32_t>(v.follow_.size()));
  const std::size_t size = r.count(1);
  const ByteView text = r.take(size);
  if (!r.ok || r.pos != bytes.size()) return std::nullopt;
  if (owner) {
    v.owner_ = std::move(owner);
    v.text_ = text;
  } else {
    auto copy = std::make_shared<const Bytes>(text.begin(), text.end());
    v.text_ = ByteView(*copy);
    v.owner_ = std::move(copy);
  }
  if (!v.index()) return std::nullopt;
  return v;
}

}  // namespace vek
