// Whether a URL names a repository of this system: what `vek submodule add` asks before it
// chooses between its own clone and git's.
#include <sys/stat.h>

#include "core/ops/submodule/submodule.hpp"
#include "core/ops/sync/remote.hpp"

namespace vek::submodule {

std::optional<std::string> probe_vek_remote(std::string_view url, const sync::ConnectionSettings& settings,
                                            const std::filesystem::path& root) {
  if (url.starts_with("http://") || url.starts_with("https://")) {
    auto transport = sync::open_transport(url, settings);
    if (!transport) return transport.error().to_string();
    if (auto caps = (*transport)->capabilities(); !caps) return caps.error().to_string();
    return std::nullopt;
  }
  std::string_view path = url;
  if (path.starts_with("file://")) path.remove_prefix(7);
  // A relative path names a place beside the working copy, wherever the command was run from,
  // as the clone itself takes it.
  const std::string resolved = subrepo::resolve_url(root, path);
  if (!fs::posix().stat(std::filesystem::path(resolved) / ".vek"))
    return std::string(path) + " has no .vek directory";
  return std::nullopt;
}

}  // namespace vek::submodule
