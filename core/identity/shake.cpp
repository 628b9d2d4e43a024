#include "core/identity/shake.hpp"

#include <openssl/evp.h>
#include <sodium.h>

#include <memory>

namespace vek::shake {

namespace {

// Fetched once: an explicit fetch avoids the provider look-up that every implicit one costs.
const EVP_MD* digest(Variant v) {
  static const EVP_MD* const k128 = EVP_MD_fetch(nullptr, "SHAKE128", nullptr);
  static const EVP_MD* const k256 = EVP_MD_fetch(nullptr, "SHAKE256", nullptr);
  const EVP_MD* md = v == Variant::Shake128 ? k128 : k256;
  if (md == nullptr) __builtin_trap();  // OpenSSL without SHAKE: nothing can be signed or checked
  return md;
}

struct CtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

void xof(Variant v, std::initializer_list<ByteView> parts, std::span<std::uint8_t> out) {
  // One context per thread, reset between uses: creating a context costs more than hashing a seed.
  thread_local std::unique_ptr<EVP_MD_CTX, CtxDeleter> ctx(EVP_MD_CTX_new());
  EVP_MD_CTX* c = ctx.get();
  bool ok = c != nullptr && EVP_DigestInit_ex(c, digest(v), nullptr) == 1;
  for (ByteView p : parts) ok = ok && EVP_DigestUpdate(c, p.data(), p.size()) == 1;
  ok = ok && EVP_DigestFinalXOF(c, out.data(), out.size()) == 1;
  if (!ok) __builtin_trap();  // only allocation failure inside OpenSSL reaches here
}

Stream::Stream(Variant v, std::initializer_list<ByteView> parts, std::size_t initial)
    : variant_(v), buf_(initial) {
  for (ByteView p : parts) append(input_, p);
  xof(variant_, {input_}, buf_);
}

Stream::~Stream() {
  // The input may be a secret seed and the output is derived from it.
  sodium_memzero(input_.data(), input_.size());
  sodium_memzero(buf_.data(), buf_.size());
}

void Stream::refill() {
  // OpenSSL 3.0 squeezes once per context: draw a longer prefix of the same stream instead.
  sodium_memzero(buf_.data(), buf_.size());
  buf_.assign(buf_.size() * 2, 0);
  xof(variant_, {input_}, buf_);
}

}  // namespace vek::shake
