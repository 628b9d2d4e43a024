// Growing an encoded file graph by later edits: the old atoms and edges are copied as they lie,
// the atoms the edits add or change and the edges they add are written in their sorted places.
#include "core/graph/grow_encoded.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <set>

#include "core/cbor/cbor.hpp"
#include "core/graph/unseen_atoms.hpp"
#include "core/objects/exact_reader.hpp"

namespace vek::graph {
namespace {

// The orders of AtomId and Vertex as three-way numbers: the merges and searches here compare
// far more often than a build does.
int compare(const Hash& a, const Hash& b) {
  const auto c = a <=> b;
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}
int compare(const AtomId& a, const AtomId& b) {
  if (int c = compare(a.change, b.change); c != 0) return c;
  return a.index < b.index ? -1 : a.index > b.index ? 1 : 0;
}
int compare(const Vertex& a, const Vertex& b) {
  if (a.tag != b.tag) return a.tag < b.tag ? -1 : 1;
  return a.is_atom() ? compare(a.atom, b.atom) : 0;
}
using Pair = std::pair<Vertex, Vertex>;
int compare(const Pair& a, const Pair& b) {
  if (int c = compare(a.first, b.first); c != 0) return c;
  return compare(a.second, b.second);
}
struct Less {
  bool operator()(const AtomId& a, const AtomId& b) const { return compare(a, b) < 0; }
  bool operator()(const Pair& a, const Pair& b) const { return compare(a, b) < 0; }
};

using Reader = objects::ExactReader;

// An atom of the old encoding: where its record lies, its text and its deleters.
struct OldAtom {
  AtomId id;
  std::size_t start = 0, end = 0;
  std::size_t text_at = 0, text_len = 0;  // the content's bytes, when it has some
  bool has_text = false;
  std::size_t dels_at = 0, dels = 0;  // the first deleter's head, and how many
};

struct OldEdge {
  Vertex from, to;
  std::size_t start = 0, end = 0;
};

int compare(const OldEdge& e, const Pair& x) {
  if (int c = compare(e.from, x.first); c != 0) return c;
  return compare(e.to, x.second);
}

struct Old {
  std::vector<OldAtom> atoms;
  std::vector<OldEdge> edges;
  std::size_t edges_end = 0;
};

constexpr std::size_t kDeleterBytes = 2 + 32;  // a 32-byte string's head and bytes

std::optional<Old> read_old(ByteView bytes) {
  Reader r{bytes};
  Old old;
  std::uint64_t n = 0, key = 0;
  if (!r.head(cbor::kMap, n) || n != 2 || !r.head(cbor::kUint, key) || key != 0) return std::nullopt;
  if (!r.head(cbor::kArray, n) || n > bytes.size()) return std::nullopt;
  old.atoms.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    OldAtom a;
    a.start = r.pos;
    std::uint64_t fields = 0;
    if (!r.head(cbor::kArray, fields) || fields != 4 || !r.hash(a.id.change) || !r.index(a.id.index))
      return std::nullopt;
    if (!old.atoms.empty() && compare(old.atoms.back().id, a.id) >= 0) return std::nullopt;
    if (!r.null()) {
      ByteView text;
      if (!r.bytes(text)) return std::nullopt;
      a.has_text = true;
      a.text_at = static_cast<std::size_t>(text.data() - bytes.data());
      a.text_len = text.size();
    }
    std::uint64_t dels = 0;
    if (!r.head(cbor::kArray, dels) || dels > bytes.size()) return std::nullopt;
    a.dels_at = r.pos;
    a.dels = dels;
    Hash prev{}, d{};
    for (std::uint64_t k = 0; k < dels; ++k) {
      if (!r.hash(d) || (k > 0 && compare(prev, d) >= 0))
        return std::nullopt;
      prev = d;
    }
    a.end = r.pos;
    old.atoms.push_back(a);
  }
  if (!r.head(cbor::kUint, key) || key != 1) return std::nullopt;
  if (!r.head(cbor::kArray, n) || n > bytes.size()) return std::nullopt;
  old.edges.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    OldEdge e;
    e.start = r.pos;
    std::uint64_t two = 0;
    if (!r.head(cbor::kArray, two) || two != 2 || !r.vertex(e.from) || !r.vertex(e.to)) return std::nullopt;
    if (!old.edges.empty() && compare(old.edges.back(), Pair(e.from, e.to)) >= 0) return std::nullopt;
    e.end = r.pos;
    old.edges.push_back(e);
  }
  if (r.pos != bytes.size()) return std::nullopt;
  return old;
}

