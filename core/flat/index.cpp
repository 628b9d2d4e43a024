#include "core/flat/index.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cstdint>
#include <mutex>
#include <tuple>
#include <memory>
#include <unordered_map>
#include <vector>


#include "core/cbor/cbor.hpp"
#include "core/cbor/check.hpp"
#include "core/error/unreachable.hpp"
#include "core/flat/cursor.hpp"
#include "core/flat/record_write.hpp"
#include "core/util/huge_pages.hpp"
#include "core/flat/tree_section.hpp"
#include "core/timings/timings.hpp"
#include "core/util/parallel.hpp"
#include "core/util/utf8.hpp"
#include "core/util/little_endian.hpp"

namespace vek::flat {

using objects::schema_error;

namespace {

// Smallest encodings of the entries behind each count, so counts are checked against the bytes.
constexpr std::size_t kMinChange = 32 + 16 + 4 + 32 + 8 + 4 + 4 + 1;
constexpr std::size_t kMinReplaceGroup = 16 + 4;
constexpr std::size_t kMinRecord = 32 + 1 + 1;
constexpr std::size_t kMinDeferred = 16 + 1 + 4 + 4 + 4 + 32;
constexpr std::size_t kMinPending = 1 + 4;
// Ends a deferred block that lists where its records begin (an index written before those were
// kept ends with its last record).
constexpr std::uint32_t kRecordStartsMark = 0x53544152;  // "RATS" little-endian
constexpr std::size_t kMinEdit = 1 + 16 + 1 + 1;
constexpr std::size_t kMinRange = 1 + 4 + 4;
constexpr std::size_t kMinTextRef = 1 + 1 + 4 + 1;

template <class Map>
std::vector<typename Map::key_type> sorted_keys(const Map& m) {
  std::vector<typename Map::key_type> keys;
  keys.reserve(m.size());
  for (const auto& [k, v] : m) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  return keys;
}

// The records in node order, each with its node. Ids are compared as two big-endian words,
// which orders them as their bytes do at a fraction of the cost, and the records are taken
// along instead of being looked up again.
struct KeyedRecord {
  std::uint64_t high = 0, low = 0;
  const NodeId* node = nullptr;
  const DeferredGraph* record = nullptr;
};

std::uint64_t big_endian_word(const std::uint8_t* b) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | b[i];
  return v;
}

// Only the records held apart from a stored table: those still in it are in node order there.
std::vector<KeyedRecord> records_in_node_order(const State::DeferredMap& map) {
  std::vector<KeyedRecord> out;
  out.reserve(map.added().size());
  for (const auto& [node, record] : map.added())
    out.push_back({big_endian_word(node.bytes.data()), big_endian_word(node.bytes.data() + 8), &node, record.get()});
  std::sort(out.begin(), out.end(),
            [](const KeyedRecord& a, const KeyedRecord& b) { return std::tie(a.high, a.low) < std::tie(b.high, b.low); });
  return out;
}

void write_change(Bytes& out, const Hash& h, const ChangeMeta& m) {
  write_raw(out, h.view());
  write_raw(out, m.change_id.view());
  write_count(out, m.deps.size());
  for (const auto& d : m.deps) write_raw(out, d.view());
  write_raw(out, m.author.view());
  write_u64(out, m.wall);
  write_u32(out, m.logical);
  write_text(out, m.message);
  write_u8(out, static_cast<std::uint8_t>(m.kind));
}

void write_optional(Bytes& out, const std::optional<Hash>& h) {
  write_u8(out, h ? 1 : 0);
  if (h) write_raw(out, h->view());
}

// A file record names the changes of its edits by number, in a table of the record's distinct
// hashes in the order they are first named: a long-edited file's record names a few dozen
// changes thousands of times. A number takes one, two or four bytes, by the table's length.
std::size_t ref_width(std::size_t table) { return table <= 0x100 ? 1 : table <= 0x10000 ? 2 : 4; }

class RefTable {
 public:
  void add(const Hash& h) {
    if (at_.try_emplace(h, static_cast<std::uint32_t>(order_.size())).second) order_.push_back(h);
  }
  const std::vector<Hash>& hashes() const { return order_; }
  void write(Bytes& out, const Hash& h) const {
    const std::uint32_t i = at_.at(h);
    const std::size_t width = ref_width(order_.size());
    for (std::size_t k = 0; k < width; ++k) out.push_back(static_cast<std::uint8_t>(i >> (8 * k)));
  }

 private:
  std::vector<Hash> order_;
  std::unordered_map<Hash, std::uint32_t> at_;
};

void write_anchor(Bytes& out, const Vertex& v, const RefTable& refs) {
  if (v.is_start()) return write_u8(out, 0);
  if (v.is_end()) return write_u8(out, 1);
  write_u8(out, 2);
  refs.write(out, v.atom.change);
  write_u32(out, v.atom.index);
}

bool unread_insert(const Edit& e) { return e.tag == Edit::Tag::Insert && e.lines.len() == 0; }

// The hashes an edit names, in the order `write_edit` writes them.
void name_edit(RefTable& refs, const Edit& e) {
  if (e.tag == Edit::Tag::Insert) {
    for (const Vertex* v : {&e.after, &e.before})
      if (!v->is_start() && !v->is_end()) refs.add(v->atom.change);
  } else if (e.tag == Edit::Tag::Delete) {
    for (const auto& r : e.atoms) refs.add(r.change);
  }
}

// False when an edit cannot be stored (an insert that holds its lines).
bool write_edit(Bytes& out, const Edit& e, const RefTable& refs) {
  if (e.tag == Edit::Tag::Insert) {
    if (!unread_insert(e)) return false;
    write_u8(out, 0);
    write_raw(out, e.node.view());
    write_anchor(out, e.after, refs);
    write_anchor(out, e.before, refs);
    return true;
  }
  if (e.tag != Edit::Tag::Delete) return false;  // replacements never enter a record
  write_u8(out, 1);
  write_raw(out, e.node.view());
  write_count(out, e.atoms.size());
  for (const auto& r : e.atoms) {
    refs.write(out, r.change);
    write_u32(out, r.from);
    write_u32(out, r.to);
  }
  return true;
}

void write_text_ref(Bytes& out, const TextRef& r, const RefTable& refs) {
  if (r.kind == TextRef::Kind::Blob) {
    write_u8(out, 0);
    refs.write(out, r.hash);
    write_u32(out, r.line_count);
    write_u8(out, static_cast<std::uint8_t>(r.form));
  } else {
    write_u8(out, 1);
    refs.write(out, r.hash);
    write_u32(out, r.start);
    write_u32(out, r.end);
  }
}

}  // namespace

