#include "core/graph/file_graph.hpp"

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <utility>

#include "core/cbor/cbor.hpp"
#include "core/error/try.hpp"
#include "core/error/unreachable.hpp"

namespace vek {

void Atom::add_deleter(const Hash& h) {
  auto it = std::lower_bound(deleters.begin(), deleters.end(), h);
  if (it == deleters.end() || *it != h) deleters.insert(it, h);
}

static_assert(std::is_trivially_copyable_v<Vertex> && std::is_trivially_destructible_v<Vertex>);

// The room holds the inline successor or the array's pointer: it is copied as bytes, which
// is whichever of the two is there.
static_assert(sizeof(Vertex) >= sizeof(Vertex*));

SuccessorSet::SuccessorSet(const SuccessorSet& o) : n_(o.n_), room_(0) {
  if (o.n_ <= 1) {
    std::memcpy(static_cast<void*>(&one_), static_cast<const void*>(&o.one_), sizeof(Vertex));
    return;
  }
  many_ = new Vertex[o.n_];
  room_ = o.n_;
  std::copy(o.many_, o.many_ + o.n_, many_);
}

SuccessorSet::SuccessorSet(SuccessorSet&& o) noexcept : n_(o.n_), room_(o.room_) {
  std::memcpy(static_cast<void*>(&one_), static_cast<const void*>(&o.one_), sizeof(Vertex));
  o.n_ = 0;
  o.room_ = 0;
}

SuccessorSet& SuccessorSet::operator=(const SuccessorSet& o) {
  if (this != &o) {
    SuccessorSet copy(o);
    *this = std::move(copy);
  }
  return *this;
}

SuccessorSet& SuccessorSet::operator=(SuccessorSet&& o) noexcept {
  if (this != &o) {
    release();
    n_ = o.n_;
    room_ = o.room_;
    std::memcpy(static_cast<void*>(&one_), static_cast<const void*>(&o.one_), sizeof(Vertex));
    o.n_ = 0;
    o.room_ = 0;
  }
  return *this;
}

void SuccessorSet::release() noexcept {
  if (n_ >= 2) delete[] many_;
  n_ = 0;
  room_ = 0;
}

bool SuccessorSet::contains(const Vertex& v) const {
  auto s = items();
  return std::binary_search(s.begin(), s.end(), v);
}

bool SuccessorSet::insert(const Vertex& v) {
  if (n_ == 0) {
    one_ = v;
    n_ = 1;
    return true;
  }
  if (n_ == 1) {
    if (one_ == v) return false;
    const Vertex was = one_;
    auto* two = new Vertex[2];
    two[0] = v < was ? v : was;
    two[1] = v < was ? was : v;
    many_ = two;
    room_ = 2;
    n_ = 2;
    return true;
  }
  Vertex* const first = many_;
  Vertex* const last = many_ + n_;
  Vertex* const it = std::lower_bound(first, last, v);
  if (it != last && *it == v) return false;
  const auto at = static_cast<std::size_t>(it - first);
  if (n_ == room_) {
    // Grown by doubling, as a vector would be.
    const std::uint32_t room = room_ * 2;
    auto* grown = new Vertex[room];
    std::copy(first, it, grown);
    grown[at] = v;
    std::copy(it, last, grown + at + 1);
    delete[] first;
    many_ = grown;
    room_ = room;
  } else {
    std::copy_backward(it, last, last + 1);
    *it = v;
  }
  ++n_;
  return true;
}

FileGraph::FileGraph() { add_edge(Vertex::start(), Vertex::end()); }

FileGraph FileGraph::bare() { return FileGraph(Bare{}); }

FileGraph::FileGraph(const FileGraph& o) : atoms_(o.atoms_), edges_(o.edges_), kept_(o.kept()) {}

FileGraph::FileGraph(FileGraph&& o) noexcept : atoms_(std::move(o.atoms_)), edges_(std::move(o.edges_)) {
  std::lock_guard lock(o.kept_mu_);
  kept_ = std::move(o.kept_);
}

FileGraph& FileGraph::operator=(const FileGraph& o) {
  if (this == &o) return *this;
  atoms_ = o.atoms_;
  edges_ = o.edges_;
  set_kept_order(o.kept());
  return *this;
}

FileGraph& FileGraph::operator=(FileGraph&& o) noexcept {
  if (this == &o) return *this;
  atoms_ = std::move(o.atoms_);
  edges_ = std::move(o.edges_);
  KeptHandle k;
  {
    std::lock_guard lock(o.kept_mu_);
    k = std::move(o.kept_);
  }
  set_kept_order(std::move(k));
  return *this;
}

const Atom* FileGraph::atom(const AtomId& id) const {
  auto it = atoms_.find(id);
  return it == atoms_.end() ? nullptr : &it->second;
}

const SuccessorSet* FileGraph::successors(const Vertex& v) const {
  auto it = edges_.find(v);
  return it == edges_.end() ? nullptr : &it->second;
}

std::optional<ByteView> FileGraph::line_text(const AtomId& id) const {
  const Atom* a = atom(id);
  if (a == nullptr || !a->text) return std::nullopt;
  return a->text->text();
}

void FileGraph::add_edge(const Vertex& from, const Vertex& to) {
  edges_[from].insert(to);
  edges_.try_emplace(to);
}

KeptHandle FileGraph::kept() const {
  std::lock_guard lock(kept_mu_);
  return kept_;
}

void FileGraph::set_kept_order(KeptHandle k) const {
  KeptHandle old;
  {
    std::lock_guard lock(kept_mu_);
    old = std::exchange(kept_, std::move(k));
  }
  // `old` is released here, outside the lock.
}

void FileGraph::drop_kept() { set_kept_order(nullptr); }

// ---- encoding ----

namespace {

// The widest encoding of a vertex: an array of two, a hash's 32 bytes with their head, an
// index of up to 32 bits.
constexpr std::size_t kVertexRoom = 1 + 34 + 5;

// The pieces of a graph's encoding put together in a small buffer and appended at once:
// vertices and atom ids are most of a large graph's bytes, and appending those byte by byte
// (a capacity check each) cost more than sorting the graph.
struct Piece {
  std::uint8_t bytes[1 + 2 * kVertexRoom];  // an edge, the longest piece
  std::size_t n = 0;

