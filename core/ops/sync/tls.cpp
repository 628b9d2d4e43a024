/*
 * Turns an optional CA file into a TLS client configuration holding extra root certificates in DER
 * form. The PEM text is scanned block by block, and each block is base64-decoded, checked for its
 * outer DER shape, then parsed by OpenSSL. The first bad block fails the whole file with its
 * number, so a configuration never carries part of a file.
 */
#include "core/ops/sync/tls.hpp"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <array>
#include <cstring>

#include "core/fs/files.hpp"

namespace vek::sync {

namespace {

constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";

// Gives 0 to 63, or -1 for a character outside the alphabet; "=" is handled by the caller.
int base64_digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The DER bytes of one block's base64 body; none when it is not base64.
std::optional<std::string> base64_decode(std::string_view text) {
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t pad = 0;
  for (char c : text) {
    if (c == '\n' || c == '\r' || c == ' ' || c == '\t') continue;
    if (c == '=') {
      ++pad;
      continue;
    }
    if (pad) return std::nullopt;  // data after padding
    int d = base64_digit(c);
    if (d < 0) return std::nullopt;
    // Each digit adds six bits and a byte leaves once eight are waiting: for "TWFu", T (19) and W
    // (22) make 1238, whose top eight of twelve bits are 77, "M", with four bits kept. Older bits
    // shift out of the unsigned accumulator harmlessly.
    acc = (acc << 6) | static_cast<std::uint32_t>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  if (pad > 2) return std::nullopt;
  return out;
}

// A DER SEQUENCE whose length covers exactly the bytes given: the outer form of an X.509
// certificate. The TLS library checks the rest when it loads the roots.
bool looks_like_certificate(std::string_view der) {
  if (der.size() < 2 || static_cast<unsigned char>(der[0]) != 0x30) return false;
  std::size_t len = static_cast<unsigned char>(der[1]);
  std::size_t head = 2;
  // The long form: the low seven bits count the length bytes that follow. 30 82 01 0A has two,
  // giving 266, so with the four header bytes the whole must be 270 bytes.
  if (len & 0x80) {
    std::size_t n = len & 0x7f;
    // Zero length bytes would be the indefinite form, which DER forbids; more than four are
    // refused.
    if (n == 0 || n > 4 || der.size() < 2 + n) return false;
    len = 0;
    for (std::size_t i = 0; i < n; ++i) len = (len << 8) | static_cast<unsigned char>(der[2 + i]);
    head += n;
  }
  return head + len == der.size();
}

// The TLS library's reason for refusing a certificate: its last queued error, or none.
std::optional<std::string> refused_by_tls_library(const std::string& der) {
  // Errors left on this thread by earlier OpenSSL calls would otherwise be reported as this
  // certificate's.
  ERR_clear_error();
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  // d2i_X509 moves p past what it parsed, so p at the end means no bytes trail the certificate.
  if (cert && p == reinterpret_cast<const unsigned char*>(der.data() + der.size())) {
    X509_free(cert);
    return std::nullopt;
  }
  if (cert) X509_free(cert);
  char text[256] = "it does not decode as X.509";
  // The preset text stands when OpenSSL queued no error, as when a certificate decodes but bytes
  // follow it.
  if (unsigned long code = ERR_get_error()) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return std::string(text);
}

}  // namespace

Result<std::shared_ptr<const TlsClientConfig>> tls_client_config(const std::optional<std::string>& ca) {
  auto config = std::make_shared<TlsClientConfig>();
  // Without a CA file the configuration is returned with no roots added here.
  if (!ca) return std::shared_ptr<const TlsClientConfig>(std::move(config));

  auto text = repo::read_file(*ca);
  if (!text) {
    const IoError& io = text.error().io();
    // A zero code means there is no errno to describe, so the error's own message is used.
    return fail_msg("reading CA file " + *ca + ": " + (io.code ? std::string(std::strerror(io.code)) : io.message));
  }

  std::vector<std::string> certs;
  std::size_t count = 0;
  std::size_t pos = 0;
  while ((pos = text->find(kBegin, pos)) != std::string::npos) {
    std::size_t body = pos + kBegin.size();
    std::size_t end = text->find(kEnd, body);
    if (end == std::string::npos)
      return fail_msg("parsing CA file " + *ca + ": a certificate block has no end line");
    // Counted before the checks, so messages number certificates from 1.
    ++count;
    auto der = base64_decode(std::string_view(*text).substr(body, end - body));
    if (!der) return fail_msg("parsing CA file " + *ca + ": certificate " + std::to_string(count) + " is not base64");
    if (!looks_like_certificate(*der))
      return fail_msg("CA file " + *ca + ": certificate " + std::to_string(count) + " is not a DER certificate");
    if (auto why = refused_by_tls_library(*der))
      return fail_msg("CA file " + *ca + ": certificate " + std::to_string(count) + ": " + *why);
    certs.push_back(std::move(*der));
    // Resumes after the end marker; text between blocks is ignored.
    pos = end + kEnd.size();
  }
  if (count == 0) return fail_msg("CA file " + *ca + " holds no certificates");

  config->extra_der = std::move(certs);
  return std::shared_ptr<const TlsClientConfig>(std::move(config));
}

}  // namespace vek::sync
