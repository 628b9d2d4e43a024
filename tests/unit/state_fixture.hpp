#pragma once
// Changes for the state tests: the hash of a test change is chosen, not computed.
#include "core/state/materialize.hpp"
#include "core/state/state.hpp"
#include "tests/unit/tree_fixture.hpp"

namespace vek::testing {

inline Change mk_change(std::vector<Hash> deps, std::vector<TreeOp> ops = {}, std::vector<Edit> edits = {},
                        std::string message = "m") {
  Change c;
  std::sort(deps.begin(), deps.end());
  c.deps = std::move(deps);
  c.change_id.bytes[0] = 0xc1;
  c.message = std::move(message);
  c.tree_ops = std::move(ops);
  c.edits = std::move(edits);
  return c;
}

inline Lines text(std::string_view s) { return Lines::from_bytes(as_bytes(s)); }

// Inserts at the end of an empty or unknown file: between the start and the end.
inline Edit insert_at_start(NodeId n, std::string_view s) {
  return Edit::insert(n, Vertex::start(), Vertex::end(), text(s));
}

inline std::string as_string(const Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace vek::testing