// What the edits did to one atom: a new atom, or an old one given a text or deleters.
struct Touched {
  bool fresh = false;
  std::optional<ByteView> text;  // set by an insert
  std::vector<Hash> deleters;    // added, unsorted, perhaps repeated
};

// The edits applied as FileGraph::apply_edits applies them, onto what the old encoding holds.
class Growth {
 public:
  explicit Growth(const Old& old, ByteView bytes) : old_(old), bytes_(bytes), count_(old.atoms.size()) {}

  void apply(const ChangeEdits& change) {
    std::uint32_t next = 0;
    std::uint64_t unseen = kUnseenAtoms;
    for (const Edit* edit : change.edits) {
      switch (edit->tag) {
        case Edit::Tag::Insert: {
          Vertex prev = resolve(edit->after, change.change);
          const Vertex before = resolve(edit->before, change.change);
          const std::size_t n = edit->lines.len();
          for (std::size_t k = 0; k < n; ++k) {
            const AtomId id{change.change, static_cast<std::uint32_t>(next + k)};  // wraps as the build's
            touch(id).text = edit->lines.line(k);
            const Vertex v{Vertex::Tag::Atom, id};
            edge(prev, v);
            prev = v;
          }
          edge(prev, before);
          next += static_cast<std::uint32_t>(n);
          break;
        }
        case Edit::Tag::Delete:
          for (const auto& range : edit->atoms)
            remove(range.change.is_zero() ? change.change : range.change, range.from, range.to, unseen,
                   change.change);
          break;
        case Edit::Tag::Replace:
          break;  // whole-content replacements belong to the state, never to a graph
      }
    }
  }

  Bytes write() const {
    Bytes out;
    std::size_t extra = 64 + new_edges_.size() * 90;
    for (const auto& [id, t] : touched_)
      extra += 64 + (t.text ? t.text->size() : 0) + t.deleters.size() * kDeleterBytes;
    out.reserve(bytes_.size() + extra);
    cbor::write_head(out, cbor::kMap, 2);
    cbor::write_uint(out, 0);
    cbor::write_head(out, cbor::kArray, count_);
    Runs runs{*this, out};
    auto next = touched_.begin();
    for (const OldAtom& a : old_.atoms) {
      for (; next != touched_.end() && compare(next->first, a.id) < 0; ++next) {
        runs.flush();
        write_atom(out, next->first, nullptr, next->second);
      }
      if (next != touched_.end() && compare(next->first, a.id) == 0) {
        runs.flush();
        write_atom(out, a.id, &a, next->second);
        ++next;
      } else {
        runs.add(a.start, a.end);
      }
    }
    runs.flush();
    for (; next != touched_.end(); ++next) write_atom(out, next->first, nullptr, next->second);
    cbor::write_uint(out, 1);
    cbor::write_head(out, cbor::kArray, old_.edges.size() + new_edges_.size());
    auto fresh = new_edges_.begin();
    for (const OldEdge& e : old_.edges) {
      for (; fresh != new_edges_.end() && compare(e, *fresh) > 0; ++fresh) {
        runs.flush();
        write_edge(out, *fresh);
      }
      runs.add(e.start, e.end);
    }
    runs.flush();
    for (; fresh != new_edges_.end(); ++fresh) write_edge(out, *fresh);
    return out;
  }

 private:
  static Vertex resolve(const Vertex& v, const Hash& change) {
    if (v.is_atom() && v.atom.change.is_zero()) return Vertex::at(change, v.atom.index);
    return v;
  }

  const OldAtom* old_atom(const AtomId& id) const {
    auto it = std::lower_bound(old_.atoms.begin(), old_.atoms.end(), id,
                               [](const OldAtom& a, const AtomId& x) { return compare(a.id, x) < 0; });
    return it != old_.atoms.end() && compare(it->id, id) == 0 ? &*it : nullptr;
  }
  bool present(const AtomId& id) const { return touched_.contains(id) || old_atom(id); }