  void head(std::uint8_t major, std::uint64_t arg) {
    const auto m = static_cast<std::uint8_t>(major << 5);
    if (arg < 24) {
      bytes[n++] = static_cast<std::uint8_t>(m | arg);
      return;
    }
    int width = arg < 256 ? 1 : arg < 65536 ? 2 : arg <= 0xffffffffULL ? 4 : 8;
    bytes[n++] = static_cast<std::uint8_t>(m | (width == 1 ? 24 : width == 2 ? 25 : width == 4 ? 26 : 27));
    for (int i = width - 1; i >= 0; --i) bytes[n++] = static_cast<std::uint8_t>(arg >> (8 * i));
  }
  void hash(const Hash& h) {
    head(cbor::kBytes, h.bytes.size());
    std::memcpy(bytes + n, h.bytes.data(), h.bytes.size());
    n += h.bytes.size();
  }
  void vertex(const Vertex& v) {
    if (!v.is_atom()) {
      head(cbor::kUint, v.is_start() ? 0 : 1);
      return;
    }
    head(cbor::kArray, 2);
    hash(v.atom.change);
    head(cbor::kUint, v.atom.index);
  }
  void append_to(Bytes& out) const { out.insert(out.end(), bytes, bytes + n); }
};

// Atoms and vertices sort by their change's hash first, and a graph holds the lines of a few
// hundred changes at most: ranking those hashes once turns each comparison of two 32-byte
// hashes into one of two integers. Keys keep the order of AtomId and Vertex exactly.
class ChangeRanks {
 public:
  explicit ChangeRanks(const FileGraph::AtomMap& atoms, const FileGraph::EdgeMap& edges) {
    for (const auto& [id, a] : atoms) note(id.change);
    for (const auto& [from, succ] : edges)
      if (from.is_atom()) note(from.atom.change);
    std::vector<const Hash*> order;
    order.reserve(ranks_.size());
    for (const auto& [h, r] : ranks_) order.push_back(&h);
    std::sort(order.begin(), order.end(), [](const Hash* x, const Hash* y) { return *x < *y; });
    for (std::uint64_t i = 0; i < order.size(); ++i) ranks_[*order[i]] = i;
    last_ = nullptr;
  }

