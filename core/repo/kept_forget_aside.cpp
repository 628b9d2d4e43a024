#include "core/repo/kept_forget_aside.hpp"

#include <algorithm>
#include <system_error>

#include "core/repo/repo.hpp"
#include "core/repo/repo_blob_source.hpp"

namespace vek::repo {

void KeptGraphsForgetting::start(Repo& repo, std::span<const NodeId> nodes) {
  wait();
  auto dirs = kept_graph_dirs_of(repo, [&](const NodeId& node) { return std::binary_search(nodes.begin(), nodes.end(), node); });
  if (dirs.empty()) return;
  fs::FileSystem& files = repo.file_system();
  // A thread that cannot be started leaves the graphs to whoever removes them next.
  try {
    thread_ = std::thread([&files, dirs = std::move(dirs)] { remove_kept_graph_dirs(files, dirs); });
  } catch (const std::system_error&) {
  }
}

void KeptGraphsForgetting::wait() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace vek::repo
