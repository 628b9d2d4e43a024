/*
 * Answers one protocol request: dispatch opens the repository, decodes the body for the endpoint,
 * bounds its hash lists and encodes the result. Fetch and Objects instead return a BundleSource,
 * which owns the repository and makes the body piece by piece after dispatch has returned. Push
 * and Checkpoint hold the repository's lock from repo_lock while they work; the other endpoints do
 * not take it here. Failures carry an HTTP status, which error_status picks for core errors.
 */
#include "server/dispatch.hpp"

#include "core/protocol/bundle.hpp"
#include "core/protocol/messages.hpp"
#include "core/repo/apply_push.hpp"
#include "core/repo/serve_stream.hpp"
#include "server/log.hpp"

#include <unordered_set>

namespace vek::server {

namespace {

Reply cbor_reply(const Bytes& body) { return Reply{200, kCborType, std::string(as_text(body))}; }

}  // namespace

std::optional<Failure> as_set(std::vector<Hash>& hashes, std::string_view what) {
  // The limit counts the list as sent, before repeated hashes are dropped.
  if (hashes.size() > kMaxHashesPerList)
    return Failure{"the request names " + std::to_string(hashes.size()) + " " + std::string(what) + "; at most " +
                       std::to_string(kMaxHashesPerList) + " are answered per request",
                   400};
  std::unordered_set<Hash> seen;
  seen.reserve(hashes.size());
  // insert reports false for a hash already seen, so A, B, A becomes A, B.
  std::erase_if(hashes, [&](const Hash& h) { return !seen.insert(h).second; });
  return std::nullopt;
}

namespace {

std::expected<Reply, Failure> push(ServerState& state, Repo& repo, std::string_view name, ByteView body,
                                   std::optional<RepoId> repo_id, const Headers& headers) {
  auto request = protocol::decode_push_request(body);
  // The body is decoded before the lock is taken, so a malformed push neither waits for other
  // writers nor changes the repository.
  if (!request) return std::unexpected(error_status(request.error()));
  // The shared pointer must outlive the guard below, which unlocks the mutex it owns.
  auto lock = repo_lock(state, name);
  std::lock_guard guard(*lock);
  // An unbound repository takes its id from the push that reaches it; without an id, or when
  // binding fails, the push ends before any ref is updated.
  if (repo.is_unbound()) {
    if (!repo_id) return std::unexpected(Failure{"this repository is unbound; push with a client that sends Vek-Repo-Id", 400});
    if (auto bound = repo.bind_id(*repo_id); !bound) return std::unexpected(error_status(bound.error()));
  }
  std::optional<std::string> keep = state.backend->default_bookmark(name);
  std::vector<RefUpdate> passed, withheld;
  for (auto& u : request->updates) {
    // An update to the default Hash is a deletion. With "main" as the default bookmark, deleting
    // "main" is withheld, while moving it or deleting another bookmark goes on to apply_push.
    bool deletes_default = keep && u.new_state == Hash{} && u.name == *keep;
    (deletes_default ? withheld : passed).push_back(std::move(u));
  }
  // Only the passed updates go in, so a withheld deletion does not stop the rest of the push.
  auto applied = repo::apply_push(repo, std::move(request->bundle), std::move(passed), std::move(request->policy),
                                  std::move(request->tags));
  if (!applied) return std::unexpected(error_status(applied.error()));
  std::vector<PushResult>& results = applied->results;
  // Withheld updates are reported after those apply_push returned, so the results need not follow
  // the order of the request.
  for (const auto& u : withheld)
    results.push_back(PushResult{u.name, false, u.name + " is this repository's default bookmark and cannot be deleted"});
  for (const auto& r : results)
    if (!r.ok) log_line("push to " + std::string(name) + ": " + r.name + " refused: " + r.reason);
  // Runs with the repository's lock still held, and gets the refused results as well as the
  // applied ones.
  state.backend->after_push(name, results, headers);
  // The status is 200 even when single updates were refused; the refusals are in the encoded
  // results.
  return cbor_reply(protocol::encode_push_response(results));
}

// The repository stays open while its bundle is written, a piece each time the connection
// asks for one.
class BundleSource final : public BodySource {
 public:
  explicit BundleSource(Repo repo) : repo_(std::move(repo)) {}
  Repo& repo() { return repo_; }
  void set(BundleStream stream) { stream_.emplace(std::move(stream)); }
  // set must have been called first, as stream_ is used unchecked; streamed hands out the source
  // only after that.
  std::expected<bool, std::string> next(Bytes& out, std::size_t want) override {
    auto more = stream_->next(out, want);
    if (!more) return std::unexpected(more.error().to_string());
    return *more;
  }

