/*
 * Gives the tree tests short ways to make ids, ops and files, to encode a graph and to print
 * results. Ids built from the same small number are equal, so a test can apply an op and later
 * name it again without keeping it.
 */
#pragma once
// Small builders shared by the tree and state tests.
#include <ostream>

#include "core/cbor/cbor.hpp"
#include "core/hash/hash.hpp"
#include "core/ids/ids.hpp"
#include "core/objects/types.hpp"
#include "core/tree/tree_graph.hpp"

namespace vek::testing {

// The first byte decides the sort order among these ids. The fixed last byte keeps even node(0)
// different from the all-zero id.
inline NodeId node(std::uint8_t b) {
  NodeId n;
  n.bytes[0] = b;
  n.bytes[15] = 0x5a;
  return n;
}

inline Hash change(std::uint8_t b) {
  Hash h;
  h.bytes[0] = b;
  h.bytes[31] = 0xa5;
  return h;
}

inline OpId op(std::uint8_t c, std::uint32_t index = 0) { return OpId{change(c), index}; }

inline TreeOp mk_file(NodeId n, NodeId parent, std::string name, Mode mode = {}) {
  return TreeOp::create(n, NodeKind::File, mode, parent, std::move(name));
}
inline TreeOp mk_dir(NodeId n, NodeId parent, std::string name) {
  return TreeOp::create(n, NodeKind::Dir, {}, parent, std::move(name));
}

inline std::string op_text(const OpId& o) { return o.change.fmt_short() + "/" + std::to_string(o.index); }

inline Bytes encode_graph(const TreeGraph& g) { return cbor::encode(g.encode()); }

// The view the graph holds compared with one built afresh from its tables.
inline TreeView fresh_view(const TreeGraph& g) { return tree::flatten(g); }

}  // namespace vek::testing

namespace vek {
// GoogleTest finds PrintTo through the namespace of the argument's type, so these overloads belong
// in vek, not in vek::testing.
inline void PrintTo(const TreeProblem& p, std::ostream* os) { *os << p.debug(); }
inline void PrintTo(const TreeEntry& e, std::ostream* os) {
  *os << "{" << debug(e.node) << " kind " << int(e.kind) << " " << e.mode.debug() << " mode_op "
      << (e.mode_op ? testing::op_text(*e.mode_op) : "-") << " placement " << testing::op_text(e.placement) << "}";
}
}  // namespace vek