bool write_record(Bytes& out, const NodeId& node, const DeferredGraph& d) {
  write_raw(out, node.view());
  if (d.stored_owner) {
    write_raw(out, d.stored);
    return true;
  }
  switch (d.base.kind) {
    case GraphBase::Kind::None: write_u8(out, 0); break;
    case GraphBase::Kind::Blob:
      write_u8(out, 1);
      write_raw(out, d.base.blob.view());
      break;
    case GraphBase::Kind::Inline:
      write_u8(out, 2);
      write_block(out, cbor::encode(d.base.value));
      break;
  }
  // Each pending entry takes the text refs of its unread inserts, so that they stay matched
  // once the entries are sorted.
  struct Entry {
    const PendingEdits* pending;
    std::vector<const TextRef*> refs;
  };
  std::vector<Entry> entries;
  entries.reserve(d.pending.size());
  std::size_t next_ref = 0;
  for (const auto& p : d.pending) {
    Entry e{&p, {}};
    for (const auto& edit : p.edits)
      if (unread_insert(edit) && next_ref < d.text_refs.size()) e.refs.push_back(&d.text_refs[next_ref++]);
    entries.push_back(std::move(e));
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.pending->change < b.pending->change; });
  RefTable refs;
  for (const auto& e : entries) {
    refs.add(e.pending->change);
    for (const auto& edit : e.pending->edits) name_edit(refs, edit);
  }
  for (const auto& e : entries)
    for (const TextRef* r : e.refs) refs.add(r->hash);
  write_count(out, refs.hashes().size());
  for (const Hash& h : refs.hashes()) write_raw(out, h.view());
  write_count(out, entries.size());
  std::size_t kept = 0;
  for (const auto& e : entries) {
    refs.write(out, e.pending->change);
    write_count(out, e.pending->edits.size());
    for (const auto& edit : e.pending->edits)
      if (!write_edit(out, edit, refs)) return false;
    kept += e.refs.size();
  }
  write_count(out, kept);
  for (const auto& e : entries)
    for (const TextRef* r : e.refs) write_text_ref(out, *r, refs);
  write_raw(out, state::record_key(node, d).view());
  return true;
}

namespace {

// A change number of a record whose table holds `count` hashes; false when the bytes end first.
bool read_ref_number(Cursor& c, std::size_t count, std::uint32_t& i) {
  const std::size_t width = ref_width(count);
  if (c.left() < width) return false;
  i = 0;
  for (std::size_t k = 0; k < width; ++k) i |= std::uint32_t{c.bytes[c.pos + k]} << (8 * k);
  c.pos += width;
  return true;
}

// A record's table of hashes, which its numbers index.
struct RefReader {
  ByteView table;
  std::size_t count = 0;

  objects::ObjResult<Hash> read(Cursor& c) const {
    std::uint32_t i = 0;
    if (!read_ref_number(c, count, i)) return schema_error("index: truncated");
    if (i >= count) return schema_error("state index: change number");
    return Hash::from(table.subspan(std::size_t{i} * 32, 32));
  }
};

objects::ObjResult<RefReader> read_ref_table(Cursor& c) {
  VEK_TRY(auto n, read_count(c, 32));
  RefReader r;
  r.table = c.bytes.subspan(c.pos, std::size_t{n} * 32);
  r.count = n;
  c.pos += std::size_t{n} * 32;
  return r;
}

objects::ObjResult<std::optional<Hash>> read_optional(Cursor& c) {
  VEK_TRY(auto flag, read_u8(c));
  if (flag == 0) return std::optional<Hash>{};
  VEK_TRY(auto h, read_hash(c));
  return std::optional<Hash>(h);
}

objects::ObjResult<Vertex> read_anchor(Cursor& c, const RefReader& refs) {
  VEK_TRY(auto tag, read_u8(c));
  if (tag == 0) return Vertex::start();
  if (tag == 1) return Vertex::end();
  if (tag != 2) return schema_error("state index: atom");
  VEK_TRY(auto h, refs.read(c));
  VEK_TRY(auto i, read_u32(c));
  return Vertex::at(h, i);
}

objects::ObjResult<Edit> read_edit(Cursor& c, const RefReader& refs) {
  VEK_TRY(auto tag, read_u8(c));
  if (tag > 1) return schema_error("state index: edit");
  VEK_TRY(auto node, read_id(c));
  if (tag == 0) {
    VEK_TRY(auto after, read_anchor(c, refs));
    VEK_TRY(auto before, read_anchor(c, refs));
    return Edit::insert(node, after, before, Lines());
  }
  VEK_TRY(auto n, read_count(c, kMinRange));
  std::vector<AtomRange> ranges;
  ranges.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    VEK_TRY(auto h, refs.read(c));
    VEK_TRY(auto from, read_u32(c));
    VEK_TRY(auto to, read_u32(c));
    ranges.push_back(AtomRange{h, from, to});
  }
  return Edit::remove(node, std::move(ranges));
}

objects::ObjResult<TextRef> read_text_ref(Cursor& c, const RefReader& refs) {
  VEK_TRY(auto tag, read_u8(c));
  VEK_TRY(auto h, refs.read(c));
  if (tag == 0) {
    VEK_TRY(auto count, read_u32(c));
    VEK_TRY(auto form, read_u8(c));
    return TextRef::blob_ref(static_cast<TextForm>(std::min<std::uint8_t>(form, 2)), h, count);
  }
  VEK_TRY(auto start, read_u32(c));
  VEK_TRY(auto end, read_u32(c));
  return TextRef::inline_ref(h, start, end);
}