  // Below every vertex key but Start's, and End's above them all, while ranks stay under 2^31.
  bool fits() const { return ranks_.size() < (std::uint64_t{1} << 31); }
  std::size_t size() const { return ranks_.size(); }

  std::uint64_t atom_key(const AtomId& id) { return rank(id.change) << 32 | id.index; }
  std::uint64_t vertex_key(const Vertex& v) {
    if (v.is_start()) return 0;
    if (v.is_end()) return ~std::uint64_t{0};
    return (rank(v.atom.change) + 1) << 32 | v.atom.index;
  }

 private:
  void note(const Hash& h) {
    if (last_ && *last_ == h) return;  // a change's lines mostly lie next to each other
    last_ = &ranks_.try_emplace(h, 0).first->first;
  }
  std::uint64_t rank(const Hash& h) {
    if (last_ && *last_ == h) return last_rank_;
    auto it = ranks_.find(h);
    last_ = &it->first;
    last_rank_ = it->second;
    return last_rank_;
  }

  SeededMap<Hash, std::uint64_t> ranks_;
  const Hash* last_ = nullptr;
  std::uint64_t last_rank_ = 0;
};

// Sorts by key, whose upper half is below `groups` (or clamped to its last): one counting
// pass places the entries by group, and only a group not already in order is sorted. A
// change's atoms are mostly held in index order, so most groups are.
template <class T>
std::vector<std::pair<std::uint64_t, T>> sort_by_key(const std::vector<std::pair<std::uint64_t, T>>& v,
                                                     std::size_t groups) {
  auto group = [&](std::uint64_t key) { return std::min<std::size_t>(key >> 32, groups - 1); };
  std::vector<std::size_t> start(groups + 1, 0);
  for (const auto& e : v) ++start[group(e.first) + 1];
  for (std::size_t g = 0; g < groups; ++g) start[g + 1] += start[g];
  std::vector<std::pair<std::uint64_t, T>> out(v.size());
  std::vector<std::size_t> next(start.begin(), start.end() - 1);
  for (const auto& e : v) out[next[group(e.first)]++] = e;
  auto by_key = [](const auto& x, const auto& y) { return x.first < y.first; };
  for (std::size_t g = 0; g < groups; ++g) {
    auto from = out.begin() + static_cast<std::ptrdiff_t>(start[g]);
    auto to = out.begin() + static_cast<std::ptrdiff_t>(start[g + 1]);
    if (!std::is_sorted(from, to, by_key)) std::sort(from, to, by_key);
  }
  return out;
}

std::vector<std::pair<const AtomId*, const Atom*>> sorted_atoms(const FileGraph::AtomMap& atoms, ChangeRanks& ranks) {
  std::vector<std::pair<const AtomId*, const Atom*>> v;
  v.reserve(atoms.size());
  if (!ranks.fits()) {
    for (const auto& [id, a] : atoms) v.emplace_back(&id, &a);
    std::sort(v.begin(), v.end(), [](const auto& x, const auto& y) { return *x.first < *y.first; });
    return v;
  }
  std::vector<std::pair<std::uint64_t, std::pair<const AtomId*, const Atom*>>> keyed;
  keyed.reserve(atoms.size());
  for (const auto& [id, a] : atoms) keyed.emplace_back(ranks.atom_key(id), std::pair{&id, &a});
  for (const auto& [key, entry] : sort_by_key(keyed, std::max<std::size_t>(ranks.size(), 1))) v.push_back(entry);
  return v;
}

std::vector<std::pair<const Vertex*, const SuccessorSet*>> sorted_sources(const FileGraph::EdgeMap& edges,
                                                                          ChangeRanks& ranks,
                                                                          std::size_t* edge_count) {
  std::vector<std::pair<const Vertex*, const SuccessorSet*>> v;
  std::size_t n = 0;
  if (!ranks.fits()) {
    for (const auto& [from, succ] : edges) {
      if (succ.empty()) continue;
      v.emplace_back(&from, &succ);
      n += succ.size();
    }
    std::sort(v.begin(), v.end(), [](const auto& x, const auto& y) { return *x.first < *y.first; });
    *edge_count = n;
    return v;
  }
  std::vector<std::pair<std::uint64_t, std::pair<const Vertex*, const SuccessorSet*>>> keyed;
  keyed.reserve(edges.size());
  for (const auto& [from, succ] : edges) {
    if (succ.empty()) continue;
    keyed.emplace_back(ranks.vertex_key(from), std::pair{&from, &succ});
    n += succ.size();
  }
  v.reserve(keyed.size());
  // Start's group, one for each change's atoms, End's.
  for (const auto& [key, entry] : sort_by_key(keyed, ranks.size() + 2)) v.push_back(entry);
  *edge_count = n;
  return v;
}

}  // namespace

namespace graph {

cbor::Value encode_vertex(const Vertex& v) {
  switch (v.tag) {
    case Vertex::Tag::Start:
      return cbor::Value::uint(0);
    case Vertex::Tag::End:
      return cbor::Value::uint(1);
    case Vertex::Tag::Atom:
      break;
  }
  cbor::Array a;
  a.push_back(cbor::Value::bytes(v.atom.change.view()));
  a.push_back(cbor::Value::uint(v.atom.index));
  return cbor::Value::array(std::move(a));
}

void encode_vertex_to(const Vertex& v, Bytes& out) {
  Piece p;
  p.vertex(v);
  p.append_to(out);
}

objects::ObjResult<Vertex> decode_vertex(const cbor::Value& v) {
  if (v.is_uint()) {
    if (v.as_uint() == 0) return Vertex::start();
    if (v.as_uint() == 1) return Vertex::end();
  } else if (v.is_array() && v.as_array().size() == 2) {
    const auto& a = v.as_array();
    auto h = objects::as_hash(a[0], "vertex");
    if (!h) return std::unexpected(h.error());
    auto i = objects::as_u32(a[1], "vertex");
    if (!i) return std::unexpected(i.error());
    return Vertex::at(*h, *i);
  }
  return objects::schema_error("vertex: expected 0, 1, or [hash, index]");
}

}  // namespace graph

cbor::Value FileGraph::encode() const {
  // One encoder for both forms, so the value and the streamed bytes cannot drift apart.
  Bytes bytes;
  encode_to(bytes);
  auto v = cbor::decode(bytes);
  if (!v) VEK_UNREACHABLE("file graph encoding is not canonical CBOR");
  return std::move(*v);
}

void FileGraph::encode_to(Bytes& out) const {
  ChangeRanks ranks(atoms_, edges_);
  auto sa = sorted_atoms(atoms_, ranks);
  std::size_t n = 0;
  auto ss = sorted_sources(edges_, ranks, &n);
  // Room for the whole encoding at once (heads counted at their widest): a large graph grown
  // by doubling copied itself over and over and faulted in twice the pages it ends up using.
  std::size_t room = 32 + n * (1 + 2 * kVertexRoom);
  for (const auto& [id, a] : sa)
    room += 1 + kVertexRoom + 9 + (a->text ? a->text->text().size() : 0) + 9 + a->deleters.size() * 34;
  if (out.capacity() < out.size() + room) out.reserve(std::max(out.size() + room, 2 * out.capacity()));
  cbor::write_head(out, cbor::kMap, 2);
  cbor::write_uint(out, 0);
  cbor::write_head(out, cbor::kArray, sa.size());
  for (const auto& [id, a] : sa) {
    Piece p;
    p.head(cbor::kArray, 4);
    p.hash(id->change);
    p.head(cbor::kUint, id->index);
    p.append_to(out);
    if (a->text)
      cbor::write_bytes(out, a->text->text());
    else
      cbor::write_null(out);
    cbor::write_head(out, cbor::kArray, a->deleters.size());
    for (const auto& d : a->deleters) cbor::write_bytes(out, d.view());
  }
  cbor::write_uint(out, 1);
  cbor::write_head(out, cbor::kArray, n);
  for (const auto& [from, succ] : ss) {
    for (const auto& to : *succ) {
      Piece p;
      p.head(cbor::kArray, 2);
      p.vertex(*from);
      p.vertex(to);
      p.append_to(out);
    }
  }
}

objects::ObjResult<FileGraph> FileGraph::decode(const cbor::Value& v) {
  using objects::schema_error;
  if (!v.is_map()) return schema_error("file graph: expected map");
  const auto& m = v.as_map();
  auto atoms_field = objects::field(m, 0, "atoms");
  if (!atoms_field) return std::unexpected(atoms_field.error());
  auto atoms = objects::as_array(**atoms_field, "atoms");
  if (!atoms) return std::unexpected(atoms.error());

  // First pass: every non-null content becomes one line of a single shared table.
  std::vector<ByteView> contents;
  for (const auto& item : **atoms) {
    if (!item.is_array()) return schema_error("atom: expected array");
    const auto& a = item.as_array();
    if (a.size() != 4 || a[2].is_null()) continue;
    if (!a[2].is_bytes()) return schema_error("atom content: expected bytes");
    contents.push_back(a[2].as_bytes());
  }
  Lines table = Lines::from_slices(std::span<const ByteView>(contents));

  FileGraph g(Bare{});
  g.atoms_.reserve(contents.size());
  std::uint32_t next_line = 0;
  for (const auto& item : **atoms) {
    const auto& a = item.as_array();
    if (a.size() != 4) return schema_error("atom: expected 4 fields");
    auto change = objects::as_hash(a[0], "atom change");
    if (!change) return std::unexpected(change.error());
    auto index = objects::as_u32(a[1], "atom index");
    if (!index) return std::unexpected(index.error());
    Atom atom;
    if (!a[2].is_null()) atom.text = LineRef{table, next_line++};
    auto dels = objects::as_array(a[3], "deleters");
    if (!dels) return std::unexpected(dels.error());
    for (const auto& d : **dels) {
      auto h = objects::as_hash(d, "deleter");
      if (!h) return std::unexpected(h.error());
      atom.add_deleter(*h);
    }
    g.atoms_.insert_or_assign(AtomId{*change, *index}, std::move(atom));
  }

  auto edges_field = objects::field(m, 1, "edges");
  if (!edges_field) return std::unexpected(edges_field.error());
  auto edges = objects::as_array(**edges_field, "edges");
  if (!edges) return std::unexpected(edges.error());
  for (const auto& item : **edges) {
    if (!item.is_array()) return schema_error("edge: expected array");
    const auto& e = item.as_array();
    if (e.size() != 2) return schema_error("edge: expected [from, to]");
    auto from = graph::decode_vertex(e[0]);
    if (!from) return std::unexpected(from.error());
    auto to = graph::decode_vertex(e[1]);
    if (!to) return std::unexpected(to.error());
    g.add_edge(*from, *to);
  }
  return g;
}

namespace {

using objects::ObjResult;

// The canonical form's common items read straight from the bytes at `p`, with no call or result
// per field. Each returns false, having moved nothing, at anything else: the general reader then
// reads that item from the same place, so what is accepted or refused, and how, stays the general reader's.

// A head of `major` in its shortest form with an argument of up to four bytes.
[[gnu::always_inline]] inline bool canonical_head(const std::uint8_t*& p, const std::uint8_t* end, std::uint8_t major,
                                                  std::uint64_t& arg) {
  if (p == end || (*p >> 5) != major) return false;
  const std::uint8_t info = *p & 31;
  if (info < 24) {
    arg = info;
    ++p;
    return true;
  }
  if (info > 26) return false;
  const std::size_t width = std::size_t{1} << (info - 24);
  if (static_cast<std::size_t>(end - p) - 1 < width) return false;
  std::uint64_t v = 0;
  for (std::size_t i = 1; i <= width; ++i) v = v << 8 | p[i];
  if (v < (info == 24 ? 24u : info == 25 ? 0x100u : 0x10000u)) return false;
  arg = v;
  p += 1 + width;
  return true;
}
// A 32-byte string, as encode_to writes a hash.
[[gnu::always_inline]] inline bool canonical_hash(const std::uint8_t*& p, const std::uint8_t* end, Hash& out) {
  if (end - p < 34 || p[0] != 0x58 || p[1] != 32) return false;
  std::memcpy(out.bytes.data(), p + 2, 32);
  p += 34;
  return true;
}
// 0, 1 or [hash, index].
[[gnu::always_inline]] inline bool canonical_vertex(const std::uint8_t*& p, const std::uint8_t* end, Vertex& out) {
  if (p == end) return false;
  if (*p <= 1) {
    out = *p == 0 ? Vertex::start() : Vertex::end();
    ++p;
    return true;
  }
  if (*p != 0x82) return false;
  const std::uint8_t* q = p + 1;
  Hash change;
  std::uint64_t index = 0;
  if (!canonical_hash(q, end, change) || !canonical_head(q, end, cbor::kUint, index)) return false;
  out = Vertex::at(change, static_cast<std::uint32_t>(index));
  p = q;
  return true;
}

// A reader of the canonical form encode_to writes; every failure is one schema error.
struct GraphReader {
  cbor::Reader r;

