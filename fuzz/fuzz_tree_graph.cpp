// Tree-graph decoding from untrusted bytes: a checkpoint's tree graph (canonical CBOR) and a
// state index's binary tables. Whatever decodes must re-encode canonically, and flattening and
// the lookups must cope with any graph.
#include <cstdint>
#include <cstdlib>

#include "core/cbor/cbor.hpp"
#include "core/tree/tree_graph.hpp"

namespace {

void exercise(const vek::TreeGraph& g) {
  const auto& view = g.view();
  for (const auto& [path, e] : *view.entries) {
    (void)g.placements_of(e.node);
    (void)g.mode_of(e.node);
    (void)g.kind_of(e.node);
    (void)g.introducer(e.node);
  }
  (void)g.placements_by_name();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  vek::ByteView input(data + 1, size - 1);
  if (data[0] & 1) {
    // The binary tables of a state index.
    auto t = vek::tree::read_index_tables(input);
    (void)vek::tree::read_index_introducers(input);
    if (!t) return 0;
    auto bytes = std::make_shared<vek::TreeIndexBytes>();
    bytes->tables.assign(input.begin(), input.end());
    vek::TreeGraph g = vek::TreeGraph::from_index(bytes, std::nullopt);
    exercise(g);
    return 0;
  }
  auto v = vek::cbor::decode(input);
  if (!v) return 0;
  auto g = vek::TreeGraph::decode(*v);
  if (!g) return 0;
  exercise(*g);
  // encode -> decode -> encode gives the same bytes.
  vek::Bytes once = vek::cbor::encode(g->encode());
  auto v2 = vek::cbor::decode(once);
  if (!v2) std::abort();
  auto g2 = vek::TreeGraph::decode(*v2);
  if (!g2) std::abort();
  if (vek::cbor::encode(g2->encode()) != once) std::abort();
  // A copy flattens the same way.
  vek::TreeGraph copy = *g2;
  if (*copy.view().entries != *g->view().entries || copy.view().problems != g->view().problems) std::abort();
  return 0;
}
