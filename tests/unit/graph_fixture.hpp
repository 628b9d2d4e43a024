#pragma once
// Small builders shared by the file-graph tests.
#include <initializer_list>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/graph/order.hpp"
#include "core/graph/render.hpp"

namespace vek::testing {

// A change hash whose first byte orders it: H(1) < H(2) < ...
inline Hash H(std::uint8_t n) {
  Hash h;
  h.bytes[0] = n;
  h.bytes[31] = 0x5a;
  return h;
}
// A file node whose id starts with the byte n.
inline NodeId node_of(std::uint8_t n) {
  NodeId id;
  id.bytes[0] = n;
  return id;
}

inline AtomId A(std::uint8_t change, std::uint32_t index) { return AtomId{H(change), index}; }
inline Vertex V(std::uint8_t change, std::uint32_t index) { return Vertex::at(H(change), index); }

inline Lines L(std::initializer_list<std::string> lines) {
  std::vector<Bytes> b;
  for (const auto& l : lines) b.push_back(to_bytes(l));
  return Lines::from_slices(b);
}

// Ancestry given as explicit (descendant, ancestor) pairs; closed transitively on query.
struct Oracle : AncestryOracle {
  std::set<std::pair<Hash, Hash>> deps;
  void depends(std::uint8_t a, std::uint8_t b) { deps.insert({H(a), H(b)}); }
  bool descends_from(const Hash& a, const Hash& b) const override {
    if (a == b) return true;
    std::vector<Hash> todo{a};
    std::set<Hash> seen{a};
    while (!todo.empty()) {
      Hash x = todo.back();
      todo.pop_back();
      for (const auto& [d, anc] : deps) {
        if (d != x) continue;
        if (anc == b) return true;
        if (seen.insert(anc).second) todo.push_back(anc);
      }
    }
    return false;
  }
};

inline std::string label_of(const Hash& h) { return "C" + std::to_string(h.bytes[0]); }

inline std::string render_text(const FileGraph& g, const std::vector<Section>& s) {
  Bytes b = lines::render(g, s, label_of);
  return std::string(b.begin(), b.end());
}

inline Section RunOf(std::vector<AtomId> a) { return Section::make_run(std::move(a)); }
inline Section Conflict(std::vector<std::vector<AtomId>> s) { return Section::make_conflict(std::move(s)); }
inline Section DelConflict(std::vector<AtomId> d, std::vector<AtomId> o) {
  return Section::make_delete_conflict(std::move(d), std::move(o));
}

}  // namespace vek::testing