// Fills a default record (the key only when `with_key`).
objects::ObjResult<void> read_record_into(Cursor& c, DeferredGraph* d, bool with_key = true) {
  VEK_TRY(auto base, read_u8(c));
  if (base == 1) {
    VEK_TRY(auto h, read_hash(c));
    d->base = GraphBase::from_blob(h);
  } else if (base != 0) {
    VEK_TRY(auto block, read_block(c));
    auto v = cbor::decode(block);
    if (!v) return std::unexpected(ObjectError::from_cbor(v.error()));
    d->base = GraphBase::from_value(std::move(*v));
  }
  VEK_TRY(auto table, read_ref_table(c));
  VEK_TRY(auto pending, read_count(c, kMinPending));
  d->pending.reserve(pending);
  for (std::uint32_t i = 0; i < pending; ++i) {
    PendingEdits p;
    VEK_TRY(auto h, table.read(c));
    p.change = h;
    VEK_TRY(auto edits, read_count(c, kMinEdit));
    p.edits.reserve(edits);
    for (std::uint32_t k = 0; k < edits; ++k) {
      VEK_TRY(auto e, read_edit(c, table));
      p.edits.push_back(std::move(e));
    }
    d->pending.push_back(std::move(p));
  }
  VEK_TRY(auto refs, read_count(c, kMinTextRef));
  d->text_refs.reserve(refs);
  for (std::uint32_t i = 0; i < refs; ++i) {
    VEK_TRY(auto r, read_text_ref(c, table));
    d->text_refs.push_back(r);
  }
  VEK_TRY(auto key, read_hash(c));
  if (with_key) d->key.set(key);  // kept as stored until a change is applied to the record
  return {};
}

objects::ObjResult<std::shared_ptr<DeferredGraph>> read_record(Cursor& c) {
  auto d = std::make_shared<DeferredGraph>();
  if (auto r = read_record_into(c, d.get()); !r) return std::unexpected(r.error());
  return d;
}

// The records of a large index, built side by side in one mapping: one allocation instead of
// one per record, its pages faulted in by huge pages where the system allows. Each record is
// handed out as a pointer sharing the block's ownership, so a record that is changed later is
// copied first, as a shared one is.
class RecordBlock {
 public:
  struct Slot {
    NodeId node{};
    DeferredGraph record;
  };

  static std::shared_ptr<RecordBlock> make(std::size_t count) {
    const std::size_t bytes = count * sizeof(Slot);
    if (count == 0 || bytes / sizeof(Slot) != count) return nullptr;
    void* at = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) return nullptr;
    (void)::madvise(at, bytes, MADV_HUGEPAGE);
    return std::shared_ptr<RecordBlock>(new RecordBlock(static_cast<Slot*>(at), count, bytes));
  }
  RecordBlock(const RecordBlock&) = delete;
  RecordBlock& operator=(const RecordBlock&) = delete;
  ~RecordBlock() {
    for (std::size_t i = 0; i < count_; ++i)
      if (built_[i]) slots_[i].~Slot();
    ::munmap(slots_, bytes_);
  }

  // Each slot is built by one thread only.
  Slot& build(std::size_t i) {
    new (&slots_[i]) Slot();
    built_[i] = 1;
    return slots_[i];
  }
  Slot& at(std::size_t i) { return slots_[i]; }

 private:
  RecordBlock(Slot* slots, std::size_t count, std::size_t bytes)
      : slots_(slots), count_(count), bytes_(bytes), built_(count, 0) {}
  Slot* slots_;
  std::size_t count_, bytes_;
  std::vector<char> built_;
};

// Whether a record that `skip_record` walked whole decodes: true unless its base is an inline
// graph whose bytes are not CBOR.
bool inline_base_decodes(ByteView record) {
  if (record.empty() || record[0] < 2) return true;
  Cursor c(record);
  c.pos = 1;
  auto block = read_block(c);
  return block && cbor::check(*block).has_value();
}

// Moving past a record without decoding it, to find where each record starts; false when the
// bytes do not hold one (the decoder then says what is wrong). Every count, tag and length the
// decoder refuses, this refuses too.
bool skip(Cursor& c, std::uint64_t n) {
  if (c.left() < n) return false;
  c.pos += static_cast<std::size_t>(n);
  return true;
}
bool skip_u8(Cursor& c, std::uint8_t& v) {
  if (c.left() < 1) return false;
  v = c.bytes[c.pos++];
  return true;
}
bool skip_u32(Cursor& c, std::uint32_t& v) {
  if (c.left() < 4) return false;
  v = 0;
  for (int i = 0; i < 4; ++i) v |= std::uint32_t{c.bytes[c.pos + static_cast<std::size_t>(i)]} << (8 * i);
  c.pos += 4;
  return true;
}
bool skip_ref(Cursor& c, std::uint32_t count) {
  std::uint32_t i = 0;
  return read_ref_number(c, count, i) && i < count;
}
bool skip_anchor(Cursor& c, std::uint32_t count) {
  std::uint8_t tag = 0;
  if (!skip_u8(c, tag) || tag > 2) return false;
  return tag != 2 || (skip_ref(c, count) && skip(c, 4));
}
bool skip_record(Cursor& c) {
  std::uint8_t base = 0;
  std::uint32_t n = 0;
  if (!skip_u8(c, base)) return false;
  if (base == 1 && !skip(c, 32)) return false;
  if (base > 1 && (!skip_u32(c, n) || !skip(c, n))) return false;
  std::uint32_t count = 0;
  if (!skip_u32(c, count) || !skip(c, std::uint64_t{count} * 32)) return false;
  std::uint32_t pending = 0;
  if (!skip_u32(c, pending)) return false;
  for (std::uint32_t i = 0; i < pending; ++i) {
    std::uint32_t edits = 0;
    if (!skip_ref(c, count) || !skip_u32(c, edits)) return false;
    for (std::uint32_t k = 0; k < edits; ++k) {
      std::uint8_t tag = 0;
      if (!skip_u8(c, tag) || tag > 1 || !skip(c, 16)) return false;
      if (tag == 0) {
        if (!skip_anchor(c, count) || !skip_anchor(c, count)) return false;
        continue;
      }
      // The count is checked against the bytes left as the decoder checks it.
      if (!skip_u32(c, n) || c.left() / kMinRange < n) return false;
      for (std::uint32_t r = 0; r < n; ++r)
        if (!skip_ref(c, count) || !skip(c, 8)) return false;
    }
  }
  std::uint32_t refs = 0;
  if (!skip_u32(c, refs)) return false;
  for (std::uint32_t i = 0; i < refs; ++i) {
    std::uint8_t tag = 0;
    if (!skip_u8(c, tag) || !skip_ref(c, count) || !skip(c, tag == 0 ? 5 : 8)) return false;
  }
  return skip(c, 32);
}