  // A head of the expected major type in its shortest form, or a hash, read in place: a kept
  // graph is tens of thousands of them. Anything else reads nothing here and goes to the general
  // reader, which reads or refuses it as it always has.
  template <class Read, class Out>
  bool quick(Read read, Out& out) {
    const std::uint8_t* begin = r.input.data();
    const std::uint8_t* p = begin + r.pos;
    if (!read(p, begin + r.input.size(), out)) return false;
    r.pos = static_cast<std::size_t>(p - begin);
    return true;
  }
  bool quick_head(std::uint8_t major, std::uint64_t& arg) {
    return quick([major](const std::uint8_t*& p, const std::uint8_t* end, std::uint64_t& a) {
      return canonical_head(p, end, major, a);
    }, arg);
  }
  bool quick_hash(Hash& out) { return quick(canonical_hash, out); }

  ObjResult<cbor::Head> head(std::uint8_t major, const char* what) {
    if (std::uint64_t arg = 0; quick_head(major, arg)) return cbor::Head{major, arg};
    auto h = cbor::read_head(r);
    if (!h) return std::unexpected(ObjectError::from_cbor(h.error()));
    if (h->major != major) return objects::schema_error(std::string(what) + ": unexpected type");
    return *h;
  }
  ObjResult<std::uint64_t> array(const char* what) {
    VEK_TRY(auto h, head(cbor::kArray, what));
    return h.arg;
  }
  ObjResult<std::uint64_t> uint(const char* what) {
    VEK_TRY(auto h, head(cbor::kUint, what));
    return h.arg;
  }
  ObjResult<std::uint32_t> u32(const char* what) {
    VEK_TRY(auto n, uint(what));
    if (n > 0xffffffffULL) return objects::schema_error(std::string(what) + ": out of range");
    return static_cast<std::uint32_t>(n);
  }
  ObjResult<ByteView> bytes(const char* what) {
    VEK_TRY(auto h, head(cbor::kBytes, what));
    auto b = cbor::read_string_body(r, h.arg);
    if (!b) return std::unexpected(ObjectError::from_cbor(b.error()));
    return *b;
  }
  ObjResult<Hash> hash(const char* what) {
    if (Hash h; quick_hash(h)) return h;
    VEK_TRY(auto b, bytes(what));
    if (b.size() != 32) return objects::schema_error(std::string(what) + ": expected 32 bytes");
    Hash h;
    std::memcpy(h.bytes.data(), b.data(), 32);
    return h;
  }
  ObjResult<Vertex> vertex() {
    if (Vertex v; quick(canonical_vertex, v)) return v;
    auto h = cbor::read_head(r);
    if (!h) return std::unexpected(ObjectError::from_cbor(h.error()));
    if (h->major == cbor::kUint && h->arg <= 1) return h->arg == 0 ? Vertex::start() : Vertex::end();
    if (h->major != cbor::kArray || h->arg != 2) return objects::schema_error("vertex: expected 0, 1, or [hash, index]");
    VEK_TRY(auto change, hash("vertex"));
    VEK_TRY(auto index, u32("vertex"));
    return Vertex::at(change, index);
  }
};

// The common shapes of the canonical form read straight from the bytes, with no call or result
// per field: an atom `[hash, index, text or null, [ascending deleters]]` and an edge of two
// vertices, every head in its shortest form. Each returns false, having moved nothing, at
// anything else; the general reader then reads that item from the same place.
struct QuickItems {
  const std::uint8_t* begin;
  const std::uint8_t* end;