  // The atom's entry, made when the edits first reach it; a new atom counts in the graph's size.
  Touched& touch(const AtomId& id) {
    auto [it, made] = touched_.try_emplace(id);
    if (made && !old_atom(id)) {
      it->second.fresh = true;
      ++count_;
    }
    return it->second;
  }

  void edge(const Vertex& from, const Vertex& to) {
    const Pair edge(from, to);
    auto it = std::lower_bound(old_.edges.begin(), old_.edges.end(), edge,
                               [](const OldEdge& e, const Pair& x) { return compare(e, x) < 0; });
    if (it != old_.edges.end() && compare(*it, edge) == 0) return;
    new_edges_.emplace(from, to);
  }

  // As FileGraph's deletes: each atom of the range gets the deleter; one not there yet is made
  // while the change's allowance lasts, unless the range is longer than the graph could hold,
  // when only the atoms present are named.
  void remove(const Hash& target, std::uint32_t from, std::uint32_t to, std::uint64_t& unseen, const Hash& change) {
    const std::uint64_t len = to > from ? std::uint64_t{to} - from : 0;
    if (len <= count_ + unseen) {
      for (std::uint64_t i = from; i < to; ++i) {
        const AtomId id{target, static_cast<std::uint32_t>(i)};
        if (!present(id)) {
          if (unseen == 0) continue;
          --unseen;
        }
        touch(id).deleters.push_back(change);
      }
      return;
    }
    std::set<AtomId, Less> named;
    const AtomId lo{target, from};
    auto it = std::lower_bound(old_.atoms.begin(), old_.atoms.end(), lo,
                               [](const OldAtom& a, const AtomId& x) { return compare(a.id, x) < 0; });
    for (; it != old_.atoms.end() && it->id.change == target && it->id.index < to; ++it) named.insert(it->id);
    for (auto t = touched_.lower_bound(lo); t != touched_.end() && t->first.change == target && t->first.index < to;
         ++t)
      named.insert(t->first);
    for (const AtomId& id : named) touch(id).deleters.push_back(change);
  }

  // Old records copied as they lie, a run of neighbours at a time: most of a grown graph is
  // untouched, and one append per atom or edge cost more than the growing.
  struct Runs {
    const Growth& g;
    Bytes& out;
    std::size_t start = 0, end = 0;
    void add(std::size_t from, std::size_t to) {
      if (from != end) {
        flush();
        start = from;
      }
      end = to;
    }
    void flush() {
      if (start != end) g.copy(out, start, end);
      start = end = 0;
    }
  };

  void copy(Bytes& out, std::size_t start, std::size_t end) const {
    out.insert(out.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(start),
               bytes_.begin() + static_cast<std::ptrdiff_t>(end));
  }

  void write_atom(Bytes& out, const AtomId& id, const OldAtom* old, const Touched& t) const {
    std::vector<Hash> dels = t.deleters;
    if (old)
      for (std::size_t k = 0; k < old->dels; ++k) {
        Hash d;
        std::memcpy(d.bytes.data(), bytes_.data() + old->dels_at + k * kDeleterBytes + 2, d.bytes.size());
        dels.push_back(d);
      }
    std::sort(dels.begin(), dels.end());
    dels.erase(std::unique(dels.begin(), dels.end()), dels.end());
    cbor::write_head(out, cbor::kArray, 4);
    cbor::write_bytes(out, id.change.view());
    cbor::write_uint(out, id.index);
    if (t.text)
      cbor::write_bytes(out, *t.text);
    else if (old && old->has_text)
      cbor::write_bytes(out, bytes_.subspan(old->text_at, old->text_len));
    else
      cbor::write_null(out);
    cbor::write_head(out, cbor::kArray, dels.size());
    for (const Hash& d : dels) cbor::write_bytes(out, d.view());
  }

  static void write_vertex(Bytes& out, const Vertex& v) {
    if (!v.is_atom()) {
      cbor::write_uint(out, v.is_start() ? 0 : 1);
      return;
    }
    cbor::write_head(out, cbor::kArray, 2);
    cbor::write_bytes(out, v.atom.change.view());
    cbor::write_uint(out, v.atom.index);
  }
  static void write_edge(Bytes& out, const Pair& e) {
    cbor::write_head(out, cbor::kArray, 2);
    write_vertex(out, e.first);
    write_vertex(out, e.second);
  }

