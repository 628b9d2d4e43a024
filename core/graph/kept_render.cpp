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
  // Changes are named by their place in one table: most lines share a handful of changes.
  std::vector<Hash> table;
  for (const Section& s : sections)
    each_list(s, [&](const std::vector<AtomId>& list) {
      for (const AtomId& a : list) table.push_back(a.change);
    });
  std::sort(table.begin(), table.end());
  table.erase(std::unique(table.begin(), table.end()), table.end());
  auto place = [&](const Hash& h) {
    return static_cast<std::uint64_t>(std::lower_bound(table.begin(), table.end(), h) - table.begin());
  };
  Bytes out;
  out.reserve(bytes.size() + table.size() * 32 + 128);
  out.insert(out.end(), kMagic.begin(), kMagic.end());
  out.insert(out.end(), node.bytes.begin(), node.bytes.end());
  out.insert(out.end(), key.bytes.begin(), key.bytes.end());
  varint_io::put(out, table.size());
  for (const Hash& h : table) out.insert(out.end(), h.bytes.begin(), h.bytes.end());
  varint_io::put(out, sections.size());
  for (const Section& s : sections) {
    out.push_back(static_cast<std::uint8_t>(s.kind));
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
  const ByteView magic = r.take(kMagic.size());
  if (!r.ok || std::memcmp(magic.data(), kMagic.data(), kMagic.size()) != 0) return std::nullopt;
  const ByteView n = r.take(node.bytes.size());
  const ByteView k = r.take(key.bytes.size());
  if (!r.ok || !std::ranges::equal(n, node.bytes) || !std::ranges::equal(k, key.bytes)) return std::nullopt;
  KeptRender out;
  out.node = node;
  out.key = key;
  std::vector<Hash> table(r.count(32));
  for (Hash& h : table) {
    const ByteView b = r.take(32);
    if (!r.ok) return std::nullopt;
    std::memcpy(h.bytes.data(), b.data(), 32);
  }
  auto read_list = [&](std::vector<AtomId>& list) {
    list.resize(r.count(2));
    for (AtomId& a : list) {
      const std::uint64_t place = r.varint();
      const std::uint64_t index = r.varint();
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
    if (s.kind == Section::Kind::Conflict) s.sides.resize(r.count(1));
    each_list(s, read_list);
    if (!r.ok) return std::nullopt;
  }
  const std::size_t size = r.count(1);
  const ByteView text = r.take(size);
  if (!r.ok || r.pos != in.size()) return std::nullopt;
  out.bytes.assign(text.begin(), text.end());
  return out;
}

}  // namespace vek
