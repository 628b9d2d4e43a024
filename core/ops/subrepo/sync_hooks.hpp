#pragma once
// What a checkout needs of synchronisation to bring a nested repository of this system to its
// pin: cloning it from its declared URL, and fetching pinned changes it lacks. Synchronisation
// sits above the checkout, so it installs these (sync::install_sync_services); until then a
// checkout says it cannot.
#include <filesystem>
#include <functional>
#include <string>

#include "core/error/error.hpp"

namespace vek {

class Repo;

namespace subrepo {

struct SyncHooks {
  std::function<Result<void>(Repo& parent, const std::string& url, const std::filesystem::path& dir)> clone;
  // Fetches the nested repository's "origin".
  std::function<Result<void>(Repo& nested)> fetch;
};

void set_sync_hooks(SyncHooks hooks);
SyncHooks sync_hooks();

}  // namespace subrepo
}  // namespace vek
