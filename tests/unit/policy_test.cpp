/*
 * Checks a Policy from decoding through evaluation to signatures. The test people come from fixed
 * seeds, and the policies start from Policy::initial or two_roots and are then edited field by
 * field. The decode tests go through a cbor::Value tree, which lets them write encodings that
 * to_cbor would not produce. The signature tests depend on order: a policy's id is the hash of its
 * encoding, so a policy must be complete before it is signed.
 */
#include "core/attest/policy.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/cbor/cbor.hpp"
#include "core/identity/secret.hpp"

namespace vek {
namespace {

using cbor::Value;

// Gives an id with one repeated byte, used where a test needs a key that belongs to none of the
// people below.
Hash filled(std::uint8_t x) {
  Hash h;
  h.bytes.fill(x);
  return h;
}

Secret secret_from(std::uint8_t start) {
  std::array<std::uint8_t, 64> b;
  // Each n shifts the whole sequence, so people get different seeds: 1 starts 5, 8, 11 and 2
  // starts 10, 13, 16.
  for (int i = 0; i < 64; ++i) b[i] = static_cast<std::uint8_t>(start * 5 + 3 * i);
  return Secret(b);
}

RepoId repo() {
  RepoId r;
  r.bytes.fill(7);
  return r;
}

// The members are initialised in the order they are declared, and each needs the one before: the
// identity is made from the secret, the key from the identity. Keep that order. sign covers only
// the policy's id, so a signature stops matching once the policy is edited.
struct Person {
  Secret secret;
  Identity id;
  KeyId key;
  explicit Person(std::uint8_t n) : secret(secret_from(n)), id(Identity::from_seeds(secret, "p", "", n)), key(id.key_id()) {}
  Signature sign(const Policy& p) const { return identity::sign(secret, SigningDomain::Policy, key, p.id()); }
};

// Built on the first call and then shared by the tests, so the reference stays valid and the key
// is the same everywhere in the run.
const Person& alice() {
  static const Person p(1);
  return p;
}
const Person& bob() {
  static const Person p(2);
  return p;
}
const Person& carol() {
  static const Person p(3);
  return p;
}

// Both alice and bob must sign as roots here, but the one rule is still the initial "*" rule with
// alice alone. The roots go through sorted_unique because that is the form decoding gives back.
Policy two_roots() {
  Policy p = Policy::initial(repo(), alice().id, 1000);
  p.roots = hash::sorted_unique({alice().key, bob().key});
  p.root_threshold = 2;
  p.identities.push_back(bob().id);
  return p;
}

TEST(PolicyRecord, InitialRoundTrips) {
  // The last argument does not fit in 32 bits, so the round trip would also show a number being
  // narrowed.
  const Policy p = Policy::initial(repo(), alice().id, 31536000000);
  EXPECT_EQ(p.serial, 1u);
  EXPECT_EQ(p.roots, std::vector<KeyId>{alice().key});
  ASSERT_EQ(p.rules.size(), 1u);
  EXPECT_EQ(p.rules[0], (PolicyRule{"*", {alice().key}, 1, Require::Any, true}));
  const Bytes bytes = p.to_cbor();
  auto back = Policy::from_cbor(bytes);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, p);
  EXPECT_EQ(p.id(), hash::object_id(ObjectKind::Policy, bytes));
  EXPECT_EQ(require_name(Require::Signed), "signed");
  EXPECT_EQ(require_name(Require::Sealed), "sealed");
  EXPECT_EQ(require_name(Require::Any), "any");
}

TEST(PolicyRecord, KeyListsAreNormalisedOnDecode) {
  Policy p = two_roots();
  p.rules.push_back(PolicyRule{"main", {bob().key}, 1, Require::Signed, false});
  Value v = *cbor::decode(p.to_cbor());
  auto key = [](const KeyId& k) { return Value::bytes(k.view()); };
  // Which key sorts first depends on the key bytes, so the test works it out and can then write
  // the lists in the wrong order on purpose.
  const KeyId hi = std::max(alice().key, bob().key), lo = std::min(alice().key, bob().key);
  // The indexes are the field numbers of the encoding: 3 is roots with its keys at 0, 6 is
  // revoked, and 4 is rules, where each rule has its keys at 1. The list hi, lo, hi must come back
  // as lo, hi, which still leaves enough keys for the root threshold of 2.
  v.as_map()[3].as_map()[0] = Value::array({key(hi), key(lo), key(hi)});
  v.as_map()[6] = Value::array({key(hi), key(lo), key(lo)});
  v.as_map()[4].as_array()[1].as_map()[1] = Value::array({key(bob().key), key(bob().key)});
  const Bytes received = cbor::encode(v);
  auto back = Policy::from_cbor(received);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->roots, (std::vector<KeyId>{lo, hi}));
  EXPECT_EQ(back->revoked, (std::vector<KeyId>{lo, hi}));
  EXPECT_EQ(back->rules[1].keys, std::vector<KeyId>{bob().key});
  EXPECT_EQ(back->rules[0].pattern, "*");  // rules keep their order
  // The id is computed from the normalised policy, not from the bytes that arrived. Hashing the
  // received bytes therefore gives another id whenever a list was unsorted or had duplicates.
  EXPECT_NE(back->id(), hash::object_id(ObjectKind::Policy, received));
  EXPECT_EQ(back->id(), hash::object_id(ObjectKind::Policy, back->to_cbor()));
}

