/*
 * Lists the nodes' kept graph directories on the calling thread, then hands their removal to
 * `task`.
 */
#include "core/repo/kept_forget_aside.hpp"

#include <algorithm>

#include "core/repo/repo.hpp"
#include "core/repo/repo_blob_source.hpp"

namespace vek::repo {

void forget_kept_graphs_aside(util::Beside& task, Repo& repo, std::span<const NodeId> nodes) {
  task.finish();
  auto dirs = kept_graph_dirs_of(repo, [&](const NodeId& node) { return std::binary_search(nodes.begin(), nodes.end(), node); });
  if (dirs.empty()) return;
  // The task owns `dirs` but borrows the file system, which must outlive it.
  task.start(true, [&files = repo.file_system(), dirs = std::move(dirs)] { remove_kept_graph_dirs(files, dirs); });
}

}  // namespace vek::repo