// Whether a deferred block (`section`) whose `n` records end at `end` ends there, or with the
// list of where those records begin (`start(i)`, each checked) and its mark; anything else is
// trailing bytes.
template <class Start>
bool records_end_well(ByteView section, std::size_t end, std::uint32_t n, Start&& start) {
  if (end == section.size()) return true;
  if (end > section.size() || section.size() - end != std::size_t{4} * n + 4) return false;
  Cursor t(section);
  t.pos = end;
  std::uint32_t at = 0;
  for (std::uint32_t i = 0; i < n; ++i)
    if (!skip_u32(t, at) || at != start(i)) return false;
  return skip_u32(t, at) && at == kRecordStartsMark;
}

// The entries of a change table, sharing one allocation; with `owner`, their messages are read in
// place from the bytes it keeps alive, held here as long as any entry is.
struct MetaBlock {
  std::vector<ChangeMeta> metas;
  std::shared_ptr<const void> owner;
};

objects::ObjResult<void> read_changes(Cursor& c, State& s, const std::shared_ptr<const void>& owner) {
  auto phase = timings::start("index: changes");
  VEK_TRY(auto n, read_count(c, kMinChange));
  s.changes.reserve(n);
  // The entries live in one block that each map value shares (an aliasing pointer into it):
  // one allocation for the table instead of one per change, whose fresh pages a load of a
  // long history faulted in one by one. The block goes when its last entry does.
  auto block = std::make_shared<MetaBlock>();
  block->owner = owner;
  block->metas.reserve(n);
  // Every load of the cached state reads this whole table, a good part of a small status: each
  // entry's fields are taken straight from the bytes under one bound check per stretch.
  const std::uint8_t* const bytes = c.bytes.data();
  const std::size_t size = c.bytes.size();
  const auto truncated = [] { return schema_error("index: truncated"); };
  const auto u32_at = [&](std::size_t at) { return load_u32le(bytes + at); };
  const auto hash_at = [&](std::size_t at) {
    Hash h;
    std::memcpy(h.bytes.data(), bytes + at, h.bytes.size());
    return h;
  };
  // What follows the dependencies: author, wall, logical, the message's length and the kind.
  constexpr std::size_t kHead = 32 + 16 + 4;
  constexpr std::size_t kTail = kMinChange - kHead;
  for (std::uint32_t i = 0; i < n; ++i) {
    std::size_t at = c.pos;
    if (size - at < kMinChange) return truncated();
    const Hash h = hash_at(at);
    ChangeMeta m;
    Id16Bytes id;
    std::memcpy(id.data(), bytes + at + 32, id.size());
    m.change_id = ChangeId::from(id);
    const std::uint32_t deps = u32_at(at + 48);
    at += kHead;
    if (deps > (size - at) / 32 || size - at - std::size_t{deps} * 32 < kTail) return truncated();
    m.deps.reserve(deps);
    for (std::uint32_t k = 0; k < deps; ++k, at += 32) m.deps.push_back(hash_at(at));
    m.author = hash_at(at);
    m.wall = load_u64le(bytes + at + 32);
    m.logical = u32_at(at + 40);
    const std::uint32_t length = u32_at(at + 44);
    at += 48;
    if (length > size - at - 1) return truncated();
    const std::string_view message(reinterpret_cast<const char*>(bytes + at), length);
    if (!utf8::is_valid(message)) return schema_error("index: text is not UTF-8");
    // In place when the bytes stay: a long history's messages are most of this table.
    m.message = owner ? MetaMessage::in_place(message) : MetaMessage(std::string(message));
    at += length;
    const std::uint8_t kind = bytes[at++];
    if (kind > 2) return schema_error("unknown change kind " + std::to_string(kind));
    m.kind = static_cast<ChangeKind>(kind);
    if (owner) m.stored = ByteView(bytes + c.pos, at - c.pos);
    c.pos = at;
    block->metas.push_back(std::move(m));
    s.changes.insert_or_assign(h, std::shared_ptr<const ChangeMeta>(block, &block->metas.back()));
  }
  timings::finish(phase);
  return {};
}

objects::ObjResult<ReplaceRecord> read_replace_record(Cursor& c) {
  ReplaceRecord r;
  VEK_TRY(auto change, read_hash(c));
  r.change = change;
  VEK_TRY(auto old_content, read_optional(c));
  r.old_content = old_content;
  VEK_TRY(auto new_content, read_optional(c));
  r.new_content = new_content;
  return r;
}

objects::ObjResult<void> read_replaces(Cursor& c, State& s) {
  VEK_TRY(auto n, read_count(c, kMinReplaceGroup));
  for (std::uint32_t i = 0; i < n; ++i) {
    VEK_TRY(auto node, read_id(c));
    VEK_TRY(auto count, read_count(c, kMinRecord));
    std::vector<ReplaceRecord> records;
    records.reserve(count);
    for (std::uint32_t k = 0; k < count; ++k) {
      VEK_TRY(auto r, read_replace_record(c));
      records.push_back(r);
    }
    s.replaces.insert_or_assign(node, std::move(records));
  }
  return {};
}

}  // namespace

std::size_t IndexPieces::size() const {
  std::size_t n = 0;
  for (const ByteView& p : pieces) n += p.size();
  return n;
}

