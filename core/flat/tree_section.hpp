#pragma once
// The tree section of a state index: the tree graph's tables (decoded on first use), a copy of
// the introducers, and the flattened tree ready to use when it has no problems.
#include <memory>

#include "core/objects/schema.hpp"
#include "core/tree/tree_graph.hpp"
#include "core/util/bytes.hpp"

namespace vek::flat {

void write_tree_section(const TreeGraph& tree, Bytes& out);
// With `owner` (the buffer that holds `section`), the tables are kept as views into it.
[[nodiscard]] objects::ObjResult<TreeGraph> read_tree_section(ByteView section,
                                                            const std::shared_ptr<const void>& owner = nullptr);

}  // namespace vek::flat