TEST(PolicyRecord, DecodeErrorsInOrder) {
  struct Case {
    const char* what;
    std::function<void(cbor::Map&)> edit;
    std::string error;
  };
  // Returns a reference into the tree, so that edits through it change the encoding under test and
  // not a copy.
  auto rule = [](cbor::Map& m) -> cbor::Map& { return m[4].as_array()[0].as_map(); };
  // Two different ids are needed because equal ones would collapse into one when the list is
  // normalised.
  auto two_keys = [](cbor::Map& r) {
    Hash a = filled(1), b = filled(2);
    r[1] = Value::array({Value::bytes(a.view()), Value::bytes(b.view())});
  };
  // Each edit breaks a valid encoding, and the text shows which check spoke first. With fields 3
  // and 1 both erased the message names roots, so roots is read before repo. 4294967296 is one
  // more than a u32 holds. An identity that is bytes but holds an empty map passes the outer check
  // and fails with the inner decoder's own message about its field 0.
  const std::vector<Case> cases = {
      {"version 2", [](cbor::Map& m) { m[0] = Value::uint(2); }, "schema: unsupported format version 2"},
      {"roots missing before repo", [](cbor::Map& m) { m.erase(3); m.erase(1); }, "schema: missing field 3 (roots)"},
      {"roots array", [](cbor::Map& m) { m[3] = Value::array(); }, "schema: roots: expected map"},
      {"rules missing", [](cbor::Map& m) { m.erase(4); }, "schema: missing field 4 (rules)"},
      {"rules map", [](cbor::Map& m) { m[4] = Value::map(); }, "schema: rules: expected array"},
      {"rule not a map", [](cbor::Map& m) { m[4] = Value::array({Value::uint(1)}); }, "schema: rule: expected map"},
      {"pattern missing", [&](cbor::Map& m) { rule(m).erase(0); }, "schema: missing field 0 (pattern)"},
      {"pattern bytes", [&](cbor::Map& m) { rule(m)[0] = Value::bytes(Bytes{}); }, "schema: pattern: expected text"},
      {"rule keys missing", [&](cbor::Map& m) { rule(m).erase(1); }, "schema: missing field 1 (rule keys)"},
      {"rule key short", [&](cbor::Map& m) { rule(m)[1] = Value::array({Value::bytes(Bytes(3))}); },
       "schema: rule keys: expected 32 bytes"},
      {"threshold text", [&](cbor::Map& m) { rule(m)[2] = Value::text("1"); },
       "schema: threshold: expected unsigned integer"},
      {"threshold 2^32", [&](cbor::Map& m) { rule(m)[2] = Value::uint(4294967296ULL); }, "schema: threshold: exceeds u32"},
      {"require 3", [&](cbor::Map& m) { rule(m)[3] = Value::uint(3); }, "schema: unknown require 3"},
      {"allow_conflicts 1", [&](cbor::Map& m) { rule(m)[4] = Value::uint(1); }, "schema: allow_conflicts: expected bool"},
      {"allow_conflicts null", [&](cbor::Map& m) { rule(m)[4] = Value::null(); }, "schema: allow_conflicts: expected bool"},
      {"identities missing", [](cbor::Map& m) { m.erase(5); }, "schema: missing field 5 (identities)"},
      {"identity uint", [](cbor::Map& m) { m[5] = Value::array({Value::uint(1)}); }, "schema: identity: expected bytes"},
      {"identity undecodable", [](cbor::Map& m) { m[5] = Value::array({Value::bytes(cbor::encode(Value::map()))}); },
       "schema: missing field 0 (version)"},
      {"repo 15", [](cbor::Map& m) { m[1] = Value::bytes(Bytes(15)); }, "schema: repo: expected 16 bytes"},
      {"repo missing", [](cbor::Map& m) { m.erase(1); }, "schema: missing field 1 (repo)"},
      {"serial missing", [](cbor::Map& m) { m.erase(2); }, "schema: missing field 2 (serial)"},
      {"root keys missing", [](cbor::Map& m) { m[3].as_map().erase(0); }, "schema: missing field 0 (root keys)"},
      {"root key text", [](cbor::Map& m) { m[3].as_map()[0] = Value::array({Value::text("")}); },
       "schema: root keys: expected bytes"},
      {"root threshold missing", [](cbor::Map& m) { m[3].as_map().erase(1); }, "schema: missing field 1 (root threshold)"},
      {"revoked missing", [](cbor::Map& m) { m.erase(6); }, "schema: missing field 6 (revoked)"},
      {"revoked short", [](cbor::Map& m) { m[6] = Value::array({Value::bytes(Bytes(31))}); },
       "schema: revoked: expected 32 bytes"},
      {"expires missing", [](cbor::Map& m) { m.erase(7); }, "schema: missing field 7 (expires)"},
      {"root threshold 0", [](cbor::Map& m) { m[3].as_map()[1] = Value::uint(0); },
       "schema: root threshold must be between 1 and the number of root keys"},
      {"root threshold 3 of 2", [](cbor::Map& m) { m[3].as_map()[1] = Value::uint(3); },
       "schema: root threshold must be between 1 and the number of root keys"},
      {"rule threshold 3 of 2", [&](cbor::Map& m) {
         // The pattern is changed from "*" to show that the message names the rule at fault.
         rule(m)[0] = Value::text("release/*");
         two_keys(rule(m));
         rule(m)[2] = Value::uint(3);
       }, "schema: rule release/*: threshold must be between 1 and the number of keys"},
      {"rule threshold 0", [&](cbor::Map& m) { rule(m)[2] = Value::uint(0); },
       "schema: rule *: threshold must be between 1 and the number of keys"},
  };
  for (const auto& c : cases) {
    // Every case decodes a fresh copy, so one edit cannot leak into the next.
    Value v = *cbor::decode(two_roots().to_cbor());
    c.edit(v.as_map());
    auto r = Policy::from_cbor(cbor::encode(v));
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().to_string(), c.error) << c.what;
  }
  EXPECT_EQ(Policy::from_cbor(cbor::encode(Value::array())).error().to_string(), "schema: policy: expected map");
  Bytes trailing = two_roots().to_cbor();
  // The value before the extra byte is valid. The error carries the cbor prefix, not schema,
  // because the byte reader refuses the input before any field is looked at.
  trailing.push_back(0);
  EXPECT_EQ(Policy::from_cbor(trailing).error().to_string(), "cbor: trailing bytes after value");
}

