// `vek submodule status`: the subrepos of the committed state and the declared ones, each with
// where its nested repository stands.
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "core/ops/checkout/write_files.hpp"
#include "core/ops/submodule/submodule.hpp"
#include "core/repo/load.hpp"
#include "core/repo/repo.hpp"
#include "core/state/state.hpp"

namespace vek::submodule {

namespace {

// Nested repositories are their own: looked at through the plain file system, as they are
// opened.
bool has_entry(const std::filesystem::path& p) { return fs::posix().stat(p).has_value(); }

// The nested repository's position and whether it has uncommitted changes; a repository that
// cannot be read leaves both unknown. Only a path plainly inside the working copy is looked at:
// a declaration is repository content, and the test of uncommitted changes writes a snapshot.
void look_at(Repo& repo, SubrepoInfo& info, const std::optional<std::string>& name) {
  auto dir = checkout::safe_path(repo.root, info.path);
  if (!dir || !(has_entry(*dir / ".vek") || has_entry(*dir / ".git"))) return;
  if (auto pin = subrepo::current_pin(*dir, name)) info.actual = std::move(*pin);
  if (auto dirty = subrepo::git_status_dirty(*dir, repo.options())) info.dirty = *dirty;
}

}  // namespace

Result<std::vector<SubrepoInfo>> subrepo_statuses(Repo& repo) {
  auto wc = repo.working_copy_change();
  if (!wc) return std::unexpected(std::move(wc.error()));
  // Only the tree and the subrepos' contents are read: no file graph is needed.
  auto state = repo::load_state(repo, wc->second.deps, {.history_only = true, .cache = repo::CacheUse::Read});
  if (!state) return std::unexpected(std::move(state.error()));
  const SubrepoDeclarations declared = subrepo::read_vekmodules(repo.root);

  std::vector<SubrepoInfo> out;
  std::set<std::string> in_state;
  auto [problems, entries] = state->tree_entries();
  for (const auto& [path, entry] : *entries) {
    if (entry.kind != NodeKind::Subrepo) continue;
    std::vector<Hash> versions = state->binary_versions(entry.node);
    if (versions.empty()) continue;
    auto record = repo.read_object(versions.front());
    if (!record) return std::unexpected(std::move(record.error()));
    auto pin = subrepo::decode_pin(*record);
    if (!pin) return std::unexpected(Error::from_object(std::move(pin.error())));
    SubrepoInfo info{path, std::move(*pin), std::nullopt, std::nullopt, false, true};
    std::optional<std::string> name;
    if (auto d = declared.find(path); d != declared.end()) {
      info.url = d->second.url;
      name = d->second.ref_name;
    }
    look_at(repo, info, name);
    in_state.insert(path);
    out.push_back(std::move(info));
  }
  for (const auto& [path, entry] : declared) {
    if (in_state.contains(path)) continue;
    SubrepoInfo info{path, GitPin{}, entry.url, std::nullopt, false, false};
    look_at(repo, info, entry.ref_name);
    // A declaration with no readable repository behind it is not listed.
    if (!info.actual) continue;
    info.pin = *info.actual;
    out.push_back(std::move(info));
  }
  std::sort(out.begin(), out.end(), [](const SubrepoInfo& a, const SubrepoInfo& b) { return a.path < b.path; });
  return out;
}

}  // namespace vek::submodule
