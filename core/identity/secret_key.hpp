#pragma once
// The record of a secret-key file: the KeyId and the two seeds.
#include <expected>

#include "core/identity/secret.hpp"
#include "core/objects/object_error.hpp"
#include "core/objects/types.hpp"

namespace vek {

// Bytes that held a secret; wiped when dropped.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(Bytes b) : bytes_(std::move(b)) {}
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& o) noexcept : bytes_(std::move(o.bytes_)) {}
  ~SecretBytes() { wipe(bytes_); }
  ByteView view() const { return bytes_; }

 private:
  Bytes bytes_;
};

struct SecretKey {
  KeyId key{};
  Secret secret;

  // {0: 1, 1: key, 2: first seed, 3: second seed}
  static SecretBytes to_cbor(const Secret& secret, const KeyId& key);
  // Does not check that the seeds yield `key`.
  [[nodiscard]] static std::expected<SecretKey, ObjectError> from_cbor(ByteView bytes);
};

}  // namespace vek
