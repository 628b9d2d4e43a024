/*
 * Carries sync operations to a server as HTTP requests: arguments are encoded by the protocol
 * functions, posted or fetched under `/vek/v1/`, and the reply is decoded into the result. `open`
 * settles the TLS trust, the client options and whether the token may be sent; later calls reuse
 * those choices and one client. Most calls go through `request` and `exchange`, which gather the
 * whole reply in memory. The two bulk paths differ: `fetch_into` feeds the reply to a reader as it
 * arrives, and `push_planned` makes its body while it is sent. `hub_get_json` stands apart, with a
 * client of its own for one JSON request.
 */
#include "core/ops/sync/http_transport.hpp"

#include "core/cbor/cbor.hpp"
#include "core/error/try.hpp"
#include "core/ops/sync/fetch_into.hpp"
#include "core/ops/sync/url.hpp"
#include "core/repo/serve_stream.hpp"

namespace vek::sync {

namespace {

constexpr const char* kMediaType = "application/vek-cbor";

// The token to send to `url`. Anyone on the way reads a token sent over plain HTTP to another
// machine: only one configured for this remote on purpose goes there.
std::optional<std::string> token_for(const HttpUrl& url, std::string_view shown, const ConnectionSettings& settings,
                                     std::vector<std::string>& warnings) {
  // With no token, a scheme other than plain http, or a loopback host, there is nothing to guard:
  // the setting is passed on as it is, without a warning.
  if (!settings.token || url.scheme != "http" || is_loopback_host(url.host)) return settings.token;
  if (settings.token_origin == TokenOrigin::Configured) {
    warnings.push_back("warning: the token for " + std::string(shown) + " travels unencrypted over http://");
    return settings.token;
  }
  // Withholding the token is not an error. The caller goes on without an Authorization header, and
  // this warning is what explains a refusal by a server that wanted one.
  warnings.push_back("warning: not sending the token from VEK_TOKEN to " + std::string(shown) +
                     ": it would travel unencrypted over http://; configure it for the remote to send it anyway");
  return std::nullopt;
}

// A push request made as it is sent: its head, the bundle read from the store a piece at a time,
// then the updates, policy and tags. Begun again from the plan for a request sent once more.
class PushBody final : public BodyProducer {
 public:
  // Keeps references to the repo and the plan, so both must outlive the body. The tail is encoded
  // once here and serves each restart; the stream stays empty until `restart`, which must
  // therefore succeed before the first `next`.
  PushBody(Repo& repo, const PushPlan& plan)
      : repo_(repo), plan_(plan), tail_(protocol::push_request_tail(plan.updates, plan.policy, plan.tags)) {}

  Result<void> restart() override {
    // Encoded afresh on each restart, because the vector is moved into the stream while the plan
    // must stay whole for another attempt.
    std::vector<Bytes> policies;
    for (const SignedPolicy& p : plan_.policies) {
      Bytes encoded;
      cbor::encode_value(protocol::encode_signed_policy(p), encoded);
      policies.push_back(std::move(encoded));
    }
    stream_.reset();
    VEK_TRY(auto stream, BundleStream::for_push(repo_, plan_.changes, plan_.objects, std::move(policies)));
    stream_.emplace(std::move(stream));
    // Set last: a body sent once more has to begin with the head again, in front of a new stream.
    phase_ = Phase::Head;
    return {};
  }

  // The phases fall through, so one call can add bytes of several. For a bundle that takes three
  // reads, the first call appends the head and a piece, the second a piece, the third whatever is
  // left plus the tail, and returns false. Bytes appended by the call that returns false belong to
  // the body and must be sent too. `want` guides only the bundle reads; head and tail are added
  // whole.
  Result<bool> next(Bytes& out, std::size_t want) override {
    if (phase_ == Phase::Head) {
      const Bytes head = protocol::push_request_head();
      out.insert(out.end(), head.begin(), head.end());
      phase_ = Phase::Bundle;
    }
    if (phase_ == Phase::Bundle) {
      VEK_TRY(bool more, stream_->next(out, want));
      if (more) return true;
      phase_ = Phase::Tail;
    }
    if (phase_ == Phase::Tail) {
      out.insert(out.end(), tail_.begin(), tail_.end());
      phase_ = Phase::Done;
    }
    return false;
  }

