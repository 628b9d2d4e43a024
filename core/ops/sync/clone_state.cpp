// The clone's state written to the cached state file before its checkout.
#include "core/ops/sync/clone_state.hpp"

#include "core/error/try.hpp"
#include "core/repo/load.hpp"
#include "core/repo/repo.hpp"
#include "core/timings/timings.hpp"
#include "core/util/give_back.hpp"

namespace vek::sync {

Result<void> write_clone_state(Repo& repo, const std::vector<Hash>& heads) {
  {
    auto phase = timings::start("clone: state written");
    repo::LoadOptions options;
    options.cache = repo::CacheUse::Refresh;
    VEK_TRY(auto state, repo::load_state(repo, heads, options));
    (void)state;
  }
  // The state's many small blocks are free now but would stay resident beside the checkout's.
  util::give_back_freed_memory();
  return {};
}

}  // namespace vek::sync