Bytes IndexPieces::joined() const {
  Bytes out;
  out.reserve(size());
  for (const ByteView& p : pieces) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::optional<Bytes> write_index(const State& state) {
  auto pieces = write_index_pieces(state);
  if (!pieces) return std::nullopt;
  return pieces->joined();
}

namespace {

// Builds a body as pieces: bytes written here, and stretches of a stored index taken as they
// lie. Block lengths are filled in wherever their start was written.
class PieceWriter {
 public:
  static constexpr std::size_t kPieceBytes = std::size_t{1} << 20;
  struct Mark {
    std::size_t buffer = 0;  // index in `written` the start is (or will be) in
    std::size_t offset = 0;  // within that buffer
    std::size_t global = 0;  // within the whole body
  };

  Bytes& out() { return out_; }
  std::size_t pos() const { return done_ + out_.size(); }

  Mark begin_block() {
    Mark m{result_.written.size(), out_.size(), pos()};
    write_u32(out_, 0);
    return m;
  }
  void end_block(const Mark& m) {
    const std::uint32_t n = to_count(pos() - m.global - 4);
    Bytes& in = m.buffer == result_.written.size() ? out_ : result_.written[m.buffer];
    for (int i = 0; i < 4; ++i) in[m.offset + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
  }
  // A stored stretch, joined to the one before when it follows it in memory.
  void stored(ByteView v) {
    if (v.empty()) return;
    if (out_.empty() && !order_.empty() && order_.back().is_stored &&
        order_.back().view.data() + order_.back().view.size() == v.data()) {
      order_.back().view = ByteView(order_.back().view.data(), order_.back().view.size() + v.size());
    } else {
      close_written();
      order_.push_back(Piece{0, v, true});
    }
    done_ += v.size();
  }
  void keep(std::shared_ptr<const void> owner) {
    if (owner) result_.owners.push_back(std::move(owner));
  }
  // Closes the bytes written so far into a piece once they reach `limit`: a large body (a first
  // commit's tree and records) is then held in pieces of about that size rather than in one
  // buffer grown by doubling, which held its old and new room at once.
  void cut_at(std::size_t limit) {
    if (out_.size() >= limit) close_written();
  }
  IndexPieces finish() && {
    close_written();
    result_.pieces.reserve(order_.size());
    for (const Piece& p : order_) result_.pieces.push_back(p.is_stored ? p.view : ByteView(result_.written[p.written]));
    return std::move(result_);
  }

 private:
  struct Piece {
    std::size_t written = 0;
    ByteView view;
    bool is_stored = false;
  };
  void close_written() {
    if (out_.empty()) return;
    done_ += out_.size();
    order_.push_back(Piece{result_.written.size(), {}, false});
    result_.written.push_back(std::move(out_));
    out_ = Bytes{};
  }

  IndexPieces result_;
  std::vector<Piece> order_;
  Bytes out_;
  std::size_t done_ = 0;  // bytes of the pieces closed so far
};

}  // namespace

std::optional<IndexPieces> write_index_pieces(const State& state) { return write_index_pieces(state, {}); }

std::optional<IndexPieces> write_index_pieces(const State& state, const std::function<void()>& records_written) {
  if (!state.deferred || !state.graphs.empty()) return std::nullopt;
  // The records' block in a writer of its own: its record starts count from the block, so the
  // bytes are the same wherever it begins, and it goes last.
  PieceWriter rw;
  {
    auto deferred_block = rw.begin_block();
    const std::size_t block_from = rw.pos();
    const State::DeferredMap& deferred = *state.deferred;
    auto records = records_in_node_order(deferred);
    write_count(rw.out(), deferred.size());
    std::vector<std::uint32_t> starts;
    starts.reserve(deferred.size());
    // The records still in a stored table are taken as stored, merged in node order with the
    // others; a node is never in both.
    const StoredRecords* stored = deferred.stored();
    const std::size_t stored_count = stored ? stored->size() : 0;
    if (stored) rw.keep(stored->owner());
    std::size_t next = 0;
    auto write_stored_below = [&](const NodeId* bound) {
      for (; next < stored_count; ++next) {
        if (!deferred.holds_stored(next)) continue;
        if (bound && !(stored->node_at(next) < *bound)) break;
        starts.push_back(to_count(rw.pos() - block_from));
        rw.stored(stored->whole_at(next));
      }
    };
    for (const auto& r : records) {
      write_stored_below(r.node);
      starts.push_back(to_count(rw.pos() - block_from));
      if (!write_record(rw.out(), *r.node, *r.record)) return std::nullopt;
      rw.cut_at(PieceWriter::kPieceBytes);
    }
    write_stored_below(nullptr);
    // Where each record begins, then the mark that says so: one file's record is then found by
    // a search instead of a walk over every record before it.
    if (!starts.empty()) {
      for (const std::uint32_t at : starts) write_u32(rw.out(), at);
      write_u32(rw.out(), kRecordStartsMark);
    }
    rw.end_block(deferred_block);
  }
  IndexPieces records_part = std::move(rw).finish();
  if (records_written) records_written();

  PieceWriter pw;
  // A few hundred bytes per change written anew; the rest, the records and the tree are mostly
  // stored stretches.
  std::size_t fresh = 0;
  for (const auto& [h, meta] : state.changes) fresh += meta->stored.empty() ? 1 : 0;
  pw.out().reserve(4096 + 256 * fresh);
  write_raw(pw.out(), as_bytes(kHeader));

  auto hashes = sorted_keys(state.changes);
  write_count(pw.out(), hashes.size());
  // An entry read from a stored index is its bytes there (those of neighbours join into one
  // stretch): a long history's table is copied around the few entries written anew.
  const std::uint8_t* stored_end = nullptr;
  for (const auto& h : hashes) {
    const std::shared_ptr<const ChangeMeta>& meta = state.changes.at(h);
    if (meta->stored.empty()) {
      write_change(pw.out(), h, *meta);
      stored_end = nullptr;
      continue;
    }
    if (meta->stored.data() != stored_end) pw.keep(meta);  // keeps the bytes its block views
    pw.stored(meta->stored);
    stored_end = meta->stored.data() + meta->stored.size();
  }

  auto tree_block = pw.begin_block();
  // The tree section takes a buffer of its own, reserved at its size.
  pw.cut_at(0);
  const TreeGraph& tree = state.tree;
  if (tree.index_bytes_current()) {
    pw.keep(tree.index_bytes());
    // Unchanged since it was read, or cut where it lay: its tables and introducers are bytes
    // at hand, taken as they lie, and so is its flattened tree when that is the stored one.
    for (ByteView b : {tree.index_bytes()->tables_bytes(), tree.index_bytes()->introducer_bytes()}) {
      write_count(pw.out(), b.size());
      pw.stored(b);
    }
    if (tree.index_bytes()->owner) {
      write_count(pw.out(), tree.index_bytes()->owned_view.size());
      pw.stored(tree.index_bytes()->owned_view);
    } else {
      write_view_block(tree, pw.out());
    }
  } else {
    write_tree_section(tree, pw.out());
  }
  pw.end_block(tree_block);
  pw.cut_at(0);

  auto nodes = sorted_keys(state.replaces);
  write_count(pw.out(), nodes.size());
  for (const auto& node : nodes) {
    auto records = state::canonical_records(state.replaces.at(node));
    write_raw(pw.out(), node.view());
    write_count(pw.out(), records.size());
    for (const auto& r : records) {
      write_raw(pw.out(), r.change.view());
      write_optional(pw.out(), r.old_content);
      write_optional(pw.out(), r.new_content);
    }
  }
  IndexPieces out = std::move(pw).finish();
  // Moved buffers keep their bytes where they were: the records' views stay valid.
  for (Bytes& b : records_part.written) out.written.push_back(std::move(b));
  for (auto& o : records_part.owners) out.owners.push_back(std::move(o));
  out.pieces.insert(out.pieces.end(), records_part.pieces.begin(), records_part.pieces.end());
  return out;
}

objects::ObjResult<State::DeferredMap> read_deferred(ByteView section, const std::shared_ptr<const void>& owner,
                                                     const PassedOver& passed) {
  auto phase = timings::start("index: deferred");
  Cursor c(section);
  VEK_TRY(auto n, read_count(c, kMinDeferred));

  // Many records decode on the pool: their starts are found first, and each decodes on its
  // own. When anything does not line up, the records decode one after another below, which
  // also names the fault.
  constexpr std::uint32_t kParallelFrom = 4096;
  // With the buffer kept, records are searched in place whatever their number: a small state
  // then costs one walk over its bytes instead of a record and a map node per file.
  const bool parallel = n >= kParallelFrom;
  if (parallel || owner) {
    std::vector<std::size_t> starts;
    starts.reserve(std::size_t{n} + 1);
    Cursor s = c;
    bool whole = true;
    bool ascending = true;  // by node, each node once: the records can be searched in place
    bool inline_bases = false;
    constexpr std::size_t kPassEvery = std::size_t{4} << 20;
    std::size_t passed_from = s.pos;
    auto pass = [&](std::size_t to) {
      to = std::min(to, section.size());
      if (passed && to > passed_from) passed(section.subspan(passed_from, to - passed_from));
      passed_from = to;
    };
    // Kept in place, the records' node ids and keys are held apart as the walk passes them.
    std::vector<NodeId> nodes;
    std::vector<Hash> keys;
    if (owner) {
      nodes.reserve(n);
      keys.reserve(n);
    }
    for (std::uint32_t i = 0; i < n && whole; ++i) {
      if (i != 0 && s.left() >= 16)
        ascending = ascending && std::memcmp(section.data() + starts.back(), section.data() + s.pos, 16) < 0;
      starts.push_back(s.pos);
      whole = skip(s, 16) && skip_record(s);
      if (whole) inline_bases = inline_bases || section[starts.back() + 16] >= 2;
      if (whole && owner) {
        // A record ends with its graph key.
        NodeId& node = nodes.emplace_back();
        std::memcpy(node.bytes.data(), section.data() + starts.back(), 16);
        keys.push_back(Hash::from(section.subspan(s.pos - 32, 32)));
      }
      if (s.pos - passed_from >= kPassEvery) pass(s.pos);
    }
    pass(s.pos);
    const bool ends = whole && records_end_well(section, s.pos, n, [&](std::uint32_t i) { return starts[i]; });
    if (ends && owner && ascending) {
      starts.push_back(s.pos);
      // Everything but an inline graph base was checked by the walk; those are decoded once
      // here, so that a damaged one fails the read as before.
      std::atomic<bool> bases_ok{true};
      if (inline_bases) {
        auto check_base = [&](std::uint32_t i) {
          const std::size_t from = starts[i] + 16;
          if (!inline_base_decodes(section.subspan(from, starts[i + 1] - from)))
            bases_ok.store(false, std::memory_order_relaxed);
        };
        if (parallel) util::parallel_for(std::uint32_t{0}, n, check_base);
        else
          for (std::uint32_t i = 0; i < n; ++i) check_base(i);
        // Those records were walked a second time.
        passed_from = 0;
        pass(section.size());
      }
      if (bases_ok.load()) {
        std::vector<std::uint32_t> at(starts.begin(), starts.end());
        timings::finish(phase);
        return State::DeferredMap(StoredRecords::make(section, std::move(at), owner, std::move(nodes), std::move(keys)));
      }
      starts.pop_back();
    }
    if (parallel && ends) {
      starts.push_back(s.pos);
      auto block = RecordBlock::make(n);
      std::vector<char> lined_up(n, 0);
      // With the buffer kept, each record is only checked here, on a scratch record of its
      // thread, and keeps its stored bytes and key: its fields are decoded on first use, which
      // most commands never make of most files. Without it, the records are built in full.
      const bool lazy = owner != nullptr;
      if (block) {
        util::parallel_for(std::uint32_t{0}, n, [&](std::uint32_t i) {
          auto& slot = block->build(i);
          Cursor r(section);
          r.pos = starts[i];
          auto node = read_id(r);
          if (!node) return;
          slot.node = *node;
          const std::size_t from = r.pos;
          if (lazy) {
            // The walk that found the record's start has checked every count, tag and length
            // the decoder checks; an inline graph base is the one thing it did not look into.
            if (!inline_base_decodes(section.subspan(from, starts[i + 1] - from))) return;
            slot.record.stored = section.subspan(from, starts[i + 1] - from);
            slot.record.key.set(Hash::from(section.subspan(starts[i + 1] - 32, 32)));
            slot.record.undecoded.set(true);
          } else {
            if (!read_record_into(r, &slot.record) || r.pos != starts[i + 1]) return;
            if (owner) slot.record.stored = section.subspan(from, r.pos - from);
          }
          lined_up[i] = 1;
        });
      }
      if (block && std::all_of(lined_up.begin(), lined_up.end(), [](char ok) { return ok != 0; })) {
        // The map's nodes, a few dozen bytes each.
        util::prefer_huge_pages_for_next(std::size_t{n} * 64);
        State::DeferredMap map;
        map.reserve(n);
        // The owners are shared here, on one thread: counting them up from every worker would
        // make them all contend for the one counter.
        for (std::uint32_t i = 0; i < n; ++i) {
          auto& slot = block->at(i);
          if (owner) slot.record.stored_owner = owner;
          map.insert_or_assign(slot.node, std::shared_ptr<DeferredGraph>(block, &slot.record));
        }
        timings::finish(phase);
        return map;
      }
    }
  }

  State::DeferredMap map;
  map.reserve(n);
  std::vector<std::uint32_t> starts;
  starts.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    starts.push_back(static_cast<std::uint32_t>(c.pos));
    VEK_TRY(auto node, read_id(c));
    const std::size_t from = c.pos;
    VEK_TRY(auto record, read_record(c));
    if (owner) {
      record->stored = section.subspan(from, c.pos - from);
      record->stored_owner = owner;
    }
    map.insert_or_assign(node, std::move(record));
  }
  if (!records_end_well(section, c.pos, n, [&](std::uint32_t i) { return starts[i]; }))
    return schema_error("state index: trailing bytes");
  timings::finish(phase);
  return map;
}

// The header and the change records that every state index begins with, into a new
// history-only state.
static objects::ObjResult<State> read_header_and_changes(Cursor& c,
                                                         const std::shared_ptr<const void>& owner = nullptr) {
  VEK_TRY(auto header, read_header(c));
  if (!std::equal(header.begin(), header.end(), as_bytes(kHeader).begin()))
    return schema_error("state index: not a state index");
  State s = State::new_history_only();
  if (auto r = read_changes(c, s, owner); !r) return std::unexpected(r.error());
  return s;
}

objects::ObjResult<State> read_index_changes(ByteView bytes) {
  Cursor c(bytes);
  return read_header_and_changes(c);
}

objects::ObjResult<TreeGraph> read_index_tree(ByteView bytes, std::size_t at, const std::shared_ptr<const void>& owner) {
  if (at > bytes.size()) return schema_error("state index: truncated");
  Cursor c(bytes);
  c.pos = at;
  VEK_TRY(auto tree_block, read_block(c));
  return read_tree_section(tree_block, owner);
}

objects::ObjResult<ByteView> read_index_tree_tables(ByteView bytes, std::size_t at) {
  if (at > bytes.size()) return schema_error("state index: truncated");
  Cursor c(bytes);
  c.pos = at;
  VEK_TRY(auto tree_block, read_block(c));
  Cursor t(tree_block);
  return read_block(t);
}

namespace {

// The block of file records, the last of the pieces that start at `at`.
objects::ObjResult<ByteView> deferred_block_at(ByteView bytes, std::size_t at, const util::Vouch& vouch = {}) {
  if (at > bytes.size()) return schema_error("state index: truncated");
  Cursor c(bytes);
  c.pos = at;
  if (!util::vouched(vouch, bytes.subspan(at, std::min<std::size_t>(4, bytes.size() - at))))
    return schema_error("state index: not vouched for");
  VEK_TRY(auto tree_block, read_block(c));
  (void)tree_block;
  // The replace records lie between; they are read only to be passed over.
  const std::size_t replaces_at = c.pos;
  State replaces = State::new_history_only();
  if (auto r = read_replaces(c, replaces); !r) return std::unexpected(r.error());
  VEK_TRY(auto deferred_block, read_block(c));
  if (!c.at_end()) return schema_error("state index: trailing bytes");
  if (!util::vouched(vouch, bytes.subspan(replaces_at, static_cast<std::size_t>(deferred_block.data() - bytes.data()) - replaces_at)))
    return schema_error("state index: not vouched for");
  return deferred_block;
}

}  // namespace

objects::ObjResult<State::DeferredMap> read_index_deferred(ByteView bytes, std::size_t at,
                                                         const std::shared_ptr<const void>& owner) {
  VEK_TRY(auto deferred_block, deferred_block_at(bytes, at));
  return read_deferred(deferred_block, owner);
}

namespace {

// The node's record in the deferred block, found by a search of the record starts the block
// ends with and checked alone as the walk checks each record. Outer none when that cannot be
// told (no starts listed, bytes that do not line up, a stretch `vouch` refuses); inner none when
// the node has no record.
std::optional<std::optional<ByteView>> search_record(ByteView section, const NodeId& node, const util::Vouch& vouch) {
  auto u32_at = [&](std::size_t pos) { return load_u32le(section.data() + pos); };
  if (section.size() < 4) return std::nullopt;
  if (!util::vouched(vouch, section.first(4)) || !util::vouched(vouch, section.last(4))) return std::nullopt;
  const std::uint32_t n = u32_at(0);
  const std::uint64_t tail = std::uint64_t{4} * n + 4;
  if (n == 0 || section.size() < 4 + tail || u32_at(section.size() - 4) != kRecordStartsMark) return std::nullopt;
  const std::size_t end = section.size() - static_cast<std::size_t>(tail);
  bool refused = false;
  auto start = [&](std::uint32_t i) {
    const ByteView at_i = section.subspan(end + std::size_t{4} * i, 4);
    if (!util::vouched(vouch, at_i)) refused = true;
    return std::size_t{load_u32le(at_i.data())};
  };
  std::uint32_t lo = 0, hi = n;
  while (lo < hi) {
    const std::uint32_t mid = lo + (hi - lo) / 2;
    const std::size_t from = start(mid);
    if (refused || from < 4 || from + 16 > end || !util::vouched(vouch, section.subspan(from, 16))) return std::nullopt;
    const int order = std::memcmp(section.data() + from, node.bytes.data(), 16);
    if (order < 0) {
      lo = mid + 1;
    } else if (order > 0) {
      hi = mid;
    } else {
      // Checked alone as the walk checks each record: it must end where the next begins.
      const std::size_t next = mid + 1 < n ? start(mid + 1) : end;
      if (refused || next <= from + 16 || next > end || !util::vouched(vouch, section.subspan(from, next - from)))
        return std::nullopt;
      Cursor r(section.first(next));
      r.pos = from + 16;
      if (!skip_record(r) || !r.at_end()) return std::nullopt;
      const ByteView record = section.subspan(from + 16, next - from - 16);
      if (!inline_base_decodes(record)) return std::nullopt;
      return std::optional<ByteView>(record);
    }
  }
  return std::optional<ByteView>();
}

// The replace records of `node` among the groups at the cursor, each group read as the decoder
// reads them; the cursor ends after the last group.
objects::ObjResult<std::vector<ReplaceRecord>> replaces_of(Cursor& c, const NodeId& node) {
  std::vector<ReplaceRecord> out;
  VEK_TRY(auto n, read_count(c, kMinReplaceGroup));
  for (std::uint32_t i = 0; i < n; ++i) {
    VEK_TRY(auto id, read_id(c));
    VEK_TRY(auto count, read_count(c, kMinRecord));
    // A repeated node replaces the group before, as the decoder has it.
    if (id == node) out.clear();
    for (std::uint32_t k = 0; k < count; ++k) {
      VEK_TRY(auto r, read_replace_record(c));
      if (id == node) out.push_back(r);
    }
  }
  return out;
}

}  // namespace

std::optional<ByteView> find_index_record(ByteView bytes, std::size_t at, const NodeId& node,
                                          const util::Vouch& vouch) {
  auto block = deferred_block_at(bytes, at, vouch);
  if (!block) return std::nullopt;
  auto found = search_record(*block, node, vouch);
  return found ? *found : std::nullopt;
}

std::optional<NodeRecords> find_node_records(ByteView bytes, std::size_t at, const NodeId& node,
                                             const util::Vouch& vouch) {
  if (at > bytes.size() || bytes.size() - at < 4 || !util::vouched(vouch, bytes.subspan(at, 4))) return std::nullopt;
  Cursor c(bytes);
  c.pos = at;
  if (!read_block(c)) return std::nullopt;  // the tree section
  const std::size_t replaces_at = c.pos;
  auto replaces = replaces_of(c, node);
  if (!replaces) return std::nullopt;
  auto block = read_block(c);
  if (!block || !c.at_end() ||
      !util::vouched(vouch, bytes.subspan(replaces_at, static_cast<std::size_t>(block->data() - bytes.data()) - replaces_at)))
    return std::nullopt;
  auto record = search_record(*block, node, vouch);
  if (!record) return std::nullopt;
  return NodeRecords{*record, std::move(*replaces)};
}

objects::ObjResult<std::vector<Hash>> read_index_base_blobs(ByteView bytes, std::size_t at) {
  VEK_TRY(auto deferred_block, deferred_block_at(bytes, at));
  Cursor d(deferred_block);
  VEK_TRY(auto n, read_count(d, kMinDeferred));
  std::vector<Hash> blobs;
  std::vector<std::uint32_t> starts;
  starts.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    starts.push_back(static_cast<std::uint32_t>(d.pos));
    if (!skip(d, 16)) return schema_error("state index: truncated");
    const std::size_t record = d.pos;
    if (!skip_record(d)) return schema_error("state index: deferred record");
    if (deferred_block[record] == 1) blobs.push_back(Hash::from(deferred_block.subspan(record + 1, 32)));
  }
  if (!records_end_well(deferred_block, d.pos, n, [&](std::uint32_t i) { return starts[i]; }))
    return schema_error("state index: trailing bytes");
  return blobs;
}

