/*
 * Turns attestations into CBOR records and back, and gives each the id that signatures cover.
 * Encoding sends the body variant through BodyEncoder into a map nested at key 4 of the record;
 * decoding reads the kind word at key 1 and lets it choose the body type. The integer keys must
 * agree between BodyEncoder and decode_body, and because the id is a hash of the encoding,
 * changing a key or a kind word changes ids.
 */
#include "core/attest/attestation.hpp"

#include "core/cbor/cbor.hpp"
#include "core/identity/fields.hpp"
#include "core/objects/clock.hpp"
#include "core/objects/lists.hpp"
#include "core/util/quote.hpp"

namespace vek {

namespace {

using cbor::Value;
using objects::ObjResult;
using objects::schema_error;

Value hash_value(const Hash& h) { return Value::bytes(h.view()); }

// Fills the caller's map through the reference `m`. std::visit needs an overload for each
// alternative, so a new body type does not compile until it is added here; the words in kind() and
// the cases in decode_body must be extended by hand.
struct BodyEncoder {
  cbor::Map& m;
  void operator()(const RefBody& b) const {
    m[0] = Value::text(b.name);
    m[1] = hash_value(b.old_state);
    m[2] = hash_value(b.new_state);
    m[3] = Value::uint(b.serial);
  }
  void operator()(const TagBody& b) const {
    m[0] = Value::text(b.name);
    m[1] = hash_value(b.state);
    m[2] = Value::text(b.message);
  }
  void operator()(const SealBody& b) const {
    cbor::Array a(b.hashes.size());
    for (std::size_t i = 0; i < b.hashes.size(); ++i) a[i] = hash_value(b.hashes[i]);
    m[0] = Value::array(std::move(a));
  }
  void operator()(const RotateBody& b) const { m[0] = hash_value(b.new_key); }
  void operator()(const RevokeBody& b) const {
    m[0] = hash_value(b.key);
    m[1] = Value::text(b.reason);
  }
  void operator()(const ReceiptBody& b) const {
    m[0] = hash_value(b.receipt);
    m[1] = hash_value(b.state);
    m[2] = Value::text(b.run);
  }
};

ObjResult<AttestationBody> decode_body(std::string_view kind, const cbor::Map& m) {
  if (kind == "ref") {
    RefBody b;
    VEK_TRY(auto name, objects::text_field(m, 0, "name"));
    b.name = *name;
    VEK_TRY(b.old_state, objects::hash_field(m, 1, "old_state"));
    VEK_TRY(b.new_state, objects::hash_field(m, 2, "new_state"));
    VEK_TRY(b.serial, objects::u64_field(m, 3, "serial"));
    return b;
  }
  if (kind == "tag") {
    TagBody b;
    VEK_TRY(auto name, objects::text_field(m, 0, "name"));
    b.name = *name;
    VEK_TRY(b.state, objects::hash_field(m, 1, "state"));
    VEK_TRY(auto message, objects::text_field(m, 2, "message"));
    b.message = *message;
    return b;
  }
  if (kind == "seal") {
    VEK_TRY(auto items, objects::array_field(m, 0, "hashes"));
    SealBody b;
    VEK_TRY(b.hashes, objects::decode_hash_list(*items));
    // The size test comes first, and `ok` then stops the loop at the first pair out of order. For
    // hashes A, B, B the pair at i = 2 fails, because equal neighbours are not strictly ascending.
    bool ok = !b.hashes.empty() && b.hashes.size() <= SealBody::kMaxHashes;
    for (std::size_t i = 1; ok && i < b.hashes.size(); ++i) ok = b.hashes[i - 1] < b.hashes[i];
    if (!ok) return schema_error("seal: hashes must be 1..4096, sorted and unique");
    return b;
  }
  if (kind == "rotate") {
    RotateBody b;
    VEK_TRY(b.new_key, objects::hash_field(m, 0, "new"));
    return b;
  }
  if (kind == "revoke") {
    RevokeBody b;
    VEK_TRY(b.key, objects::hash_field(m, 0, "key"));
    VEK_TRY(auto reason, objects::text_field(m, 1, "reason"));
    b.reason = *reason;
    return b;
  }
  if (kind == "receipt") {
    ReceiptBody b;
    VEK_TRY(b.receipt, objects::hash_field(m, 0, "receipt"));
    VEK_TRY(b.state, objects::hash_field(m, 1, "state"));
    VEK_TRY(auto run, objects::text_field(m, 2, "run"));
    b.run = *run;
    return b;
  }
  return schema_error("unknown attestation kind " + debug_quote(kind));
}

}  // namespace

std::string_view Attestation::kind() const {
  // Indexed by the variant's position, so the words must stay in the order of AttestationBody's
  // alternatives: a SealBody has index 2 and gives "seal".
  static constexpr std::string_view kWords[] = {"ref", "tag", "seal", "rotate", "revoke", "receipt"};
  return kWords[body.index()];
}

Value Attestation::to_value() const {
  cbor::Map body_map;
  std::visit(BodyEncoder{body_map}, body);
  cbor::Map m;
  m[0] = Value::uint(1);
  m[1] = Value::text(std::string(kind()));
  m[2] = Value::bytes(repo.view());
  m[3] = hlc.to_value();
  m[4] = Value::map(std::move(body_map));
  return Value::map(std::move(m));
}

Bytes Attestation::to_cbor() const { return cbor::encode(to_value()); }

// Encodes and hashes on each call; nothing is cached, so a changed field shows in the next id.
Hash Attestation::id() const { return hash::object_id(ObjectKind::Attest, to_cbor()); }

std::expected<Attestation, ObjectError> Attestation::from_cbor(ByteView bytes) {
  auto decoded = objects::decode_map(bytes, "attest");
  if (!decoded) return std::unexpected(decoded.error());
  const cbor::Map& m = decoded->as_map();
  VEK_CHECK(objects::check_version(m));
  VEK_TRY(auto kind, objects::text_field(m, 1, "kind"));
  Attestation a;
  VEK_TRY(auto repo, objects::id16_field(m, 2, "repo"));
  a.repo = RepoId::from(repo);
  VEK_TRY(auto hlc_value, objects::field(m, 3, "hlc"));
  VEK_TRY(a.hlc, Hlc::from_value(*hlc_value));
  VEK_TRY(auto body, objects::map_field(m, 4, "body"));
  // The kind word itself is not stored: the alternative chosen here is what kind() reports later.
  VEK_TRY(a.body, decode_body(*kind, *body));
  return a;
}

Attestation Attestation::new_seal(const RepoId& repo, std::vector<Hash> hashes) {
  // Must happen before the move into the body: decode_body refuses hashes that are not strictly
  // ascending, so an unsorted seal could not be read back.
  hash::sort_unique_in_place(hashes);
  Attestation a;
  a.body = SealBody{std::move(hashes)};
  a.repo = repo;
  a.hlc = Hlc{objects::now_ms(), 0};
  return a;
}

}  // namespace vek
