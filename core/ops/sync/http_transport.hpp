#pragma once
// The transport for "http://" and "https://" remotes: each operation is one request to
// "{base}/vek/v1/{endpoint}" carrying a sync message, whose reply carries another.
#include <memory>
#include <string>
#include <vector>

#include "core/ops/sync/http_client.hpp"
#include "core/ops/sync/transport.hpp"

namespace vek::sync {

// The most each small answer may hold. A bundle's limit is the settings' `reply_limit`; these
// answers are far smaller in truth, so a server that sends more is refused early, for little
// memory. Each sits far above what a real repository's server sends: capabilities are a few
// dozen bytes; refs of 100,000 bookmarks with a few heads each come to about 15 MB (one that
// carries a signed attestation adds about 3.7 KB, so 30,000 attested bookmarks and tags fit);
// a list of changes is 34 bytes a change, so 256 MiB lists 7.9 million, six times the history
// of the Linux kernel; a push's results are a line per bookmark and tag sent.
inline constexpr std::uint64_t kCapabilitiesReplyLimit = 64 * 1024;
inline constexpr std::uint64_t kRefsReplyLimit = 128 << 20;
inline constexpr std::uint64_t kChangeListReplyLimit = 256 << 20;
inline constexpr std::uint64_t kPushReplyLimit = 16 << 20;

class HttpTransport final : public Transport {
 public:
  // Reads the CA file first, so a bad one fails here, before any request. A URL that is not
  // "http://" or "https://" (in lower case) fails with "unsupported remote URL {}".
  [[nodiscard]] static Result<std::unique_ptr<HttpTransport>> open(std::string_view url,
                                                                   const ConnectionSettings& settings);

  Result<RepoId> capabilities() override;
  Result<RefsReply> refs() override;
  Result<std::vector<Hash>> negotiate(const std::vector<Hash>& have, const std::vector<Hash>& want) override;
  Result<Bundle> fetch(const std::vector<Hash>& changes, std::optional<std::uint64_t> max_blob) override;
  // The reply read as it arrives and taken in element by element: the bundle is never held.
  Result<std::vector<Hash>> fetch_into(Repo& repo, const std::vector<Hash>& changes,
                                       std::optional<std::uint64_t> max_blob, bool allow_missing_deps) override;
  Result<std::vector<BundleObject>> objects(const std::vector<Hash>& hashes) override;
  Result<Bundle> checkpoint(const std::vector<Hash>& heads) override;
  Result<std::vector<Hash>> shallow(const std::vector<Hash>& heads, std::uint32_t depth) override;
  // The request written as it is sent: the bundle read from the store a piece at a time.
  Result<std::vector<PushResult>> push_planned(Repo& repo, PushPlan plan) override;
  Result<std::vector<PushResult>> push(Bundle bundle, std::vector<RefUpdate> updates,
                                       std::optional<SignedPolicy> policy, std::vector<TagRef> tags) override;

  // One request: POST with `body`, else GET; the reply's body, held to `reply_limit` when given.
  [[nodiscard]] Result<Bytes> exchange(bool post, std::string_view endpoint, std::optional<ByteView> body,
                                       std::optional<std::uint64_t> reply_limit = std::nullopt);
  // The request of one exchange: its URL and headers.
  HttpRequest request(bool post, std::string_view endpoint, std::optional<ByteView> body) const;

  const std::string& base() const { return base_; }
  // What the caller should tell the user before the first request (a token left out, or one
  // that travels unencrypted).
  const std::vector<std::string>& warnings() const { return warnings_; }

 private:
  HttpTransport(std::string base, std::optional<std::string> token, std::optional<RepoId> repo_id,
                std::shared_ptr<const TlsClientConfig> tls, std::uint64_t reply_limit, HttpOptions options);

  std::string base_;
  std::optional<std::string> token_;
  std::optional<RepoId> repo_id_;
  HttpClient client_;
  std::vector<std::string> warnings_;
};

// A hub's JSON answer to a GET of `url` as given, with "Accept: application/json" and the
// token; a fresh client for this one request. The caller parses the body.
[[nodiscard]] Result<Bytes> hub_get_json(std::string_view url, const ConnectionSettings& settings);

}  // namespace vek::sync
