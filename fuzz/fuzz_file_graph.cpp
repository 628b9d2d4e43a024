// Feeds arbitrary bytes to the file-graph decoder. A decoded graph must encode to bytes that
// decode to the same graph and encode identically, and ordering and rendering it must end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/cbor/cbor.hpp"
#include "core/graph/order.hpp"
#include "core/graph/render.hpp"

namespace {

struct NoAncestry : vek::AncestryOracle {
  bool descends_from(const vek::Hash& a, const vek::Hash& b) const override { return a == b; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto v = vek::cbor::decode(vek::ByteView(data, size));
  if (!v) return 0;
  auto g = vek::FileGraph::decode(*v);
  if (!g) return 0;
  vek::Bytes first;
  g->encode_to(first);
  if (first != vek::cbor::encode(g->encode())) std::abort();
  auto back = vek::cbor::decode(first);
  if (!back) std::abort();
  auto g2 = vek::FileGraph::decode(*back);
  if (!g2) std::abort();
  vek::Bytes second;
  g2->encode_to(second);
  if (second != first) std::abort();

  NoAncestry oracle;
  auto sections = vek::graph::order(*g, oracle);
  auto general = vek::graph::order_general(*g, oracle);
  (void)vek::graph::flatten_order(sections);
  auto text = vek::lines::render(*g, sections, [](const vek::Hash& h) { return h.fmt_short(); });
  (void)text;
  (void)general;
  return 0;
}
