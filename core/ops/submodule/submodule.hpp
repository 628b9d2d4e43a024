#pragma once
// The operations behind `vek submodule`: adding a nested repository and declaring it in
// `.vekmodules`, unregistering one, listing them with where they stand, and bringing them to
// the pins the working copy's state records.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error/error.hpp"
#include "core/ops/snapshot/subrepo_pins.hpp"
#include "core/ops/subrepo/subrepo.hpp"
#include "core/ops/sync/transport.hpp"

namespace vek {

class Repo;

// One subrepo as the status lists it.
struct SubrepoInfo {
  std::string path;
  SubrepoPin pin;                    // the committed pin; for one only declared, its current pin
  std::optional<std::string> url;    // its `.vekmodules` URL, when declared there
  std::optional<SubrepoPin> actual;  // where the nested repository stands; none when unreadable
  bool dirty = false;                // the nested repository has uncommitted changes
  bool committed = false;            // a node of the committed state, not only declared
};

namespace submodule {

// Nothing when `url` names a repository of this system (http(s): it answers for its
// capabilities; a path, relative ones from `root`: it holds `.vek`), else why not.
std::optional<std::string> probe_vek_remote(std::string_view url, const sync::ConnectionSettings& settings,
                                            const std::filesystem::path& root);

// Clones `url` (a repository of this system, else Git) into `path` and declares it in
// `.vekmodules`; the new subrepo's current pin. Refused before anything is created: a URL git
// could read as an option, a path that is not plainly inside the working copy (`..`, absolute,
// inside `.vek` or `.git`, through a link), a bookmark or branch that is not a valid name.
[[nodiscard]] Result<SubrepoPin> add_subrepo(Repo& repo, std::string_view url, std::string_view path,
                                             const std::optional<std::string>& name);

// Drops the declaration of `path` and marks it removed, so the next commit drops its node; the
// directory and the nested repository stay.
[[nodiscard]] Result<void> remove_subrepo(Repo& repo, std::string_view path);

// Every subrepo of the committed state and every declared one, sorted bytewise by path.
[[nodiscard]] Result<std::vector<SubrepoInfo>> subrepo_statuses(Repo& repo);

// Brings the subrepos named by `paths` (empty: all) to their pins, cloning absent ones when
// `clone` is set; the first hard error stops it.
[[nodiscard]] Result<std::vector<std::pair<std::string, SubrepoStatus>>> subrepo_update_report(
    Repo& repo, bool clone, const std::vector<std::string>& paths);

// `path` without its trailing "/".
std::string_view trim_slashes(std::string_view path);

}  // namespace submodule
}  // namespace vek