 private:
  enum class Phase : std::uint8_t { Head, Bundle, Tail, Done };
  Repo& repo_;
  const PushPlan& plan_;
  Bytes tail_;
  // Optional because making the stream can fail, and because each restart replaces it.
  std::optional<BundleStream> stream_;
  Phase phase_ = Phase::Head;
};

}  // namespace

HttpTransport::HttpTransport(std::string base, std::optional<std::string> token, std::optional<RepoId> repo_id,
                             std::shared_ptr<const TlsClientConfig> tls, std::uint64_t reply_limit,
                             HttpOptions options)
    : base_(std::move(base)),
      token_(std::move(token)),
      repo_id_(repo_id),
      client_(std::move(tls), reply_limit, options) {}

Result<std::unique_ptr<HttpTransport>> HttpTransport::open(std::string_view url, const ConnectionSettings& settings) {
  auto parsed = parse_http_url(url);
  // The URL may hold credentials, so the message shows it redacted.
  if (!parsed) return fail_msg("unsupported remote URL " + redact_url(url));
  auto tls = tls_client_config(settings.ca);
  if (!tls) return std::unexpected(std::move(tls.error()));
  auto options = http_options_from_environment();
  if (!options) return std::unexpected(std::move(options.error()));

  std::vector<std::string> warnings;
  std::optional<std::string> token =
      token_for(*parsed, redact_url(without_trailing_slashes(url)), settings, warnings);
  std::unique_ptr<HttpTransport> t(new HttpTransport(without_trailing_slashes(url), std::move(token), settings.repo_id,
                                                     std::move(*tls), settings.reply_limit, *options));
  t->warnings_ = std::move(warnings);
  return t;
}

// `body` is only a view, here and in the returned request: the caller keeps the bytes alive until
// the send is over.
HttpRequest HttpTransport::request(bool post, std::string_view endpoint, std::optional<ByteView> body) const {
  HttpRequest req;
  req.post = post;
  req.url = base_ + "/vek/v1/" + std::string(endpoint);
  req.headers.push_back(std::string("Accept: ") + kMediaType);
  if (token_) req.headers.push_back("Authorization: Bearer " + *token_);
  if (repo_id_) req.headers.push_back("Vek-Repo-Id: " + repo_id_->to_hex());
  if (body) req.headers.push_back(std::string("Content-Type: ") + kMediaType);
  req.body = body;
  return req;
}

// Without a `reply_limit`, the client's own limit from the settings applies. A status of 400 or
// above already comes back from `send` as an error, so the bytes returned here are from a
// successful reply.
Result<Bytes> HttpTransport::exchange(bool post, std::string_view endpoint, std::optional<ByteView> body,
                                     std::optional<std::uint64_t> reply_limit) {
  HttpRequest req = request(post, endpoint, body);
  req.reply_limit = reply_limit;
  auto reply = client_.send(req);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return std::move(reply->body);
}

Result<RepoId> HttpTransport::capabilities() {
  auto body = exchange(false, "capabilities", std::nullopt, kCapabilitiesReplyLimit);
  if (!body) return std::unexpected(std::move(body.error()));
  return protocol::decode_capabilities(*body);
}

Result<RefsReply> HttpTransport::refs() {
  auto body = exchange(false, "refs", std::nullopt, kRefsReplyLimit);
  if (!body) return std::unexpected(std::move(body.error()));
  return protocol::decode_refs_response(*body);
}

Result<std::vector<Hash>> HttpTransport::negotiate(const std::vector<Hash>& have, const std::vector<Hash>& want) {
  const Bytes req = protocol::encode_negotiate_request(have, want);
  auto body = exchange(true, "negotiate", ByteView(req), kChangeListReplyLimit);
  if (!body) return std::unexpected(std::move(body.error()));
  return protocol::decode_hashes(*body);
}

Result<Bundle> HttpTransport::fetch(const std::vector<Hash>& changes, std::optional<std::uint64_t> max_blob) {
  const Bytes req = protocol::encode_fetch_request(changes, max_blob);
  // No tighter cap here, unlike the calls with small answers: a bundle may be as large as the
  // client's limit allows.
  auto body = exchange(true, "fetch", ByteView(req));
  if (!body) return std::unexpected(std::move(body.error()));
  return protocol::decode_bundle_response(*body);
}

Result<std::vector<Hash>> HttpTransport::fetch_into(Repo& repo, const std::vector<Hash>& changes,
                                                    std::optional<std::uint64_t> max_blob, bool allow_missing_deps) {
  const Bytes body = protocol::encode_fetch_request(changes, max_blob);
  HttpRequest req = request(true, "fetch", ByteView(body));
  return take_in(repo, allow_missing_deps, [&](BundleReader& reader) -> Result<void> {
    // The consumer can only answer true or false, so the reader's error is kept out here for use
    // after the call.
    std::optional<Error> refused;
    auto reply = client_.send_streamed(req, [&](ByteView piece) {
      auto fed = reader.feed(piece);
      if (!fed) refused = std::move(fed.error());
      return fed.has_value();
    });
    // Looked at before `reply`: when the reader refused a piece, its error is the cause, whatever
    // the client reports about the reading that was stopped.
    if (refused) return std::unexpected(std::move(*refused));
    if (!reply) return std::unexpected(std::move(reply.error()));
    return {};
  });
}

Result<std::vector<BundleObject>> HttpTransport::objects(const std::vector<Hash>& hashes) {
  const Bytes req = protocol::encode_hashes(hashes);
  auto body = exchange(true, "objects", ByteView(req));
  if (!body) return std::unexpected(std::move(body.error()));
  auto bundle = protocol::decode_bundle_response(*body);
  if (!bundle) return std::unexpected(std::move(bundle.error()));
  // The answer comes in the form of a bundle, of which only the objects are used.
  return std::move(bundle->objects);
}

Result<Bundle> HttpTransport::checkpoint(const std::vector<Hash>& heads) {
  const Bytes req = protocol::encode_hashes(heads);
  auto body = exchange(true, "checkpoint", ByteView(req));
  if (!body) return std::unexpected(std::move(body.error()));
  return protocol::decode_bundle_response(*body);
}

Result<std::vector<Hash>> HttpTransport::shallow(const std::vector<Hash>& heads, std::uint32_t depth) {
  const Bytes req = protocol::encode_shallow_request(heads, depth);
  auto body = exchange(true, "shallow", ByteView(req), kChangeListReplyLimit);
  if (!body) return std::unexpected(std::move(body.error()));
  return protocol::decode_hashes(*body);
}

Result<std::vector<PushResult>> HttpTransport::push_planned(Repo& repo, PushPlan plan) {
  // `body` refers to the by-value `plan`, which lives until this function returns. The send is
  // synchronous, so the pointer put in `req.produce` stays good throughout.
  PushBody body(repo, plan);
  // The empty view is there to get the Content-Type header; it is then removed so that `produce`
  // alone supplies the body.
  HttpRequest req = request(true, "push", ByteView{});
  req.body.reset();
  req.produce = &body;
  req.reply_limit = kPushReplyLimit;
  auto reply = client_.send(req);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return protocol::decode_push_response(reply->body);
}

Result<std::vector<PushResult>> HttpTransport::push(Bundle bundle, std::vector<RefUpdate> updates,
                                                    std::optional<SignedPolicy> policy, std::vector<TagRef> tags) {
  const Bytes req = protocol::encode_push_request(bundle, updates, policy, tags);
  // The request holds everything now: a large push keeps one copy in memory, not two.
  bundle = Bundle{};
  auto body = exchange(true, "push", ByteView(req), kPushReplyLimit);
  if (!body) return std::unexpected(std::move(body.error()));
  return protocol::decode_push_response(*body);
}

Result<Bytes> hub_get_json(std::string_view url, const ConnectionSettings& settings) {
  auto tls = tls_client_config(settings.ca);
  if (!tls) return std::unexpected(std::move(tls.error()));
  auto options = http_options_from_environment();
  if (!options) return std::unexpected(std::move(options.error()));
  std::vector<std::string> ignored;
  std::optional<std::string> token;
  // A URL that does not parse leaves the token empty, since its host and scheme cannot be judged;
  // the request is still handed to the client. Warnings from the token rule are dropped, as this
  // function returns only the body.
  if (auto parsed = parse_http_url(url)) token = token_for(*parsed, redact_url(url), settings, ignored);
  HttpClient client(std::move(*tls), settings.reply_limit, *options);
  HttpRequest req;
  req.url = std::string(url);
  req.headers.push_back("Accept: application/json");
  if (token) req.headers.push_back("Authorization: Bearer " + *token);
  auto reply = client.send(req);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return std::move(reply->body);
}

}  // namespace vek::sync
