/*
 * Encodes, decodes and queries the trust policy, and checks the signatures that back it. from_cbor
 * sorts the key lists and refuses thresholds outside their range; the queries then binary-search
 * those lists. Rule lookups go in list order through glob_match, and identities lead from a key id
 * to what verifies its signatures and to the key before it. The signed digest is id(), computed
 * from a fresh encoding, so edits must be finished before signatures are made or checked.
 */
#include "core/attest/policy.hpp"

#include <algorithm>

#include "core/attest/glob.hpp"
#include "core/cbor/cbor.hpp"
#include "core/objects/fields.hpp"
#include "core/objects/schema.hpp"
#include "core/objects/lists.hpp"

namespace vek {

namespace {

using cbor::Value;
using objects::ObjResult;
using objects::schema_error;

// `sorted` must be ascending: in an unsorted list, binary search can miss a key that is there, and
// a revoked key could pass as unrevoked.
bool contains(const std::vector<KeyId>& sorted, const KeyId& k) {
  return std::binary_search(sorted.begin(), sorted.end(), k);
}

Value keys_value(const std::vector<KeyId>& keys) {
  cbor::Array a(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) a[i] = Value::bytes(keys[i].view());
  return Value::array(std::move(a));
}

// A key list: each element a 32-byte byte string named by the list; sorted and de-duplicated.
ObjResult<std::vector<KeyId>> key_list(const cbor::Map& m, std::uint64_t key, std::string_view name) {
  VEK_TRY(auto items, objects::array_field(m, key, name));
  VEK_TRY(auto keys, objects::decode_hashes(*items, name));
  hash::sort_unique_in_place(keys);
  return keys;
}

Value rule_value(const PolicyRule& r) {
  cbor::Map m;
  m[0] = Value::text(r.pattern);
  m[1] = keys_value(r.keys);
  m[2] = Value::uint(r.threshold);
  // The enumerator's number goes into the record, so renumbering Require would change what
  // existing policies mean.
  m[3] = Value::uint(static_cast<std::uint8_t>(r.require));
  m[4] = Value::boolean(r.allow_conflicts);
  return Value::map(std::move(m));
}

ObjResult<PolicyRule> decode_rule(const Value& v) {
  VEK_TRY(auto m, objects::as_map(v, "rule"));
  PolicyRule r;
  VEK_TRY(auto pattern, objects::text_field(*m, 0, "pattern"));
  r.pattern = *pattern;
  VEK_TRY(r.keys, key_list(*m, 1, "rule keys"));
  // Above 2^32 - 1 is refused rather than cut: a threshold no key set can meet stays unmeetable.
  VEK_TRY(r.threshold, objects::u32_field(*m, 2, "threshold"));
  VEK_TRY(auto require, objects::u64_field(*m, 3, "require"));
  // Checked on the full 64-bit value before the cast to a one-byte enum: 256 would otherwise wrap
  // to 0 and read as Signed.
  if (require > 2) return schema_error("unknown require " + std::to_string(require));
  r.require = static_cast<Require>(require);
  VEK_TRY(auto allow, objects::field(*m, 4, "allow_conflicts"));
  VEK_TRY(r.allow_conflicts, objects::as_bool(*allow, "allow_conflicts"));
  return r;
}

// The identity of `key` among `ids`, or none.
const Identity* find_identity(const std::vector<Identity>& ids, const KeyId& key) {
  // The result points into `ids`, so it can go stale when that vector grows, as in replace_key.
  for (const auto& id : ids)
    if (id.key_id() == key) return &id;
  return nullptr;
}

}  // namespace

std::string_view require_name(Require r) {
  switch (r) {
    case Require::Signed: return "signed";
    case Require::Sealed: return "sealed";
    case Require::Any: return "any";
  }
  return "any";
}

Bytes Policy::to_cbor() const {
  cbor::Map roots_map;
  roots_map[0] = keys_value(roots);
  roots_map[1] = Value::uint(root_threshold);
  cbor::Array rule_values(rules.size());
  for (std::size_t i = 0; i < rules.size(); ++i) rule_values[i] = rule_value(rules[i]);
  cbor::Array id_values(identities.size());
  for (std::size_t i = 0; i < identities.size(); ++i) id_values[i] = Value::bytes(identities[i].to_cbor());

  cbor::Map m;
  m[0] = Value::uint(1);
  m[1] = Value::bytes(repo.view());
  m[2] = Value::uint(serial);
  m[3] = Value::map(std::move(roots_map));
  m[4] = Value::array(std::move(rule_values));
  m[5] = Value::array(std::move(id_values));
  m[6] = keys_value(revoked);
  m[7] = Value::uint(expires);
  return cbor::encode(Value::map(std::move(m)));
}

std::expected<Policy, ObjectError> Policy::from_cbor(ByteView bytes) {
  auto decoded = objects::decode_map(bytes, "policy");
  if (!decoded) return std::unexpected(decoded.error());
  const cbor::Map& m = decoded->as_map();
  VEK_CHECK(objects::check_version(m));

  Policy p;
  VEK_TRY(auto roots_map, objects::map_field(m, 3, "roots"));
  VEK_TRY(auto rule_items, objects::array_field(m, 4, "rules"));
  for (const Value& item : *rule_items) {
    VEK_TRY(auto rule, decode_rule(item));
    p.rules.push_back(std::move(rule));
  }
  VEK_TRY(auto id_items, objects::array_field(m, 5, "identities"));
  for (const Value& item : *id_items) {
    if (!item.is_bytes()) return schema_error("identity: expected bytes");
    VEK_TRY(auto id, Identity::from_cbor(item.as_bytes()));
    p.identities.push_back(std::move(id));
  }
  VEK_TRY(auto repo, objects::id16_field(m, 1, "repo"));
  p.repo = RepoId::from(repo);
  VEK_TRY(p.serial, objects::u64_field(m, 2, "serial"));
  VEK_TRY(p.roots, key_list(*roots_map, 0, "root keys"));
  VEK_TRY(p.root_threshold, objects::u32_field(*roots_map, 1, "root threshold"));
  VEK_TRY(p.revoked, key_list(m, 6, "revoked"));
  VEK_TRY(p.expires, objects::u64_field(m, 7, "expires"));

  // The keys are counted after key_list has dropped repeats, so one key listed twice with a
  // threshold of 2 is refused. A threshold of 0 must not get through either, since
  // count_root_signatures would then succeed with no signature at all.
  if (p.root_threshold == 0 || p.root_threshold > p.roots.size())
    return schema_error("root threshold must be between 1 and the number of root keys");
  for (const auto& r : p.rules)
    if (r.threshold == 0 || r.threshold > r.keys.size())
      return schema_error("rule " + r.pattern + ": threshold must be between 1 and the number of keys");
  return p;
}

Hash Policy::id() const { return hash::object_id(ObjectKind::Policy, to_cbor()); }

Policy Policy::initial(const RepoId& repo, const Identity& creator, std::uint64_t expires) {
  const KeyId key = creator.key_id();
  Policy p;
  p.repo = repo;
  p.serial = 1;
  p.roots = {key};
  p.root_threshold = 1;
  // The values are matched to PolicyRule's members by position, so reordering those members would
  // change this rule.
  p.rules = {PolicyRule{"*", {key}, 1, Require::Any, true}};
  p.identities = {creator};
  p.expires = expires;
  return p;
}

bool Policy::authorizes(const KeyId& key, std::string_view ref_name) const {
  if (contains(revoked, key)) return false;
  // The first matching rule settles the answer, even when it does not list the key. With "main"
  // for A and then "*" for B, B may update "dev" but not "main"; with the rules swapped, A could
  // update nothing.
  for (const auto& r : rules)
    if (rewrite::glob_match(r.pattern, ref_name)) return contains(r.keys, key);
  return false;
}

bool Policy::revokes(const KeyId& key) const { return contains(revoked, key); }

std::optional<std::size_t> Policy::shadowing_rule(std::string_view pattern) const {
  std::size_t own = rules.size();
  for (std::size_t i = 0; i < rules.size() && own == rules.size(); ++i)
    if (rules[i].pattern == pattern) own = i;
  if (own == rules.size()) return std::nullopt;
  // An earlier pattern that matches this one read as a plain name, its stars as literal bytes,
  // matches every name this one does: each of its stars is swallowed by one of the earlier
  // pattern's, which swallows whatever it stands for as well.
  for (std::size_t i = 0; i < own; ++i)
    if (rewrite::glob_match(rules[i].pattern, pattern)) return i;
  return std::nullopt;
}

bool Policy::names_key(const KeyId& key) const {
  if (contains(roots, key)) return true;
  for (const auto& r : rules)
    if (contains(r.keys, key)) return true;
  return find_identity(identities, key) != nullptr;
}

const Identity* Policy::identity_by_key(const KeyId& key) const { return find_identity(identities, key); }

bool Policy::key_precedes(const KeyId& start, const KeyId& tested) const {
  // Revocation is tested for `tested` alone, so the walk still passes through revoked keys on its
  // way. If C follows B and B follows A, with B revoked, A precedes C but B does not.
  if (contains(revoked, tested)) return false;
  KeyId current = start;
  // The bound also ends the walk when `previous` links form a loop.
  for (int i = 0; i < kMaxChain; ++i) {
    if (current == tested) return true;
    const Identity* id = find_identity(identities, current);
    if (id == nullptr || !id->previous) return false;
    current = *id->previous;
  }
  return false;
}

void Policy::replace_key(const KeyId& old_key, const Identity& successor) {
  const KeyId new_key = successor.key_id();
  const auto swap_in = [&](std::vector<KeyId>& keys) {
    // The new key lands in the old one's position, which can break the order or leave a repeat
    // when both were listed; the sort after it restores what `contains` needs.
    std::replace(keys.begin(), keys.end(), old_key, new_key);
    hash::sort_unique_in_place(keys);
  };
  for (auto& r : rules) swap_in(r.keys);
  swap_in(roots);
  // The old identity stays listed, so key_precedes can go on from it to still earlier keys. A
  // successor already present is not added twice.
  if (find_identity(identities, new_key) == nullptr) identities.push_back(successor);
}

std::expected<KeyId, std::string> Policy::check_self_signed(const std::vector<Signature>& sigs) const {
  const Hash digest = id();
  for (const auto& sig : sigs) {
    // A signature that cannot count is skipped, not treated as an error. One that verifies is
    // enough here; root_threshold is applied in count_root_signatures.
    if (!contains(roots, sig.key) || contains(revoked, sig.key)) continue;
    const Identity* signer = find_identity(identities, sig.key);
    if (signer != nullptr && signer->verify(sig, SigningDomain::Policy, digest)) return sig.key;
  }
  return std::unexpected(std::string("policy carries no valid signature by one of its own root keys"));
}

std::expected<std::vector<KeyId>, std::string> Policy::count_root_signatures(const std::vector<Signature>& sigs,
                                                                             const Policy& governing) const {
  const Hash digest = id();
  std::vector<KeyId> counted;
  for (const auto& sig : sigs) {
    if (!contains(governing.roots, sig.key) || contains(governing.revoked, sig.key)) continue;
    // Each root counts once, but a key is recorded only after its signature verifies, so a bad
    // signature does not spoil a later good one by the same key. Bad A, good A, good A, good B
    // counts 2.
    if (std::find(counted.begin(), counted.end(), sig.key) != counted.end()) continue;
    const Identity* signer = find_identity(governing.identities, sig.key);
    // The governing policy alone decides who is a root; this policy's own identities serve only to
    // look up a key already accepted above.
    if (signer == nullptr) signer = find_identity(identities, sig.key);
    if (signer == nullptr || !signer->verify(sig, SigningDomain::Policy, digest)) continue;
    counted.push_back(sig.key);
  }
  if (counted.size() < governing.root_threshold)
    return std::unexpected("policy needs " + std::to_string(governing.root_threshold) + " root signature(s), has " +
                           std::to_string(counted.size()));
  return counted;
}

}  // namespace vek
