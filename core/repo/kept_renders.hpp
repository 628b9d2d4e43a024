#pragma once
// The renderings of conflicted files (core/graph/kept_render.hpp) kept between commands beside
// the views, as .vek/index/views/<node>/<graph key>.render: a status of a working copy left
// conflicted takes the file's text and sections from there, unbuilt, while the file on disk is
// still exactly that text. A cache: a checksum over each file, the node and key named inside,
// so a torn, damaged or misplaced one is passed over and the graph built.
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>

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
// The same for a rendering made from a graph held outside any state (a checkout's).
bool keep_render(Repo& repo, const NodeId& node, const Hash& key, ByteView bytes, const std::vector<Section>& sections);
// The kept renderings with a conflict among the wanted files (node and graph key in hex), by node.
// One listing of the views tells which nodes have anything kept: only theirs are opened, so
// asking for a whole tree costs a directory read, not a file open each.
std::unordered_map<NodeId, KeptRender> read_conflicted_renders(
    Repo& repo, std::span<const std::pair<NodeId, std::string_view>> wanted);

}  // namespace repo
}  // namespace vek
