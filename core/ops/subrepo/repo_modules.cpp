// The repository's side of subrepo declarations: the `.vekmodules` file and what the
// working-copy scan asks of nested repositories.
#include "core/repo/repo.hpp"
#include "core/store/atomic.hpp"
#include "core/ops/subrepo/subrepo.hpp"

namespace vek {

SubrepoDeclarations Repo::read_vekmodules(const std::filesystem::path& root) { return subrepo::read_vekmodules(root); }

Result<void> Repo::write_vekmodules(const SubrepoDeclarations& map) {
  const auto path = root / subrepo::kVekmodules;
  if (map.empty()) {
    (void)fs_->remove_file(path);
    return {};
  }
  if (auto w = store::write_atomic(path, std::string_view(subrepo::write_vekmodules(map)), store::kFileMode, *fs_); !w)
    return std::unexpected(Error::from_io(std::move(w.error())));
  return {};
}

SubrepoServices Repo::subrepo_services() const {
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
