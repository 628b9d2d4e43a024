/*
 * Writes and reads the CBOR record of a secret key while limiting the copies of its seeds left in
 * memory. Writing goes straight into one reserved buffer, handed over to a type that wipes it;
 * reading decodes into a value tree that a guard wipes on return.
 */
#include "core/identity/secret_key.hpp"

#include "core/cbor/cbor.hpp"
#include "core/identity/fields.hpp"
#include "core/objects/schema.hpp"

namespace vek {

namespace {

// Wipes every byte string of a decoded record before it is dropped.
struct WipeOnExit {
  cbor::Value& v;
  ~WipeOnExit() {
    if (!v.is_map()) return;
    for (auto& [k, item] : v.as_map())
      if (item.is_bytes()) wipe(item.as_bytes());
  }
};

}  // namespace

SecretBytes SecretKey::to_cbor(const Secret& secret, const KeyId& key) {
  Bytes out;
  out.reserve(128);  // the record is 108 bytes: no reallocation leaves a copy behind
  cbor::write_head(out, cbor::kMap, 4);
  cbor::write_uint(out, 0);
  cbor::write_uint(out, 1);
  cbor::write_uint(out, 1);
  // Each 32-byte string takes 34 bytes with its head, so three of them, four keys, the version and
  // the map head make 108.
  cbor::write_bytes(out, key.view());
  cbor::write_uint(out, 2);
  cbor::write_bytes(out, secret.view().first(32));
  cbor::write_uint(out, 3);
  cbor::write_bytes(out, secret.view().subspan(32, 32));
  return SecretBytes(std::move(out));
}

std::expected<SecretKey, ObjectError> SecretKey::from_cbor(ByteView bytes) {
  auto decoded = cbor::decode(bytes);
  if (!decoded) return objects::cbor_error(decoded.error());
  // Set up before the first check, so the early returns below wipe the decoded seeds too.
  WipeOnExit guard{*decoded};
  if (!decoded->is_map()) return objects::schema_error("secret key: expected map");
  const cbor::Map& m = decoded->as_map();
  if (auto v = objects::check_version(m); !v) return std::unexpected(v.error());
  VEK_TRY(auto key, records::read(m, 1, "key", objects::as_hash));
  SecretKey out;
  out.key = key;
  for (std::uint64_t k : {2, 3}) {
    VEK_TRY(auto seed, records::read(m, k, "seed", objects::as_bytes));
    if (seed->size() != 32) return objects::schema_error("seed: expected 32 bytes");
    // Key 2 fills bytes 0 to 31 and key 3 bytes 32 to 63, matching the split in to_cbor.
    std::copy(seed->begin(), seed->end(), out.secret.mutable_bytes().begin() + (k == 2 ? 0 : 32));
  }
  return out;
}

}  // namespace vek
