// The repository's `.vekmodules` file, written.
#include "core/repo/repo.hpp"
#include "core/store/atomic.hpp"
#include "core/ops/subrepo/subrepo.hpp"

namespace vek {

Result<void> subrepo::write_vekmodules(Repo& repo, const SubrepoDeclarations& map) {
  const auto path = repo.root / subrepo::kVekmodules;
  // The last declaration removed leaves no file behind rather than an empty one.
  if (map.empty()) {
    (void)repo.file_system().remove_file(path);
    return {};
  }
  // The rendered text is a temporary that lives until this full expression ends, so the view stays
  // valid throughout the write.
  if (auto w = store::write_atomic(path, std::string_view(subrepo::write_vekmodules(map)), store::kFileMode,
                                   repo.file_system());
      !w)
    return std::unexpected(Error::from_io(std::move(w.error())));
  return {};
}

}  // namespace vek