TEST(PolicyEvaluation, FirstMatchingRuleDecides) {
  Policy p = Policy::initial(repo(), alice().id, 0);
  const KeyId a = alice().key, b = bob().key, c = carol().key;
  // Both patterns match "main" but only the first match is consulted, so bob is refused although a
  // later rule lists him.
  p.rules = {PolicyRule{"*", {a}, 1, Require::Any, true}, PolicyRule{"main", {b}, 1, Require::Any, true}};
  EXPECT_TRUE(p.authorizes(a, "main"));
  EXPECT_FALSE(p.authorizes(b, "main"));  // "*" matched first

  // A threshold of 2 does not stop authorizes from accepting one of the two keys: it asks whether
  // a key may take part, not whether enough have signed.
  p.rules = {PolicyRule{"release/*", hash::sorted_unique({a, b}), 2, Require::Signed, false},
             PolicyRule{"main", {c}, 1, Require::Any, true}};
  struct Case {
    KeyId key;
    const char* name;
    bool allowed;
  };
  // "release/a/b" shows that the star also matches across a slash. "feature" matches neither rule
  // and is refused, so there is no default that allows.
  const Case cases[] = {
      {a, "release/1.0", true}, {b, "release/a/b", true}, {c, "release/1.0", false},
      {c, "main", true},        {a, "main", false},       {a, "feature", false},
  };
  for (const auto& x : cases) EXPECT_EQ(p.authorizes(x.key, x.name), x.allowed) << x.name;

  // The rule still lists alice; revocation overrides it.
  p.revoked = {a};
  EXPECT_FALSE(p.authorizes(a, "release/1.0"));
  // carol was allowed on main a moment ago. With no rules left nobody is authorised.
  p.rules.clear();
  EXPECT_FALSE(p.authorizes(c, "main"));
}

