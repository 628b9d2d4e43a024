#pragma once
// The renderings of conflicted files (core/graph/kept_render.hpp) kept between commands beside
// the views, as .vek/index/views/<node>/<graph key>.render: a status of a working copy left
// conflicted takes the file's text and sections from there, unbuilt, while the file on disk is
// still exactly that text. A cache: a checksum over each file, the node and key named inside,
// so a torn, damaged or misplaced one is passed over and the graph built.
#include <optional>

#include "core/graph/kept_render.hpp"

namespace vek {

class Repo;
class State;
struct MaterializedFile;

namespace repo {

std::optional<KeptRender> read_kept_render(Repo& repo, const NodeId& node, const Hash& key);
// Keeps the rendering of a file of `state` whose graph is built and renders with a conflict,
// when the file is known by its key. Best effort; true when one was written.
bool keep_render(Repo& repo, const State& state, const MaterializedFile& file);

}  // namespace repo
}  // namespace vek
