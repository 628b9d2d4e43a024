#pragma once
// Letting go of kept graphs on a thread of its own while a command goes on with other work.
#include <span>
#include <thread>

#include "core/ids/ids.hpp"

namespace vek {
class Repo;
}

namespace vek::repo {

// Removing a file's kept graphs waits on the file system far more than it computes (a dozen
// files' graphs of a few megabytes each took 40 ms, nearly all of it waiting): a commit that
// knows early which ones a later step removes starts on them aside. Only a cache goes: a
// graph removed too soon is built again when asked for.
class KeptGraphsForgetting {
 public:
  KeptGraphsForgetting() = default;
  KeptGraphsForgetting(const KeptGraphsForgetting&) = delete;
  KeptGraphsForgetting& operator=(const KeptGraphsForgetting&) = delete;
  ~KeptGraphsForgetting() { wait(); }

  // Starts removing the kept graphs of those of `nodes` (ascending) that have any. The kept
  // graphs are listed here; nothing is removed when no thread can be started.
  void start(Repo& repo, std::span<const NodeId> nodes);
  // Returns once every removal started has ended.
  void wait();

 private:
  std::thread thread_;
};

}  // namespace vek::repo