  // An atom at `pos`: its id, its text (absent for null) and its deleters, strictly ascending.
  bool atom(std::size_t& pos, AtomId& id, std::optional<ByteView>& text, std::vector<Hash>& deleters) const {
    const std::uint8_t* p = begin + pos;
    if (p == end || *p != 0x84) return false;
    ++p;
    std::uint64_t index = 0;
    if (!canonical_hash(p, end, id.change) || !canonical_head(p, end, cbor::kUint, index)) return false;
    id.index = static_cast<std::uint32_t>(index);
    if (p != end && *p == 0xf6) {
      text.reset();
      ++p;
    } else {
      std::uint64_t len = 0;
      if (!canonical_head(p, end, cbor::kBytes, len) || static_cast<std::uint64_t>(end - p) < len) return false;
      text = ByteView(p, static_cast<std::size_t>(len));
      p += len;
    }
    std::uint64_t n = 0;
    if (!canonical_head(p, end, cbor::kArray, n) || static_cast<std::uint64_t>(end - p) / 34 < n) return false;
    deleters.clear();
    for (std::uint64_t k = 0; k < n; ++k) {
      Hash d;
      if (!canonical_hash(p, end, d) || (!deleters.empty() && !(deleters.back() < d))) return false;
      deleters.push_back(d);
    }
    pos = static_cast<std::size_t>(p - begin);
    return true;
  }
  bool edge(std::size_t& pos, Vertex& from, Vertex& to) const {
    const std::uint8_t* p = begin + pos;
    if (p == end || *p != 0x82) return false;
    ++p;
    if (!canonical_vertex(p, end, from) || !canonical_vertex(p, end, to)) return false;
    pos = static_cast<std::size_t>(p - begin);
    return true;
  }
};

}  // namespace

objects::ObjResult<FileGraph> FileGraph::decode_encoded(ByteView bytes) {
  using objects::schema_error;
  GraphReader in{cbor::Reader(bytes)};
  auto map = cbor::read_head(in.r);
  if (!map) return std::unexpected(ObjectError::from_cbor(map.error()));
  if (map->major != cbor::kMap || map->arg != 2) return schema_error("file graph: expected map");
  VEK_TRY(auto k0, in.uint("atoms"));
  if (k0 != 0) return schema_error("file graph: expected atoms");
  VEK_TRY(auto atom_count, in.array("atoms"));
  if (atom_count > bytes.size()) return schema_error("atoms: too many");

  // Each atom goes into the map as it is read, its text by position: the texts go into one
  // shared table once all are known. No list of the atoms as read stands beside the map.
  const auto atom_total = static_cast<std::size_t>(atom_count);
  std::vector<ByteView> contents;
  contents.reserve(atom_total);
  FileGraph g(Bare{});
  // The table leaves room for the edits usually applied next (see DenseTable::reserve).
  g.atoms_.reserve(atom_total);
  const QuickItems quick{bytes.data(), bytes.data() + bytes.size()};
  AtomId quick_id;
  std::optional<ByteView> quick_text;
  std::vector<Hash> quick_deleters;
  for (std::size_t i = 0; i < atom_total; ++i) {
    if (quick.atom(in.r.pos, quick_id, quick_text, quick_deleters)) {
      Atom atom;
      if (quick_text) {
        atom.text = LineRef{Lines(), static_cast<std::uint32_t>(contents.size())};
        contents.push_back(*quick_text);
      }
      if (!quick_deleters.empty()) atom.deleters = quick_deleters;
      g.atoms_.insert_or_assign(quick_id, std::move(atom));
      continue;
    }
    VEK_TRY(auto fields, in.array("atom"));
    if (fields != 4) return schema_error("atom: expected 4 fields");
    VEK_TRY(auto change, in.hash("atom change"));
    VEK_TRY(auto index, in.u32("atom index"));
    Atom atom;
    if (in.r.pos < bytes.size() && bytes[in.r.pos] == 0xf6) {
      ++in.r.pos;
    } else {
      VEK_TRY(auto text, in.bytes("atom content"));
      atom.text = LineRef{Lines(), static_cast<std::uint32_t>(contents.size())};
      contents.push_back(text);
    }
    VEK_TRY(auto n, in.array("deleters"));
    if (n > bytes.size()) return schema_error("deleters: too many");
    // A deleter takes at least 34 bytes: what is left bounds the room taken before reading.
    atom.deleters.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, (bytes.size() - in.r.pos) / 34)));
    // Written ascending and distinct, as an atom keeps them: taken as they stand. Any other
    // list is put in that order as it is read.
    bool ordered = true;
    for (std::uint64_t k = 0; k < n; ++k) {
      VEK_TRY(auto d, in.hash("deleter"));
      if (!ordered || (!atom.deleters.empty() && !(atom.deleters.back() < d))) {
        ordered = false;
        atom.add_deleter(d);
      } else {
        atom.deleters.push_back(d);
      }
    }
    g.atoms_.insert_or_assign(AtomId{change, index}, std::move(atom));
  }
  const Lines table = Lines::from_slices(std::span<const ByteView>(contents));
  std::vector<ByteView>().swap(contents);
  for (auto& entry : g.atoms_)
    if (entry.second.text) entry.second.text->lines = table;

  VEK_TRY(auto k1, in.uint("edges"));
  if (k1 != 1) return schema_error("file graph: expected edges");
  VEK_TRY(auto edge_count, in.array("edges"));
  if (edge_count > bytes.size()) return schema_error("edges: too many");
  g.edges_.reserve(static_cast<std::size_t>(edge_count));
  // Edges come sorted by their source, so along a run of lines an edge starts where the one
  // before it ended: that source's entry is taken by its place instead of looked up again.
  // Entries are never removed, so the place stays right; the table ends as add_edge leaves it.
  Vertex last_to;
  std::size_t last_to_at = SIZE_MAX;
  for (std::uint64_t i = 0; i < edge_count; ++i) {
    if (Vertex from, to; quick.edge(in.r.pos, from, to)) {
      const std::size_t from_at = last_to_at != SIZE_MAX && from == last_to
                                      ? last_to_at
                                      : static_cast<std::size_t>(g.edges_.try_emplace(from).first - g.edges_.begin());
      g.edges_.begin()[static_cast<std::ptrdiff_t>(from_at)].second.insert(to);
      last_to_at = static_cast<std::size_t>(g.edges_.try_emplace(to).first - g.edges_.begin());
      last_to = to;
      continue;
    }
    last_to_at = SIZE_MAX;
    VEK_TRY(auto fields, in.array("edge"));
    if (fields != 2) return schema_error("edge: expected [from, to]");
    VEK_TRY(auto from, in.vertex());
    VEK_TRY(auto to, in.vertex());
    g.add_edge(from, to);
  }
  if (!in.r.at_end()) return schema_error("file graph: trailing bytes");
  return g;
}

objects::ObjResult<FileGraph> FileGraph::decode_blob(ByteView bytes) {
  if (auto direct = decode_encoded(bytes)) return direct;
  auto v = cbor::decode(bytes);
  if (!v) return std::unexpected(ObjectError::from_cbor(v.error()));
  return decode(*v);
}

}  // namespace vek