 private:
  // Declared before stream_, so it is destroyed after the stream that was planned from it.
  Repo repo_;
  std::optional<BundleStream> stream_;
};

template <class Plan>
std::expected<Reply, Failure> streamed(Repo&& repo, std::string_view name, Endpoint endpoint, Plan&& plan) {
  // The repository moves into its final place before the plan runs, so the stream is built from
  // the Repo that lives as long as the source.
  auto source = std::make_shared<BundleSource>(std::move(repo));
  auto stream = plan(source->repo());
  // A plan that fails still gets a proper error status. Once the source is handed out, failures
  // can only come through next, after the reply has begun.
  if (!stream) return std::unexpected(error_status(stream.error()));
  source->set(std::move(*stream));
  source->label = std::string(endpoint == Endpoint::Fetch ? "fetch" : "objects") + " of " + std::string(name);
  return Reply{200, kCborType, "", std::move(source)};
}

}  // namespace

Failure error_status(const Error& e) {
  bool server_side = e.kind == Error::Kind::Io || e.kind == Error::Kind::Store;
  return Failure{e.to_string(), std::uint16_t(server_side ? 500 : 400)};
}

std::expected<Reply, Failure> dispatch(ServerState& state, std::string_view name, Endpoint endpoint,
                                       std::string_view body_text, std::optional<RepoId> repo_id,
                                       const Headers& headers) {
  // Opening comes first for every endpoint, so an unknown name is refused before its body is
  // decoded, and repo_lock below adds map entries only for names that opened.
  auto repo = state.backend->open(name);
  if (!repo) return std::unexpected(std::move(repo.error()));
  ByteView body = as_bytes(body_text);
  switch (endpoint) {
    case Endpoint::Capabilities: {
      auto id = repo->id();
      if (!id) return std::unexpected(error_status(id.error()));
      return cbor_reply(protocol::encode_capabilities(*id));
    }
    case Endpoint::Refs: {
      auto id = repo->id();
      if (!id) return std::unexpected(error_status(id.error()));
      auto refs = repo->serve_refs();
      if (!refs) return std::unexpected(error_status(refs.error()));
      return cbor_reply(protocol::encode_refs_response(*id, refs->refs, refs->policy, refs->tags, refs->history));
    }
    case Endpoint::Negotiate: {
      auto req = protocol::decode_negotiate_request(body);
      if (!req) return std::unexpected(error_status(req.error()));
      // Each list is bounded on its own, so a request may carry up to the limit in both.
      if (auto refused = as_set(req->have, "known changes")) return std::unexpected(std::move(*refused));
      if (auto refused = as_set(req->want, "wanted changes")) return std::unexpected(std::move(*refused));
      // The wanted list goes first here, although the request names `have` first; both have the
      // same type, so the compiler would not notice a swap.
      auto missing = repo->missing_changes(req->want, req->have);
      if (!missing) return std::unexpected(error_status(missing.error()));
      return cbor_reply(protocol::encode_hashes(*missing));
    }
    case Endpoint::Fetch: {
      auto req = protocol::decode_fetch_request(body);
      if (!req) return std::unexpected(error_status(req.error()));
      if (auto refused = as_set(req->changes, "changes")) return std::unexpected(std::move(*refused));
      // The plan captures `req` by reference, and streamed calls it before returning, while `req`
      // still exists. `repo` is moved from and must not be used afterwards.
      return streamed(std::move(*repo), name, endpoint, [&](Repo& r) {
        return BundleStream::for_fetch(r, req->changes, req->max_blob);
      });
    }
    case Endpoint::Objects: {
      auto req = protocol::decode_hashes(body);
      if (!req) return std::unexpected(error_status(req.error()));
      if (auto refused = as_set(*req, "objects")) return std::unexpected(std::move(*refused));
      // Readers here are not authenticated: they get what a lazy read needs, chunks and blobs,
      // and identities, which are public keys.
      return streamed(std::move(*repo), name, endpoint,
                      [&](Repo& r) { return BundleStream::for_objects(r, *req, /*readers_only_content=*/true); });
    }
    case Endpoint::Checkpoint: {
      auto heads = protocol::decode_hashes(body);
      if (!heads) return std::unexpected(error_status(heads.error()));
      if (auto refused = as_set(*heads, "heads")) return std::unexpected(std::move(*refused));
      // The same lock as push, so a checkpoint and a push of one repository never run together in
      // this server. It is held until the bundle is encoded.
      auto lock = repo_lock(state, name);
      std::lock_guard guard(*lock);
      auto bundle = repo->serve_checkpoint(*heads);
      if (!bundle) return std::unexpected(error_status(bundle.error()));
      return cbor_reply(protocol::encode_bundle(*bundle));
    }
    case Endpoint::Shallow: {
      auto req = protocol::decode_shallow_request(body);
      if (!req) return std::unexpected(error_status(req.error()));
      if (auto refused = as_set(req->heads, "heads")) return std::unexpected(std::move(*refused));
      auto changes = repo->serve_shallow(req->heads, req->depth);
      if (!changes) return std::unexpected(error_status(changes.error()));
      return cbor_reply(protocol::encode_hashes(*changes));
    }
    case Endpoint::Push:
      return push(state, *repo, name, body, repo_id, headers);
  }
  // Reached only by a value outside the enum. The switch has no default, so compilers can warn
  // when a new endpoint lacks a case.
  return std::unexpected(Failure{"unknown endpoint", 404});
}

}  // namespace vek::server
