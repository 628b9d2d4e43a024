/*
 * Translates the protocol's request and reply bodies between C++ structs and CBOR. Each body is
 * one map with small integer keys: an encoder fills a cbor::Map and encodes it, while its decoder
 * opens the body with body_map, reads the fields by key and copies or moves them into a struct.
 * Field readers report an ObjectError, which lift turns into the Error that the public body
 * decoders return. The functions share no state, but the key numbers in an encoder and its decoder
 * must change together. A push request can be built whole by encode_push_request, or as
 * push_request_head, an encoded bundle and push_request_tail, in that order.
 */
#include "core/protocol/messages.hpp"

#include "core/cbor/cbor.hpp"
#include "core/error/try.hpp"
#include "core/objects/fields.hpp"
#include "core/objects/lists.hpp"

namespace vek::protocol {

using cbor::Value;
using objects::ObjResult;

namespace {

Value hashes_value(const std::vector<Hash>& hs) { return objects::hash_list_value(hs); }
Value hash_value(const Hash& h) { return Value::bytes(ByteView(h.bytes)); }
Value text_value(const std::string& s) { return Value::text(s); }

// None is written as an explicit null instead of leaving the key out, because attestation_field
// fails when the key is missing.
Value optional_attestation(const std::optional<SignedAttestation>& a) {
  return a ? encode_signed_attestation(*a) : Value::null();
}
Value optional_policy(const std::optional<SignedPolicy>& p) { return p ? encode_signed_policy(*p) : Value::null(); }

// Fields 0 to 3, which a ref and a tag share: name, state, heads and attestation.
template <class Ref>
cbor::Map named_state_map(const Ref& r) {
  // The map is returned unwrapped so that encode_refs_response can still add key 4, the last
  // serial, for a ref. A tag is complete with these four keys.
  cbor::Map m;
  m.emplace(0, text_value(r.name));
  m.emplace(1, hash_value(r.state));
  m.emplace(2, hashes_value(r.heads));
  m.emplace(3, optional_attestation(r.attestation));
  return m;
}

Value tags_value(const std::vector<TagRef>& tags) {
  cbor::Array out;
  out.reserve(tags.size());
  for (const TagRef& t : tags) out.push_back(Value::map(named_state_map(t)));
  return Value::array(std::move(out));
}

Value policies_value(const std::vector<SignedPolicy>& ps) {
  cbor::Array out;
  out.reserve(ps.size());
  for (const SignedPolicy& p : ps) out.push_back(encode_signed_policy(p));
  return Value::array(std::move(out));
}

// The one item of a body, required to be a map named `name`.
Result<Value> body_map(ByteView body, std::string_view name) {
  auto v = objects::decode_map(body, name);
  if (!v) return std::unexpected(Error::from_object(std::move(v.error())));
  return std::move(*v);
}

// Lets a function returning Result use the ObjResult field readers inside VEK_TRY: the value is
// moved through unchanged and an ObjectError is wrapped as an Error.
template <class T>
Result<T> lift(ObjResult<T> r) {
  if (!r) return std::unexpected(Error::from_object(std::move(r.error())));
  return std::move(*r);
}

ObjResult<std::vector<Hash>> hashes_field(const cbor::Map& m, std::uint64_t key, std::string_view name) {
  VEK_TRY(const Value* v, objects::field(m, key, name));
  return decode_hash_array(*v);
}

// The key has to be present even when there is no attestation, unlike the policy key below, which
// may be left out.
ObjResult<std::optional<SignedAttestation>> attestation_field(const cbor::Map& m, std::uint64_t key) {
  VEK_TRY(const Value* v, objects::field(m, key, "attestation"));
  return decode_optional_signed_attestation(*v);
}

// An optional key whose absence and null both mean none.
ObjResult<std::optional<SignedPolicy>> optional_policy_field(const cbor::Map& m, std::uint64_t key) {
  auto it = m.find(key);
  if (it == m.end()) return std::optional<SignedPolicy>{};
  return decode_optional_signed_policy(it->second);
}

// Fields 0 to 3 of a ref or a tag, read in that order.
template <class Ref>
ObjResult<void> read_named_state(const cbor::Map& m, Ref& r) {
  VEK_TRY(const std::string* name, objects::text_field(m, 0, "name"));
  // text_field gives a pointer to the string inside the map, which is const here, so the name is
  // copied.
  r.name = *name;
  VEK_TRY(r.state, objects::hash_field(m, 1, "state"));
  VEK_TRY(r.heads, hashes_field(m, 2, "heads"));
  VEK_TRY(r.attestation, attestation_field(m, 3));
  return {};
}

ObjResult<TagRef> decode_tag(const Value& v) {
  VEK_TRY(const cbor::Map* m, objects::as_map(v, "tag"));
  TagRef t;
  VEK_CHECK(read_named_state(*m, t));
  return t;
}

ObjResult<RemoteRef> decode_ref(const Value& v) {
  VEK_TRY(const cbor::Map* m, objects::as_map(v, "ref"));
  // Looked up before the shared fields, so a ref without key 4 is refused for that first, whatever
  // else is wrong with it. The key is required, though its value may be null.
  VEK_TRY(const Value* serial, objects::field(*m, 4, "last serial"));
  RemoteRef r;
  VEK_CHECK(read_named_state(*m, r));
  // Null leaves last_serial empty, which differs from a serial of 0: the encoder writes 0 as an
  // unsigned integer and an empty one as null.
  if (!serial->is_null()) {
    VEK_TRY(r.last_serial, objects::as_u64(*serial, "last serial"));
  }
  return r;
}

// An update has its own key layout, with two states at 1 and 2, force at 3 and the attestation at
// 4, so read_named_state can't be used for it. updates_value is the writing side and must keep the
// same numbers.
ObjResult<RefUpdate> decode_update(const Value& v) {
  VEK_TRY(const cbor::Map* m, objects::as_map(v, "update"));
  RefUpdate u;
  VEK_TRY(const std::string* name, objects::text_field(*m, 0, "name"));
  u.name = *name;
  VEK_TRY(u.old_state, objects::hash_field(*m, 1, "old_state"));
  VEK_TRY(u.new_state, objects::hash_field(*m, 2, "new_state"));
  VEK_TRY(const Value* force, objects::field(*m, 3, "force"));
  VEK_TRY(u.force, objects::as_bool(*force, "force"));
  VEK_TRY(u.attestation, attestation_field(*m, 4));
  return u;
}

ObjResult<PushResult> decode_result(const Value& v) {
  VEK_TRY(const cbor::Map* m, objects::as_map(v, "result"));
  PushResult r;
  VEK_TRY(const std::string* name, objects::text_field(*m, 0, "name"));
  r.name = *name;
  VEK_TRY(const Value* ok, objects::field(*m, 1, "ok"));
  VEK_TRY(r.ok, objects::as_bool(*ok, "ok"));
  VEK_TRY(const std::string* reason, objects::text_field(*m, 2, "reason"));
  r.reason = *reason;
  return r;
}

ObjResult<RefsReply> refs_from(const cbor::Map& m) {
  RefsReply out;
  // The repo id and the refs are required. Keys 2, 3 and 4 may be absent, which leaves the policy,
  // tags or history empty in the reply.
  VEK_TRY(Id16Bytes id, objects::id16_field(m, 1, "repo id"));
  out.repo_id = RepoId::from(id);
  VEK_TRY(const cbor::Array* refs, objects::array_field(m, 0, "refs"));
  for (const Value& r : *refs) {
    VEK_TRY(RemoteRef ref, decode_ref(r));
    out.refs.push_back(std::move(ref));
  }
  VEK_TRY(out.policy, optional_policy_field(m, 2));
  if (auto it = m.find(3); it != m.end()) {
    VEK_TRY(out.tags, decode_tags(it->second));
  }
  if (auto it = m.find(4); it != m.end()) {
    // Absence is accepted but null is not: once key 4 is there, it must hold an array. The same
    // goes for the tags at key 3.
    VEK_TRY(const cbor::Array* history, objects::as_array(it->second, "history"));
    for (const Value& p : *history) {
      VEK_TRY(SignedPolicy sp, decode_signed_policy(p));
      out.history.push_back(std::move(sp));
    }
  }
  return out;
}

// The map is taken by non-const reference because decoding the bundle moves byte strings out of
// it. After that step the value at key 0 must not be read again.
ObjResult<PushRequest> push_from(cbor::Map& m) {
  PushRequest out;
  // Turns a missing bundle into an ordinary decode error, so that at(0) below can rely on the key
  // being there.
  VEK_CHECK(objects::field(m, 0, "bundle"));
  // The std::move picks the decode_bundle overload that takes object bodies out of the value.
  // Without it the const overload would first copy the whole bundle value.
  VEK_TRY(out.bundle, decode_bundle(std::move(m.at(0))));
  VEK_TRY(const cbor::Array* updates, objects::array_field(m, 1, "updates"));
  for (const Value& u : *updates) {
    VEK_TRY(RefUpdate update, decode_update(u));
    out.updates.push_back(std::move(update));
  }
  VEK_TRY(out.policy, optional_policy_field(m, 2));
  if (auto it = m.find(3); it != m.end()) {
    VEK_TRY(out.tags, decode_tags(it->second));
  }
  return out;
}

}  // namespace

ObjResult<std::vector<Hash>> decode_hash_array(const Value& v) {
  VEK_TRY(const cbor::Array* items, objects::as_array(v, "hashes"));
  return objects::decode_hash_list(*items);
}

// One malformed tag fails the whole list, so a caller gets no partial result. Both the refs reply
// and the push request read their tags through here.
ObjResult<std::vector<TagRef>> decode_tags(const Value& v) {
  VEK_TRY(const cbor::Array* items, objects::as_array(v, "tags"));
  std::vector<TagRef> out;
  for (const Value& t : *items) {
    VEK_TRY(TagRef tag, decode_tag(t));
    out.push_back(std::move(tag));
  }
  return out;
}

Bytes encode_capabilities(const RepoId& repo_id) {
  cbor::Map m;
  m.emplace(0, Value::array({Value::uint(kProtocolVersion)}));
  m.emplace(1, Value::bytes(repo_id.view()));
  // decode_capabilities reads keys 0 and 1 and does not look at this one.
  m.emplace(2, Value::array({Value::text("seal")}));
  return cbor::encode(Value::map(std::move(m)));
}

Result<RepoId> decode_capabilities(ByteView body) {
  VEK_TRY(Value v, body_map(body, "capabilities"));
  const cbor::Map& m = v.as_map();
  VEK_TRY(const cbor::Array* versions, lift(objects::array_field(m, 0, "versions")));
  bool speaks = false;
  // One match anywhere in the list is enough. Other numbers and items that are not unsigned
  // integers are passed over, so a remote may announce further versions; is_uint has to come
  // before as_uint. An empty list leaves speaks false.
  for (const Value& item : *versions) speaks = speaks || (item.is_uint() && item.as_uint() == kProtocolVersion);
  // Checked before the repo id, so a remote listing other versions gets this message even if its
  // id field is also unreadable.
  if (!speaks) return fail_msg("remote does not speak protocol version 1");
  VEK_TRY(Id16Bytes id, lift(objects::id16_field(m, 1, "repo id")));
  return RepoId::from(id);
}

Bytes encode_refs_response(const RepoId& repo_id, const std::vector<RemoteRef>& refs,
                           const std::optional<SignedPolicy>& policy, const std::vector<TagRef>& tags,
                           const std::vector<SignedPolicy>& history) {
  cbor::Array refs_v;
  refs_v.reserve(refs.size());
  for (const RemoteRef& r : refs) {
    cbor::Map m = named_state_map(r);
    m.emplace(4, r.last_serial ? Value::uint(*r.last_serial) : Value::null());
    refs_v.push_back(Value::map(std::move(m)));
  }
  cbor::Map m;
  m.emplace(0, Value::array(std::move(refs_v)));
  m.emplace(1, Value::bytes(repo_id.view()));
  m.emplace(2, optional_policy(policy));
  // Tags and history are written even when empty, as empty arrays, although refs_from would accept
  // the keys being absent.
  m.emplace(3, tags_value(tags));
  m.emplace(4, policies_value(history));
  return cbor::encode(Value::map(std::move(m)));
}

Result<RefsReply> decode_refs_response(ByteView body) {
  VEK_TRY(Value v, body_map(body, "refs"));
  return lift(refs_from(v.as_map()));
}

Bytes encode_negotiate_request(const std::vector<Hash>& have, const std::vector<Hash>& want) {
  cbor::Map m;
  m.emplace(0, hashes_value(have));
  m.emplace(1, hashes_value(want));
  return cbor::encode(Value::map(std::move(m)));
}

Result<NegotiateRequest> decode_negotiate_request(ByteView body) {
  VEK_TRY(Value v, body_map(body, "negotiate"));
  NegotiateRequest out;
  VEK_TRY(out.have, lift(hashes_field(v.as_map(), 0, "have")));
  VEK_TRY(out.want, lift(hashes_field(v.as_map(), 1, "want")));
  return out;
}

Bytes encode_fetch_request(const std::vector<Hash>& changes, std::optional<std::uint64_t> max_blob) {
  cbor::Map m;
  m.emplace(0, hashes_value(changes));
  // Null means no limit was given. A max_blob of 0 is still sent as the number 0, so the two stay
  // distinct on the wire.
  m.emplace(1, max_blob ? Value::uint(*max_blob) : Value::null());
  return cbor::encode(Value::map(std::move(m)));
}

Result<FetchRequest> decode_fetch_request(ByteView body) {
  VEK_TRY(Value v, body_map(body, "fetch"));
  const cbor::Map& m = v.as_map();
  FetchRequest out;
  // Both a missing key and null leave max_blob empty. The find comes first because a lookup that
  // requires the key would refuse a request without it.
  if (auto it = m.find(1); it != m.end() && !it->second.is_null()) {
    VEK_TRY(out.max_blob, lift(objects::as_u64(it->second, "max blob")));
  }
  VEK_TRY(out.changes, lift(hashes_field(m, 0, "changes")));
  return out;
}

Bytes encode_hashes(const std::vector<Hash>& hashes) {
  // Even a lone list is wrapped in a map under key 0, since decode_hashes opens the body with
  // body_map, which requires a map.
  cbor::Map m;
  m.emplace(0, hashes_value(hashes));
  return cbor::encode(Value::map(std::move(m)));
}

Result<std::vector<Hash>> decode_hashes(ByteView body) {
  VEK_TRY(Value v, body_map(body, "hashes"));
  return lift(hashes_field(v.as_map(), 0, "hashes"));
}

Bytes encode_shallow_request(const std::vector<Hash>& heads, std::uint32_t depth) {
  cbor::Map m;
  m.emplace(0, hashes_value(heads));
  m.emplace(1, Value::uint(depth));
  return cbor::encode(Value::map(std::move(m)));
}

Result<ShallowRequest> decode_shallow_request(ByteView body) {
  VEK_TRY(Value v, body_map(body, "shallow"));
  ShallowRequest out;
  VEK_TRY(out.heads, lift(hashes_field(v.as_map(), 0, "heads")));
  VEK_TRY(out.depth, lift(objects::u32_field(v.as_map(), 1, "depth")));
  return out;
}

namespace {

// Shared by encode_push_request and push_request_tail, so both ways of building a push write the
// updates identically.
Value updates_value(const std::vector<RefUpdate>& updates) {
  cbor::Array updates_v;
  updates_v.reserve(updates.size());
  for (const RefUpdate& u : updates) {
    cbor::Map m;
    m.emplace(0, text_value(u.name));
    m.emplace(1, hash_value(u.old_state));
    m.emplace(2, hash_value(u.new_state));
    m.emplace(3, Value::boolean(u.force));
    m.emplace(4, optional_attestation(u.attestation));
    updates_v.push_back(Value::map(std::move(m)));
  }
  return Value::array(std::move(updates_v));
}

}  // namespace

Bytes encode_push_request(const Bundle& bundle, const std::vector<RefUpdate>& updates,
                          const std::optional<SignedPolicy>& policy, const std::vector<TagRef>& tags) {
  cbor::Map m;
  // bundle_value copies the object bodies into a value tree, which is then encoded into yet
  // another buffer. For a large bundle, the head and tail functions below allow the bundle's
  // encoded bytes to be placed between them instead.
  m.emplace(0, bundle_value(bundle));
  m.emplace(1, updates_value(updates));
  m.emplace(2, optional_policy(policy));
  m.emplace(3, tags_value(tags));
  return cbor::encode(Value::map(std::move(m)));
}

// A canonical map writes its keys in order: {0: bundle, 1: updates, 2: policy, 3: tags}.
Bytes push_request_head() {
  Bytes out;
  // The count promises four pairs, of which only the first key is written here: the result is the
  // two bytes A4 00. The next bytes must be the encoded bundle, as encode_bundle produces it,
  // followed by push_request_tail.
  cbor::write_head(out, cbor::kMap, 4);
  cbor::write_uint(out, 0);
  return out;
}

Bytes push_request_tail(const std::vector<RefUpdate>& updates, const std::optional<SignedPolicy>& policy,
                        const std::vector<TagRef>& tags) {
  Bytes out;
  // Continues right after the bundle, the value of key 0. Keys 1, 2 and 3 are written
  // unconditionally, with null for no policy and an empty array for no tags, because the head has
  // already announced four pairs and leaving one out would make the map end early.
  cbor::write_uint(out, 1);
  cbor::encode_value(updates_value(updates), out);
  cbor::write_uint(out, 2);
  cbor::encode_value(optional_policy(policy), out);
  cbor::write_uint(out, 3);
  cbor::encode_value(tags_value(tags), out);
  return out;
}

Result<PushRequest> decode_push_request(ByteView body) {
  // v is deliberately not const: push_from empties the bundle's byte strings out of it.
  VEK_TRY(Value v, body_map(body, "push"));
  return lift(push_from(v.as_map()));
}

Bytes encode_push_response(const std::vector<PushResult>& results) {
  cbor::Array out;
  out.reserve(results.size());
  for (const PushResult& r : results) {
    cbor::Map m;
    m.emplace(0, text_value(r.name));
    m.emplace(1, Value::boolean(r.ok));
    // The reason is written for successful results too, since decode_result requires key 2
    // whatever the value of ok.
    m.emplace(2, text_value(r.reason));
    out.push_back(Value::map(std::move(m)));
  }
  cbor::Map m;
  m.emplace(0, Value::array(std::move(out)));
  return cbor::encode(Value::map(std::move(m)));
}

Result<std::vector<PushResult>> decode_push_response(ByteView body) {
  VEK_TRY(Value v, body_map(body, "push response"));
  // The pointer refers to the array inside v, so v has to stay alive and unchanged until the loop
  // is done.
  VEK_TRY(const cbor::Array* results, lift(objects::array_field(v.as_map(), 0, "results")));
  std::vector<PushResult> out;
  for (const Value& r : *results) {
    VEK_TRY(PushResult result, lift(decode_result(r)));
    out.push_back(std::move(result));
  }
  return out;
}

}  // namespace vek::protocol