  const Old& old_;
  ByteView bytes_;
  std::size_t count_;  // atoms in the graph so far
  std::map<AtomId, Touched, Less> touched_;
  std::set<Pair, Less> new_edges_;
};

// The whole insert's encoding (see encode_whole_insert) and, when `old` is given, where each of
// its atoms and edges lies, as read_old would find them.
Bytes whole_insert(const Hash& change, const Lines& lines, Old* old) {
  const std::size_t n = lines.len();
  // An atom's vertex [change, index]: the array's head and the hash with its own, written once.
  Bytes vertex_part;
  cbor::write_head(vertex_part, cbor::kArray, 2);
  cbor::write_bytes(vertex_part, change.view());
  const ByteView id_part = ByteView(vertex_part).subspan(1);  // an atom's record lists them itself
  Bytes out;
  out.reserve(16 + static_cast<std::size_t>(lines.byte_len()) + n * (1 + id_part.size() + 5 + 9 + 1) +
              (n + 2) * (1 + 2 * (vertex_part.size() + 5)));
  if (old) {
    old->atoms.reserve(n);
    old->edges.reserve(n + 2);
  }
  cbor::write_head(out, cbor::kMap, 2);
  cbor::write_uint(out, 0);
  cbor::write_head(out, cbor::kArray, n);
  for (std::size_t k = 0; k < n; ++k) {
    OldAtom a;
    a.id = AtomId{change, static_cast<std::uint32_t>(k)};
    a.start = out.size();
    cbor::write_head(out, cbor::kArray, 4);
    out.insert(out.end(), id_part.begin(), id_part.end());
    cbor::write_uint(out, k);
    const ByteView text = lines.line(k);
    cbor::write_bytes(out, text);
    a.has_text = true;
    a.text_at = out.size() - text.size();
    a.text_len = text.size();
    cbor::write_head(out, cbor::kArray, 0);
    a.dels_at = a.end = out.size();
    if (old) old->atoms.push_back(a);
  }
  cbor::write_uint(out, 1);
  // A fresh graph's one edge runs from the start to the end; the insert adds the start to its
  // first line, each line to the next, and the last to the end. In order of their sources (the
  // start, then the atoms by index), then of their targets (atoms before the end).
  cbor::write_head(out, cbor::kArray, n == 0 ? 1 : n + 2);
  const auto edge = [&](const Vertex& from, const Vertex& to) {
    const std::size_t start = out.size();
    cbor::write_head(out, cbor::kArray, 2);
    for (const Vertex* v : {&from, &to})
      if (v->is_atom()) {
        out.insert(out.end(), vertex_part.begin(), vertex_part.end());
        cbor::write_uint(out, v->atom.index);
      } else {
        cbor::write_uint(out, v->is_start() ? 0 : 1);
      }
    if (old) old->edges.push_back(OldEdge{from, to, start, out.size()});
  };
  if (n > 0) edge(Vertex::start(), Vertex::at(change, 0));
  edge(Vertex::start(), Vertex::end());
  for (std::size_t k = 0; k < n; ++k)
    edge(Vertex::at(change, static_cast<std::uint32_t>(k)),
         k + 1 < n ? Vertex::at(change, static_cast<std::uint32_t>(k + 1)) : Vertex::end());
  if (old) old->edges_end = out.size();
  return out;
}

}  // namespace

Bytes encode_whole_insert(const Hash& change, const Lines& lines) { return whole_insert(change, lines, nullptr); }

std::optional<Bytes> grow_whole_insert(const Hash& change, const Lines& lines, std::span<const ChangeEdits> later) {
  // Indices are 32 bits: more lines than that wrap, as the build's do, and are left to it.
  if (lines.len() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  Old old;
  const Bytes bytes = whole_insert(change, lines, &old);
  Growth growth(old, bytes);
  for (const ChangeEdits& c : later) growth.apply(c);
  return growth.write();
}

std::optional<Bytes> grow_encoded(ByteView old, std::span<const ChangeEdits> changes) {
  auto read = read_old(old);
  if (!read) return std::nullopt;
  Growth growth(*read, old);
  for (const ChangeEdits& change : changes) growth.apply(change);
  return growth.write();
}

}  // namespace vek::graph