objects::ObjResult<State> read_index(ByteView bytes, std::shared_ptr<const void> owner, const PassedOver& passed) {
  Cursor c(bytes);
  VEK_TRY(auto s, read_header_and_changes(c, owner));
  VEK_TRY(auto tree_block, read_block(c));
  if (auto r = read_replaces(c, s); !r) return std::unexpected(r.error());
  VEK_TRY(auto deferred_block, read_block(c));
  if (!c.at_end()) return schema_error("state index: trailing bytes");

  std::optional<objects::ObjResult<TreeGraph>> tree;
  std::optional<objects::ObjResult<State::DeferredMap>> deferred;
  util::parallel_invoke(
      bytes.size(), [&] { tree.emplace(read_tree_section(tree_block, owner, passed)); },
      [&] { deferred.emplace(read_deferred(deferred_block, owner, passed)); });
  if (!*tree) return std::unexpected(tree->error());
  if (!*deferred) return std::unexpected(deferred->error());
  s.tree = std::move(**tree);
  s.deferred = std::move(**deferred);
  return s;
}

}  // namespace vek::flat

namespace vek::state {

void decode_stored(const DeferredGraph& record) {
  if (!record.undecoded.is_set()) return;
  // Striped by record, so that records decoding on several threads rarely wait on each other.
  static std::mutex locks[64];
  std::lock_guard lock(locks[(reinterpret_cast<std::uintptr_t>(&record) / alignof(DeferredGraph)) % 64]);
  if (!record.undecoded.is_set()) return;
  // Records are only ever made by the owner of the map that holds them, never as const objects;
  // filling in the fields is what they would have held all along.
  auto& r = const_cast<DeferredGraph&>(record);
  flat::Cursor c(r.stored);
  if (!flat::read_record_into(c, &r, false) || !c.at_end())
    VEK_UNREACHABLE("a state index record decodes as it did when the index was read");
  r.undecoded.set(false);
}

}  // namespace vek::state