TEST(PolicyEvaluation, ShadowingRuleCoversEveryNameOfALaterPattern) {
  struct Case {
    std::vector<std::string> patterns;  // in rule order
    std::string pattern;
    std::optional<std::size_t> shadowed_by;
  };
  const Case cases[] = {
      {{"*", "main"}, "main", 0},
      {{"*", "release/*"}, "release/*", 0},
      {{"release/*", "release/1.*"}, "release/1.*", 0},
      {{"rel*", "release/*/x*"}, "release/*/x*", 0},
      {{"feat", "release/*", "*", "main"}, "main", 2},  // the first earlier rule that covers it
      {{"main", "*"}, "*", std::nullopt},               // "main" decides only main
      {{"release/1.*", "release/*"}, "release/*", std::nullopt},
      {{"*x", "*"}, "*", std::nullopt},
      {{"a*b", "a*"}, "a*", std::nullopt},
      {{"main", "dev"}, "dev", std::nullopt},
      {{"*"}, "*", std::nullopt},        // a rule does not shadow itself
      {{"*", "dev"}, "main", std::nullopt},  // no rule of that pattern
  };
  for (const Case& c : cases) {
    Policy p = Policy::initial(repo(), alice().id, 0);
    // The initial policy brings its own "*" rule, which would cover every pattern added after it
    // and shift the expected indexes.
    p.rules.clear();
    for (const std::string& pattern : c.patterns) p.rules.push_back(PolicyRule{pattern, {alice().key}, 1, Require::Any, true});
    EXPECT_EQ(p.shadowing_rule(c.pattern), c.shadowed_by) << c.pattern << " after " << c.patterns.front();
  }
}

TEST(PolicyEvaluation, NamesKey) {
  Policy p = Policy::initial(repo(), alice().id, 0);
  p.rules.push_back(PolicyRule{"x", {bob().key}, 1, Require::Any, false});
  p.identities.push_back(carol().id);
  p.revoked = {alice().key};
  EXPECT_TRUE(p.names_key(alice().key));  // revocation plays no part
  // bob appears only in a rule and carol only in the identities, so each of these two checks a
  // different place where a key can be named.
  EXPECT_TRUE(p.names_key(bob().key));
  EXPECT_TRUE(p.names_key(carol().key));
  EXPECT_FALSE(p.names_key(filled(9)));
  EXPECT_EQ(p.identity_by_key(carol().key)->key_id(), carol().key);
  // Being named in a rule is not enough here. The lookup goes through the identities alone and
  // gives a null pointer when none has the key.
  EXPECT_EQ(p.identity_by_key(bob().key), nullptr);
}

TEST(PolicyEvaluation, KeyPrecedesFollowsAtMost31Predecessors) {
  std::vector<Identity> chain = {alice().id};
  // Each identity is the successor of the one before, giving 40 links with alice at index 0 and
  // the newest at 39.
  for (int i = 1; i < 40; ++i) chain.push_back(Identity::successor(chain.back(), {}, std::nullopt, 100 + i));
  Policy p = Policy::initial(repo(), alice().id, 0);
  p.identities = chain;
  // From index 39, 31 steps back reach index 8, the oldest key still accepted; index 7 would take
  // a 32nd step. A key also precedes itself, with no step at all.
  const KeyId newest = chain[39].key_id();
  EXPECT_TRUE(p.key_precedes(newest, newest));
  EXPECT_TRUE(p.key_precedes(newest, chain[38].key_id()));
  EXPECT_TRUE(p.key_precedes(newest, chain[8].key_id()));   // 31st predecessor
  EXPECT_FALSE(p.key_precedes(newest, chain[7].key_id()));  // 32nd
  EXPECT_FALSE(p.key_precedes(newest, chain[0].key_id()));
  EXPECT_FALSE(p.key_precedes(chain[8].key_id(), newest));  // never forwards
  // The link is still in the chain, but a revoked predecessor no longer counts.
  p.revoked = {chain[38].key_id()};
  EXPECT_FALSE(p.key_precedes(newest, chain[38].key_id()));
  EXPECT_FALSE(p.key_precedes(filled(1), filled(2)));
}

