/*
 * Converts an identity to and from a CBOR map with integer keys, and builds new ones either from a
 * secret's seeds or as the successor of an existing one. The key id is the hash of the encoding
 * `to_value` describes, so any change to a field, or to how it is encoded, gives a different id.
 * `from_cbor` must therefore read the same key numbers that `to_value` writes.
 */
#include "core/identity/identity.hpp"

#include "core/cbor/cbor.hpp"
#include "core/identity/ed25519.hpp"
#include "core/identity/mldsa65.hpp"
#include "core/identity/secret.hpp"
#include "core/identity/fields.hpp"
#include "core/objects/schema.hpp"

namespace vek {

namespace {

using cbor::Value;
using objects::ObjResult;
using objects::schema_error;

Value hash_value(const Hash& h) { return Value::bytes(h.view()); }

}  // namespace

Value Identity::to_value() const {
  cbor::Map m;
  m[0] = Value::uint(1);
  m[1] = Value::bytes(ByteView(ed25519_pk));
  m[2] = Value::bytes(ByteView(mldsa65_pk));
  m[3] = Value::text(name);
  m[4] = Value::text(email);
  m[5] = Value::uint(created);
  // An absent optional is written as null rather than left out, so the map has all nine keys, 0 to
  // 8, in every encoding.
  m[6] = expires ? Value::uint(*expires) : Value::null();
  m[7] = previous ? hash_value(*previous) : Value::null();
  cbor::Array ds(delegates.size());
  for (std::size_t i = 0; i < delegates.size(); ++i) ds[i] = hash_value(delegates[i]);
  m[8] = Value::array(std::move(ds));
  return Value::map(std::move(m));
}

Bytes Identity::to_cbor() const { return cbor::encode(to_value()); }

KeyId Identity::key_id() const { return hash::object_id(ObjectKind::Identity, to_cbor()); }

std::expected<Identity, ObjectError> Identity::from_cbor(ByteView bytes) {
  auto decoded = objects::decode_map(bytes, "identity");
  if (!decoded) return std::unexpected(decoded.error());
  const cbor::Map& m = decoded->as_map();
  if (auto v = objects::check_version(m); !v) return std::unexpected(v.error());

  Identity id;
  VEK_TRY(auto ed, records::read(m, 1, "ed25519_pk", objects::as_bytes));
  VEK_TRY(auto ml, records::read(m, 2, "mldsa65_pk", objects::as_bytes));
  // The lengths must be settled before the copy below, which writes as many bytes as `ed` holds
  // into a fixed array of 32.
  if (ed->size() != kEdPkBytes || ml->size() != kMlPkBytes) return schema_error("identity: wrong public key length");
  std::copy(ed->begin(), ed->end(), id.ed25519_pk.begin());
  id.mldsa65_pk = *ml;

  VEK_TRY(auto ds, records::read(m, 8, "delegates", objects::as_array));
  for (const Value& d : *ds) {
    VEK_TRY(auto h, objects::as_hash(d, "delegate"));
    id.delegates.push_back(h);
  }
  hash::sort_unique_in_place(id.delegates);

  VEK_TRY(auto name, records::read(m, 3, "name", objects::as_text));
  id.name = *name;
  VEK_TRY(auto email, records::read(m, 4, "email", objects::as_text));
  id.email = *email;
  VEK_TRY(auto created, records::read(m, 5, "created", objects::as_u64));
  id.created = created;

  // `records::read` would hand a null straight to `as_u64`, so the field is fetched first and
  // converted only when it holds a value. A null leaves the optional empty; `previous` works the
  // same way.
  VEK_TRY(auto expires, objects::field(m, 6, "expires"));
  if (!expires->is_null()) {
    VEK_TRY(auto e, objects::as_u64(*expires, "expires"));
    id.expires = e;
  }
  VEK_TRY(auto previous, objects::field(m, 7, "previous"));
  if (!previous->is_null()) {
    VEK_TRY(auto p, objects::as_hash(*previous, "previous"));
    id.previous = p;
  }
  return id;
}

Identity Identity::from_seeds(const Secret& secret, std::string name, std::string email, std::uint64_t created) {
  Identity id;
  auto ed_seed = secret.ed25519_seed();
  id.ed25519_pk = ed25519::public_key(ed_seed);
  // Each seed is a local copy, wiped as soon as its public key is derived.
  wipe(ed_seed);
  auto ml_seed = secret.mldsa65_seed();
  const auto pk = mldsa65::public_key(ml_seed);
  wipe(ml_seed);
  id.mldsa65_pk.assign(pk.begin(), pk.end());
  id.name = std::move(name);
  id.email = std::move(email);
  id.created = created;
  return id;
}

Identity Identity::successor(const Identity& old, std::vector<KeyId> delegates, std::optional<std::uint64_t> expires,
                             std::uint64_t created) {
  Identity id;
  id.ed25519_pk = old.ed25519_pk;
  id.mldsa65_pk = old.mldsa65_pk;
  id.name = old.name;
  id.email = old.email;
  // `to_value` writes the delegates in stored order, so sorting and dropping duplicates here lets
  // the same set give the same key id: {B, A, B} becomes {A, B}. The old identity's delegates and
  // expiry are not carried over.
  hash::sort_unique_in_place(delegates);
  id.delegates = std::move(delegates);
  id.expires = expires;
  id.created = created;
  id.previous = old.key_id();
  return id;
}

}  // namespace vek
