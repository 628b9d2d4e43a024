#include "core/ops/sync/http_client.hpp"

#include <curl/curl.h>

#include <cstring>
#include <mutex>

#include "core/ops/sync/hint.hpp"
#include "core/ops/sync/url.hpp"

namespace vek::sync {

namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What the write callback collects, within the bounds of the reply's kind.
struct Sink {
  CURL* easy = nullptr;
  std::uint64_t limit = 0;
  Bytes body;
  bool over = false;
};

std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  long status = 0;
  curl_easy_getinfo(sink->easy, CURLINFO_RESPONSE_CODE, &status);
  const std::uint64_t limit = status >= 400 ? std::min<std::uint64_t>(sink->limit, kErrorBodyLimit) : sink->limit;
  // Counted as it arrives, after decompression: nothing is sized from what the peer announced.
  if (sink->body.size() + n > limit) {
    sink->over = true;
    return 0;  // stops the transfer
  }
  sink->body.insert(sink->body.end(), data, data + n);
  return n;
}

// libcurl's own words for a failure below HTTP, with its detail and the system's, and the word
// the hints know for a name that does not resolve.
std::string describe(CURLcode code, const char* errbuf, long os_errno) {
  std::string out = curl_easy_strerror(code);
  if (errbuf && *errbuf) out += std::string(": ") + errbuf;
  if (os_errno) out += std::string(" (") + std::strerror(static_cast<int>(os_errno)) + ")";
  if (code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_RESOLVE_PROXY) out += " (dns lookup failed)";
  return out;
}

}  // namespace

struct HttpClient::Impl {
  CURL* easy = nullptr;
  std::shared_ptr<const TlsClientConfig> tls;
  std::uint64_t reply_limit = 0;
};

HttpClient::HttpClient(std::shared_ptr<const TlsClientConfig> tls, std::uint64_t reply_limit)
    : impl_(std::make_unique<Impl>()) {
  global_init();
  impl_->easy = curl_easy_init();
  impl_->tls = std::move(tls);
  impl_->reply_limit = reply_limit;
}

HttpClient::~HttpClient() {
  if (impl_ && impl_->easy) curl_easy_cleanup(impl_->easy);
}

Result<HttpReply> HttpClient::send(const HttpRequest& req) {
  const std::string shown = redact_url(req.url);
  CURL* e = impl_->easy;
  if (!e) return fail_msg(shown + ": the HTTP client could not be set up");
  curl_easy_reset(e);  // keeps the connection cache, drops the previous request's options

  char errbuf[CURL_ERROR_SIZE] = {0};
  Sink sink{e, impl_->reply_limit, {}, false};
  struct curl_slist* headers = nullptr;
  for (const std::string& h : req.headers) headers = curl_slist_append(headers, h.c_str());
  headers = curl_slist_append(headers, "Expect:");  // the whole body goes at once

  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(e, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(e, CURLOPT_PROXY, "");  // not even one named by the environment
  curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_blob ca{};
  if (impl_->tls && impl_->tls->ca_pem) {
    ca.data = const_cast<char*>(impl_->tls->ca_pem->data());
    ca.len = impl_->tls->ca_pem->size();
    ca.flags = CURL_BLOB_NOCOPY;
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &ca);
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);
  if (req.post) {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    const ByteView body = req.body ? *req.body : ByteView{};
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, reinterpret_cast<const char*>(body.data()));
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  }

  const CURLcode code = curl_easy_perform(e);
  curl_slist_free_all(headers);
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  long os_errno = 0;
  curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &os_errno);

  if (status >= 400) {
    // A body too long to show, or one that could not be read, counts as empty.
    std::string text;
    if (code == CURLE_OK && !sink.over)
      text = server_text(std::string_view(reinterpret_cast<const char*>(sink.body.data()), sink.body.size()));
    return fail_msg(with_hint(shown + ": HTTP " + std::to_string(status) + ": " + text));
  }
  if (sink.over)
    return fail_msg(shown + ": the reply is larger than " + std::to_string(impl_->reply_limit) + " bytes");
  if (code != CURLE_OK) {
    // Reading the body failed once a status had come: an input/output failure of this reply.
    if (status > 0 && (code == CURLE_RECV_ERROR || code == CURLE_PARTIAL_FILE || code == CURLE_BAD_CONTENT_ENCODING))
      return fail_msg(shown + ": " + describe(code, errbuf, os_errno));
    return fail_msg(with_hint(shown + ": " + describe(code, errbuf, os_errno)));
  }
  return HttpReply{status, std::move(sink.body)};
}

}  // namespace vek::sync