TEST(PolicyEvaluation, ReplaceKeyFollowsRotation) {
  Policy p = two_roots();
  p.rules.push_back(PolicyRule{"main", hash::sorted_unique({alice().key, carol().key}), 2, Require::Any, false});
  const Identity next = Identity::successor(alice().id, {}, std::nullopt, 77);
  const KeyId nk = next.key_id();
  p.replace_key(alice().key, next);
  // The new key may sort elsewhere than the old one, so the lists are compared in sorted form and
  // not with the key swapped in place.
  EXPECT_EQ(p.roots, hash::sorted_unique({nk, bob().key}));
  EXPECT_EQ(p.rules[0].keys, std::vector<KeyId>{nk});
  EXPECT_EQ(p.rules[1].keys, hash::sorted_unique({nk, carol().key}));
  // Two identities become three: the old one is kept and the new one is appended.
  EXPECT_EQ(p.identities.size(), 3u);
  EXPECT_EQ(p.identities.back(), next);
  EXPECT_EQ(p.root_threshold, 2u);
  p.replace_key(alice().key, next);  // already present: not added twice
  EXPECT_EQ(p.identities.size(), 3u);
}

TEST(PolicySignatures, SelfSigned) {
  const Policy p = two_roots();
  const Person outsider(9);
  // A signature by a stranger is passed over and does not fail the whole list. One valid root
  // signature is enough here, although the root threshold is 2.
  auto r = p.check_self_signed({outsider.sign(p), bob().sign(p)});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, bob().key);

  const std::string none = "policy carries no valid signature by one of its own root keys";
  EXPECT_EQ(p.check_self_signed({}).error(), none);
  EXPECT_EQ(p.check_self_signed({outsider.sign(p)}).error(), none);
  // Only one bit of the ed part changes and the ml part stays valid. The next test damages ml
  // instead, so between them they show that both parts must verify.
  Signature bad = bob().sign(p);
  bad.ed[0] ^= 1;
  EXPECT_EQ(p.check_self_signed({bad}).error(), none);
  Policy revoked = p;
  revoked.revoked = {bob().key};
  // Revoking bob changed the policy's id, so he signs the changed copy. With his old signature the
  // check would fail for the wrong reason.
  EXPECT_EQ(revoked.check_self_signed({bob().sign(revoked)}).error(), none);
  Policy no_identity = p;
  // bob is still a root, but without his identity there is no public key to check his signature
  // against.
  no_identity.identities = {alice().id};
  EXPECT_EQ(no_identity.check_self_signed({bob().sign(no_identity)}).error(), none);
}

TEST(PolicySignatures, CountRootSignatures) {
  const Policy governing = two_roots();
  Policy next = governing;
  next.serial = 2;

  // The signatures cover the new policy, while the roots and the threshold come from the governing
  // one.
  const Signature a = alice().sign(next), b = bob().sign(next);
  auto both = next.count_root_signatures({a, b}, governing);
  ASSERT_TRUE(both) << both.error();
  // The keys come back in the order of the signatures; the last case passes bob first and gets him
  // first.
  EXPECT_EQ(*both, (std::vector<KeyId>{alice().key, bob().key}));

  // The same root signing twice counts once, so one person cannot fill a threshold of 2.
  EXPECT_EQ(next.count_root_signatures({a, a}, governing).error(), "policy needs 2 root signature(s), has 1");
  EXPECT_EQ(next.count_root_signatures({}, governing).error(), "policy needs 2 root signature(s), has 0");
  Signature bad = b;
  bad.ml[0] ^= 1;
  EXPECT_EQ(next.count_root_signatures({a, bad}, governing).error(), "policy needs 2 root signature(s), has 1");

  // Revoked by the governing policy: does not count, even though the new policy lifts it.
  Policy gov_revoked = governing;
  gov_revoked.revoked = {bob().key};
  EXPECT_EQ(next.count_root_signatures({a, b}, gov_revoked).error(), "policy needs 2 root signature(s), has 1");

  // Roots are the governing policy's: a root the new policy adds does not count.
  Policy gov_one = Policy::initial(repo(), alice().id, 0);
  Policy adds_bob = gov_one;
  adds_bob.serial = 2;
  adds_bob.roots = hash::sorted_unique({alice().key, bob().key});
  adds_bob.identities.push_back(bob().id);
  // bob's signature is valid but he is no root of gov_one, so it is skipped. alice alone meets
  // that policy's threshold of 1.
  auto only_alice = adds_bob.count_root_signatures({bob().sign(adds_bob), alice().sign(adds_bob)}, gov_one);
  ASSERT_TRUE(only_alice);
  EXPECT_EQ(*only_alice, std::vector<KeyId>{alice().key});

  // A governing root whose identity only the new policy carries is found there.
  Policy gov_no_bob_identity = governing;
  gov_no_bob_identity.identities = {alice().id};
  auto found = next.count_root_signatures({b, a}, gov_no_bob_identity);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, (std::vector<KeyId>{bob().key, alice().key}));
}

}  // namespace
}  // namespace vek
