/*
 * Turns a rendering, its text and its sections, into one byte string and back. Encoding gathers
 * the change hashes of the atoms into a table, so an atom is written as two varints: its change's
 * place in the table and its index. Decoding reads the same fields in the same order and yields
 * nothing when a value does not fit. Both walk a section's lists through one helper, so changing
 * that helper's order changes the stored form.
 */
#include "core/graph/kept_render.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "core/graph/varint_io.hpp"

namespace vek {

namespace {

constexpr std::string_view kMagic = "vekrend1";

using varint_io::Reader;

// Every line list of a section, in a fixed order: a run's lines; a conflict's sides; a delete
// conflict's deleted lines, then the other lines.
template <class S, class F>
void each_list(S& s, F&& f) {
  switch (s.kind) {
    case Section::Kind::Run: f(s.run); break;
    case Section::Kind::Conflict:
      for (auto& side : s.sides) f(side);
      break;
    case Section::Kind::DeleteConflict:
      f(s.deleted);
      f(s.other);
      break;
  }
}

}  // namespace

Bytes KeptRender::encode() const {
  std::vector<Hash> changes;
  for (const Section& s : sections)
    each_list(s, [&](const std::vector<AtomId>& list) {
      for (const AtomId& a : list) changes.push_back(a.change);
    });
  // The table must be complete before the first list is written, as each atom names its change by
  // a place in it.
  const std::vector<Hash> table = varint_io::change_table(std::move(changes));
  auto place = [&](const Hash& h) { return varint_io::place_in(table, h); };
  Bytes out;
  out.reserve(bytes.size() + table.size() * 32 + 128);
  varint_io::put_head(out, kMagic, node, key, table);
  varint_io::put(out, sections.size());
  for (const Section& s : sections) {
    out.push_back(static_cast<std::uint8_t>(s.kind));
    // Only a conflict has a varying number of lists; a run has one and a delete conflict two,
    // which the kind byte already tells.
    if (s.kind == Section::Kind::Conflict) varint_io::put(out, s.sides.size());
    each_list(s, [&](const std::vector<AtomId>& list) {
      varint_io::put(out, list.size());
      for (const AtomId& a : list) {
        varint_io::put(out, place(a.change));
        varint_io::put(out, a.index);
      }
    });
  }
  varint_io::put(out, bytes.size());
  out.insert(out.end(), bytes.begin(), bytes.end());
  return out;
}

std::optional<KeptRender> KeptRender::decode(ByteView in, const NodeId& node, const Hash& key) {
  Reader r{in};
  auto head = varint_io::read_head(r, kMagic, node, key);
  if (!head) return std::nullopt;
  const std::vector<Hash>& table = *head;
  KeptRender out;
  out.node = node;
  out.key = key;
  auto read_list = [&](std::vector<AtomId>& list) {
    list.resize(r.count(2));
    for (AtomId& a : list) {
      const std::uint64_t place = r.varint();
      const std::uint64_t index = r.varint();
      // The range tests come before the lookup and the casts. The callback cannot stop each_list,
      // so failure travels in r.ok, which is tested after each section.
      if (!r.ok || place >= table.size() || index > UINT32_MAX) {
        r.ok = false;
        return;
      }
      a = AtomId{table[static_cast<std::size_t>(place)], static_cast<std::uint32_t>(index)};
    }
  };
  out.sections.resize(r.count(2));
  for (Section& s : out.sections) {
    const ByteView kind = r.take(1);
    if (!r.ok) return std::nullopt;
    switch (kind[0]) {
      case static_cast<std::uint8_t>(Section::Kind::Run): s.kind = Section::Kind::Run; break;
      case static_cast<std::uint8_t>(Section::Kind::Conflict): s.kind = Section::Kind::Conflict; break;
      case static_cast<std::uint8_t>(Section::Kind::DeleteConflict): s.kind = Section::Kind::DeleteConflict; break;
      default: return std::nullopt;
    }
    // The sides must exist before each_list runs, since it visits only those already in the
    // vector.
    if (s.kind == Section::Kind::Conflict) s.sides.resize(r.count(1));
    each_list(s, read_list);
    if (!r.ok) return std::nullopt;
  }
  const std::size_t size = r.count(1);
  const ByteView text = r.take(size);
  // Bytes left over after the text make the whole input invalid.
  if (!r.ok || r.pos != in.size()) return std::nullopt;
  out.bytes.assign(text.begin(), text.end());
  return out;
}

}  // namespace vek
