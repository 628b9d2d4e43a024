/*
 * Builds an OpenSSL server context out of two PEM files. load_tls reads both files whole, splits
 * each into decoded sections, turns those into X509 and EVP_PKEY objects and installs them in a
 * new context, so a bad file is reported before any context exists. Helpers hand failures back as
 * text, which load_tls passes on or replaces with a fixed message. The ALPN callback runs later,
 * during handshakes, and depends on nothing but its own static list.
 */
#include "server/net/tls.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <vector>

#include "core/fs/fs.hpp"

namespace vek::server {

namespace {

// One decoded PEM block: `name` is the label of its BEGIN line, such as "CERTIFICATE", and `der`
// the binary content.
struct Section {
  std::string name;
  std::vector<unsigned char> der;
};

// Takes the oldest queued OpenSSL error and empties the queue, so the rest cannot be mistaken for
// the cause of a later failure. `fallback` serves when the queue is empty.
std::string library_error(const char* fallback) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return fallback;
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// Every PEM section of `text` in order; nothing when one is damaged.
std::expected<std::vector<Section>, std::string> pem_sections(const Bytes& text) {
  std::vector<Section> out;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), int(text.size())), BIO_free);
  if (!bio) return std::unexpected(library_error("out of memory"));
  // The end of the loop is recognized by the last queued error, so errors from earlier calls have
  // to go first.
  ERR_clear_error();
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
      unsigned long e = ERR_peek_last_error();
      ERR_clear_error();
      // Running out of BEGIN lines is how the reader signals the end. Text without a single
      // section therefore gives an empty list, not an error, and the callers test for that.
      if (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE) break;  // no more sections
      return std::unexpected(std::string("failed to parse PEM"));
    }
    // The section is copied because the three buffers belong to OpenSSL's allocator and are
    // released right below.
    out.push_back({name, std::vector<unsigned char>(data, data + len)});
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  return out;
}

std::expected<Bytes, std::string> read_whole(const std::filesystem::path& path) {
  auto bytes = fs::posix().read_file(path);
  if (!bytes) {
    // A nonzero code is an errno value and gets the system's wording; with zero the error's own
    // message is used.
    int code = bytes.error().code;
    std::string reason = code ? IoError::from_errno(code).message : bytes.error().message;
    return std::unexpected("failed to read from file `" + path.string() + "`: " + reason);
  }
  return std::move(*bytes);
}

// Picks by the server's order: a client offering "http/1.1" then "h2" still gets "h2".
int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                void*) {
  // Wire format: each name follows a byte with its length, 2 for "h2" and 8 for "http/1.1". The
  // list is static because `out` may point into it after the return, and `sizeof ours - 1` leaves
  // out the literal's closing zero.
  static const unsigned char ours[] = "\x02h2\x08http/1.1";
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outlen, ours, sizeof ours - 1, in, inlen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;  // no common protocol: carry on without ALPN, as HTTP/1.1
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

std::expected<SSL_CTX*, std::string> load_tls(const std::filesystem::path& cert_path,
                                              const std::filesystem::path& key_path) {
  auto cert_text = read_whole(cert_path);
  if (!cert_text) return std::unexpected(cert_text.error());
  auto key_text = read_whole(key_path);
  if (!key_text) return std::unexpected(key_text.error());

  auto cert_sections = pem_sections(*cert_text);
  if (!cert_sections) return std::unexpected(std::string("failed to parse certificate"));
  std::vector<std::unique_ptr<X509, decltype(&X509_free)>> chain;
  for (const auto& s : *cert_sections) {
    // Other sections are skipped, so a file that also holds a key still works as a certificate
    // file.
    if (s.name != "CERTIFICATE") continue;
    const unsigned char* p = s.der.data();
    X509* x = d2i_X509(nullptr, &p, long(s.der.size()));
    if (!x) return std::unexpected(std::string("failed to parse certificate"));
    chain.emplace_back(x, X509_free);
  }
  if (chain.empty()) return std::unexpected(std::string("The certificate file contained no certificates"));

  auto key_sections = pem_sections(*key_text);
  if (!key_sections) return std::unexpected(key_sections.error());
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(nullptr, EVP_PKEY_free);
  for (const auto& s : *key_sections) {
    // Only these three labels count. An "EC PARAMETERS" block is passed over, and a file with just
    // an "ENCRYPTED PRIVATE KEY" ends in the "contained no keys" error.
    if (s.name != "RSA PRIVATE KEY" && s.name != "PRIVATE KEY" && s.name != "EC PRIVATE KEY") continue;
    if (key) return std::unexpected(std::string("The private key file containsed multiple keys (it must only contain one)"));
    const unsigned char* p = s.der.data();
    EVP_PKEY* k = d2i_AutoPrivateKey(nullptr, &p, long(s.der.size()));
    if (!k) return std::unexpected(std::string("failed to parse PEM"));
    key.reset(k);
  }
  if (!key) return std::unexpected(std::string("The private key file contained no keys"));

  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx) return std::unexpected(library_error("cannot make a TLS context"));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // The first certificate in the file is the server's own; the others follow as its chain. It must
  // be set first, since chain certificates are attached to the context's current certificate. The
  // context takes its own references, so `chain` and `key` can free theirs on return.
  if (SSL_CTX_use_certificate(ctx.get(), chain.front().get()) != 1) return std::unexpected(library_error("bad certificate"));
  for (std::size_t i = 1; i < chain.size(); ++i) {
    if (SSL_CTX_add1_chain_cert(ctx.get(), chain[i].get()) != 1) return std::unexpected(library_error("bad certificate"));
  }
  if (SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1) return std::unexpected(library_error("bad private key"));
  if (SSL_CTX_check_private_key(ctx.get()) != 1) return std::unexpected(library_error("the private key does not match the certificate"));
  SSL_CTX_set_alpn_select_cb(ctx.get(), select_alpn, nullptr);
  // Until here each early return frees the context; now the caller has to.
  return ctx.release();
}

}  // namespace vek::server
