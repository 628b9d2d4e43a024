#pragma once
// The one way to talk to another repository: eight operations, one per endpoint of the sync
// protocol, in the protocol's order. One implementation per kind of remote (HTTP(S), a local
// path); a transport is opened for one remote and dropped when the command is done with it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error/error.hpp"
#include "core/hash/hash.hpp"
#include "core/ids/ids.hpp"
#include "core/protocol/bundle.hpp"
#include "core/protocol/messages.hpp"

namespace vek {
class Repo;
}

namespace vek::sync {

// Where a bearer token came from: only one configured for the remote may cross plain HTTP to
// another machine.
enum class TokenOrigin : std::uint8_t { Configured, Environment };

// Where a URL came from: a token from the environment goes only to a URL the user gave (a
// configured remote or the command line), never to one a repository's content names.
enum class UrlOrigin : std::uint8_t { User, RepositoryContent };

inline constexpr std::uint64_t kDefaultReplyLimit = std::uint64_t{1} << 30;

// What a transport needs besides the URL.
struct ConnectionSettings {
  std::optional<std::string> token;  // bearer token
  std::optional<std::string> ca;     // extra PEM file of CA certificates, added to the system's
  std::optional<RepoId> repo_id;     // the calling repository, so that an unbound remote can bind
  TokenOrigin token_origin = TokenOrigin::Environment;
  // The most a successful reply body may hold, after decompression.
  std::uint64_t reply_limit = kDefaultReplyLimit;

  // `VEK_TOKEN` (empty counts: an empty token is still a token) and `VEK_CA`; no token for a URL
  // taken from repository content.
  static ConnectionSettings from_environment(UrlOrigin origin);
};

// A push named by hashes: the bundle holds `changes` as a fetch answer would (their seals, signers'
// identities and text blobs), the stored `objects` and the `policies`; the rest goes as it is.
struct PushPlan {
  std::vector<Hash> changes;
  std::vector<Hash> objects;
  std::vector<SignedPolicy> policies;
  std::vector<RefUpdate> updates;
  std::optional<SignedPolicy> policy;
  std::vector<TagRef> tags;
};

class Transport {
 public:
  virtual ~Transport() = default;

  // The remote's repository id, all zero while it is unbound.
  [[nodiscard]] virtual Result<RepoId> capabilities() = 0;
  [[nodiscard]] virtual Result<RefsReply> refs() = 0;
  // The changes the caller lacks, dependencies first.
  [[nodiscard]] virtual Result<std::vector<Hash>> negotiate(const std::vector<Hash>& have,
                                                            const std::vector<Hash>& want) = 0;
  [[nodiscard]] virtual Result<Bundle> fetch(const std::vector<Hash>& changes,
                                             std::optional<std::uint64_t> max_blob) = 0;
  // `fetch`, the bundle taken into `repo` (`Repo::receive_bundle` without verifying signatures)
  // and reported to the progress watcher; the changes taken in. A transport that can hands the
  // bundle over as it arrives, so that neither side holds it whole.
  [[nodiscard]] virtual Result<std::vector<Hash>> fetch_into(Repo& repo, const std::vector<Hash>& changes,
                                                             std::optional<std::uint64_t> max_blob,
                                                             bool allow_missing_deps);
  // The objects list of the remote's bundle; anything else it carried is dropped.
  [[nodiscard]] virtual Result<std::vector<BundleObject>> objects(const std::vector<Hash>& hashes) = 0;
  [[nodiscard]] virtual Result<Bundle> checkpoint(const std::vector<Hash>& heads) = 0;
  [[nodiscard]] virtual Result<std::vector<Hash>> shallow(const std::vector<Hash>& heads, std::uint32_t depth) = 0;
  // One result per update, policy and tag; a refused item is a result, not an error.
  [[nodiscard]] virtual Result<std::vector<PushResult>> push(Bundle bundle, std::vector<RefUpdate> updates,
                                                             std::optional<SignedPolicy> policy,
                                                             std::vector<TagRef> tags) = 0;
  // `push` of the plan's bundle, read from `repo`. A transport that can writes the bundle as the
  // request goes, so that the request is never held whole; by default it is built, then pushed.
  [[nodiscard]] virtual Result<std::vector<PushResult>> push_planned(Repo& repo, PushPlan plan);
};

}  // namespace vek::sync
