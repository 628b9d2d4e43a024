#pragma once
// The views of long-edited files (core/graph/file_view.hpp) kept between commands under
// .vek/index/views/<node>/<graph key>: a status, diff or cat of such a file reads its view
// instead of building its graph. A cache: each file holds its checksum, and the view names its
// node and key inside, so a torn, damaged or misplaced one is passed over and the graph built.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>

#include "core/graph/file_view.hpp"

namespace vek {

class Repo;
class FileGraph;
class State;
struct MaterializedFile;

namespace repo {

// How many views of one file stay: the newest few cover a commit or two and a checkout back.
inline constexpr std::size_t kViewsPerFile = 3;
// Graphs smaller than this many atoms are built faster than a view is read and checked.
inline constexpr std::size_t kViewFromAtoms = 256;
// At most this many views are kept by one command: a commit or status of many files pays for
// a few renders, not for one per file.
inline constexpr std::size_t kMostViewsKept = 32;

std::optional<FileView> read_file_view(Repo& repo, const NodeId& node, const Hash& key);
// What keep_file_view writes for a rendered file of a state, decided apart from writing it: the
// graph is held, the file's text and sections are borrowed from `file`, which must outlive it.
struct ViewToKeep {
  NodeId node{};
  Hash key{};
  std::shared_ptr<const FileGraph> graph;
  const MaterializedFile* file = nullptr;
};
// The view keep_file_view would write of `file`, if any: its graph built, long enough to be
// worth it and known by its key.
std::optional<ViewToKeep> view_to_keep(const State& state, const MaterializedFile& file);
// Writes it, handing back the view written; it reads the file's text in place.
std::optional<FileView> keep_view(Repo& repo, const ViewToKeep& view);
// Keeps the view of a rendered file of `state` when its graph is built, long enough to be
// worth it and known by its key. Best effort; true when one was written.
bool keep_file_view(Repo& repo, const State& state, const MaterializedFile& file);
// keep_file_view, handing back the view it wrote; the view reads `file`'s text in place until
// FileView::hold_text. None when none was written.
std::optional<FileView> keep_file_view_made(Repo& repo, const State& state, const MaterializedFile& file);
// The same for a graph rendered apart from a state, by its node and key: `sections` and `bytes`
// are its rendering in the order of the state it stands for.
bool keep_rendered_view(Repo& repo, const NodeId& node, const Hash& key, const FileGraph& graph,
                        std::span<const Section> sections, ByteView bytes);
// Writes a view made apart from any graph (FileView::of_whole_insert); true when written.
bool keep_made_view(Repo& repo, const FileView& view);
// keep_file_view for each plain text file of the state whose node is listed, up to
// kMostViewsKept of them.
void keep_file_views(Repo& repo, const State& state, std::span<const NodeId> nodes);
// Removes every kept view; what cannot be removed stays.
void forget_file_views(Repo& repo);
// Where the kept views are, a directory for each file that has any.
std::filesystem::path file_views_root(const Repo& repo);

}  // namespace repo
}  // namespace vek
