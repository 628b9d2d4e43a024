// The repository's side of subrepo declarations: the `.vekmodules` file and what the
// working-copy scan asks of nested repositories.
#include "core/repo/repo.hpp"
#include "core/store/atomic.hpp"
#include "core/ops/subrepo/subrepo.hpp"

namespace vek {

Result<void> subrepo::write_vekmodules(Repo& repo, const SubrepoDeclarations& map) {
  const auto path = repo.root / subrepo::kVekmodules;
  if (map.empty()) {
    (void)repo.file_system().remove_file(path);
    return {};
  }
  if (auto w = store::write_atomic(path, std::string_view(subrepo::write_vekmodules(map)), store::kFileMode,
                                   repo.file_system());
      !w)
    return std::unexpected(Error::from_io(std::move(w.error())));
  return {};
}

SubrepoServices subrepo::subrepo_services() {
  SubrepoServices s;
  s.declarations = [](const std::filesystem::path& root) {
    std::map<std::string, std::optional<std::string>> out;
    for (auto& [path, entry] : read_vekmodules(root)) out.emplace(path, entry.ref_name);
    return out;
  };
  s.current_pin = [](const std::filesystem::path& dir, const std::optional<std::string>& setting) -> Result<Bytes> {
    auto pin = subrepo::current_pin(dir, setting);
    if (!pin) return std::unexpected(std::move(pin.error()));
    return subrepo::encode_pin(*pin);
  };
  return s;
}

}  // namespace vek
