#pragma once
// Fetch, pull and clone: bringing a remote's bookmarks, tags and policy into this repository,
// moving the current bookmark onto what the remote has, and making a new repository bound to a
// remote.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/error.hpp"
#include "core/hash/hash.hpp"
#include "core/ops/sync/transport.hpp"

namespace vek {
class Repo;
}

namespace vek::sync {

struct FetchedRef {
  std::string name;
  std::vector<Hash> heads;  // as the remote listed them
  std::uint64_t received = 0;  // changes in this bookmark's bundle
  bool operator==(const FetchedRef&) const = default;
};

struct FetchOutcome {
  std::vector<FetchedRef> refs;
  std::uint64_t new_tags = 0;
  // Neither the remote nor this repository has a policy: no attestation could be required.
  bool unverified = false;
  // For the command to print: a policy adopted on first use, with the roots it trusts.
  std::vector<std::string> warnings;
};

// Fetches every bookmark and tag of the remote `name` into the remote-tracking bookmarks of one
// new operation "vek fetch {name}", after checking the remote is this repository and taking in
// its newer policy. The working copy and the local bookmarks are left alone.
[[nodiscard]] Result<FetchOutcome> fetch(Repo& repo, std::string_view name);

struct PullOutcome {
  std::vector<Hash> heads;  // the bookmark's heads afterwards, sorted
  bool changed = false;
  bool checked_out = false;
  std::vector<std::string> warnings;  // the fetch's
};

// Fetches, then moves the current bookmark to the heads of its own and the remote's; a clean
// working copy on the old heads is checked out to the new ones.
[[nodiscard]] Result<PullOutcome> pull(Repo& repo, std::string_view remote);

struct CloneOptions {
  std::optional<std::uint64_t> max_blob;
  std::vector<std::string> paths;
  ConnectionSettings settings;
  bool save_credentials = false;
  // Only this many levels of history below the heads, starting from a checkpoint.
  std::optional<std::uint32_t> depth;
};

// Fetches `depth` more levels of history below the shallow boundary from `remote`; the number
// of changes added. A repository that is not shallow adds nothing and contacts no one.
[[nodiscard]] Result<std::uint64_t> deepen(Repo& repo, std::string_view remote, std::uint32_t depth);

// A new repository in `dir` with the remote's id, "origin" naming `url`, everything fetched,
// and the remote's bookmark of the configured name checked out. Until it is done the repository
// is marked (`.vek/clone-unfinished`), so that one a killed clone left behind is known as such.
[[nodiscard]] Result<Repo> clone_into(std::string_view url, const std::filesystem::path& dir,
                                      const CloneOptions& options);

// Whether `dir` holds a repository that a clone made and did not finish.
bool unfinished_clone(const std::filesystem::path& dir);
// clone_into with the environment's token and CA file, nothing saved.
[[nodiscard]] Result<Repo> clone(std::string_view url, const std::filesystem::path& dir,
                                 std::optional<std::uint64_t> max_blob, std::vector<std::string> paths);
// A nested repository for a subrepo, with the parent's settings for the URL.
[[nodiscard]] Result<Repo> clone_subrepo(Repo& parent, std::string_view url, const std::filesystem::path& dir);

}  // namespace vek::sync
