/*
 * Exercises how a repository creates its own tags and accepts tags that come from elsewhere. Each
 * test starts with two stored changes, y_ building on x_. Incoming tags are made by received(),
 * signed where needed by attest() with keys from make_signer(), and handed to accept_tags(), which
 * adds them to the view the caller passes in. That view is a copy, so a test that reads accepted
 * tags back through tag_refs() or tags() has to call record_op() first. Attestations, in contrast,
 * are stored in the repository as soon as a tag is accepted.
 */
#include <gtest/gtest.h>

#include "core/attest/policy.hpp"
#include "core/identity/identity.hpp"
#include "core/identity/secret.hpp"
#include "core/repo/tags.hpp"
#include "core/util/quote.hpp"
#include "tests/unit/repo_states_fixture.hpp"

namespace vek::testing {
namespace {

class RepoTags : public StatesRepoFixture {
 protected:
  void SetUp() override {
    r_.emplace(init_repo());
    x_ = put_change(*r_, {}, "x");
    y_ = put_change(*r_, {x_}, "y");
  }
  Repo& r() { return *r_; }

  // A signer whose identity is stored (or not), and a tag attestation it signed.
  struct Signer {
    // Generated anew for each signer, so key ids differ between runs and expected messages have to
    // be built from `key`.
    Secret secret = Secret::generate();
    Identity identity;
    KeyId key{};
  };
  // With `stored` false the repository has no identity for the key, which makes its signatures
  // those of an unknown signer.
  Signer make_signer(bool stored) {
    Signer s;
    s.identity = Identity::from_seeds(s.secret, "Ada", "ada@example.org", 1);
    s.key = s.identity.key_id();
    if (stored) {
      EXPECT_TRUE(r().store.put_identity(s.identity).has_value());
    }
    return s;
  }
  // Stores a real state object for the heads but checks neither the name nor whether the changes
  // exist, so tests can build tags that have to be refused. Heads are sorted but not reduced.
  TagRef received(const std::string& name, std::vector<Hash> heads) {
    TagRef t;
    t.name = name;
    std::sort(heads.begin(), heads.end());
    t.state = put_state(r(), heads);
    t.heads = heads;
    return t;
  }
  // Signatures follow the order of `signers`, which matters because accepting verifies the first
  // one. What is signed is the attestation's id, so changing a field afterwards leaves the
  // signature covering something else.
  SignedAttestation attest(const TagRef& t, const std::vector<const Signer*>& signers) {
    Attestation att;
    att.body = TagBody{t.name, t.state, "released"};
    att.repo = *r().id();
    att.hlc = Hlc{1, 0};
    SignedAttestation s{att, {}};
    for (const Signer* g : signers) s.signatures.push_back(identity::sign(g->secret, SigningDomain::Attest, g->key, att.id()));
    return s;
  }

  // Empty until SetUp() fills it, so r() must not be used before then.
  std::optional<Repo> r_;
  Hash x_{}, y_{};
};

TEST_F(RepoTags, CreateStoresReducedHeadsAndAnUnsignedAttestation) {
  // The duplicate y_ is dropped, and so is x_ because y_ depends on it: three given changes become
  // the single head y_.
  auto t = r().create_tag("v1", {x_, y_, y_}, "first release");
  ASSERT_TRUE(t.has_value()) << t.error().to_string();
  EXPECT_EQ(t->heads, std::vector<Hash>{y_});
  EXPECT_EQ(t->message, "first release");
  EXPECT_FALSE(t->signer.has_value());
  EXPECT_EQ(StatesRepoFixture::head(r()).second.command, "vek tag create v1");
  EXPECT_EQ(StatesRepoFixture::head(r()).second.view.tags.at("v1"), t->state);

  auto att = r().tag_attestation("v1");
  ASSERT_TRUE(att.has_value() && att->has_value());
  // The pointer file holds just the hex id of the attestation, which is stored separately.
  EXPECT_EQ(read(r().tag_attestation_pointer_path("v1")), (*att)->id.to_hex());
  const auto* body = (*att)->attestation.as<TagBody>();
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(body->name, "v1");
  EXPECT_EQ(body->state, t->state);
  EXPECT_TRUE((*att)->signatures.empty());

  auto list = r().tags();
  ASSERT_TRUE(list.has_value()) << list.error().to_string();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].message, "first release");
  // An unsigned attestation does not travel.
  auto refs = r().tag_refs();
  ASSERT_TRUE(refs.has_value());
  ASSERT_EQ(refs->size(), 1u);
  EXPECT_EQ((*refs)[0].heads, std::vector<Hash>{y_});
  EXPECT_FALSE((*refs)[0].attestation.has_value());
}

TEST_F(RepoTags, CreateRefusals) {
  ASSERT_TRUE(r().create_tag("v1", {x_}, ""));
  struct Case {
    std::string name;
    std::vector<Hash> changes;
    std::string message;
  };
  // "a/b" is refused for a tag created here, although a received tag may contain a slash. The name
  // with a zero byte is given an explicit length of 3, since the literal would otherwise end after
  // "a".
  const Case cases[] = {
      {"a/b", {x_}, "tag name: invalid placement name \"a/b\""},
      {"..", {x_}, "tag name: invalid placement name \"..\""},
      {std::string("a\0b", 3), {x_}, "tag name: invalid placement name \"a\\0b\""},
      {"v1", {x_}, "tag \"v1\" already exists; tags are immutable"},
      {"empty", {}, "a tag needs at least one change"},
  };
  for (const Case& c : cases) {
    auto t = r().create_tag(c.name, c.changes, "");
    ASSERT_FALSE(t.has_value()) << c.message;
    EXPECT_EQ(t.error().to_string(), c.message);
  }
  // A slash is escaped as %2F in pointer file names, so this is the file a refused "a/b" would
  // have left behind.
  EXPECT_FALSE(std::filesystem::exists(r().repo_dir / "attest" / "tags" / "a%2Fb"));
  // Overwrites the pointer of the valid tag with text that is not a hash; reading it has to fail
  // and not report a tag without attestation.
  write(r().tag_attestation_pointer_path("v1"), "nonsense");
  auto corrupt = r().tag_attestation("v1");
  ASSERT_FALSE(corrupt.has_value());
  EXPECT_EQ(corrupt.error().to_string(), "corrupt tag attestation pointer");
}

TEST_F(RepoTags, AcceptWithoutAttestation) {
  View v = StatesRepoFixture::head(r()).second.view;
  TagRef t = received("rel/1", {y_});
  // A null policy means no signature is asked for, so the unsigned tag is accepted.
  ASSERT_TRUE(r().accept_tags(v, t, nullptr).has_value());
  EXPECT_EQ(v.tags.at("rel/1"), t.state);
  // The same again changes nothing; another state is refused.
  ASSERT_TRUE(r().accept_tags(v, t, nullptr).has_value());
  TagRef other = received("rel/1", {x_});
  auto refused = r().accept_tags(v, other, nullptr);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), "tag \"rel/1\" already exists with a different state; tags are immutable");
  // Under a policy an unsigned tag is refused.
  Policy policy;
  // A fresh copy of the recorded view, which does not hold rel/1. `v` already does and could not
  // show that the refusal added nothing.
  View w = StatesRepoFixture::head(r()).second.view;
  auto needs = r().accept_tags(w, t, &policy);
  ASSERT_FALSE(needs.has_value());
  EXPECT_EQ(needs.error().to_string(), "tag \"rel/1\": needs a signed attestation under this repository's policy");
  EXPECT_FALSE(w.tags.contains("rel/1"));
}

TEST_F(RepoTags, AcceptRefusesUnsafeNamesAndMissingObjects) {
  View v = StatesRepoFixture::head(r()).second.view;
  for (std::string bad : {std::string(), std::string("."), std::string(".."), std::string("a\0b", 3)}) {
    TagRef t = received(bad, {x_});
    Signer s = make_signer(true);
    // Signed by a stored identity, so the name is the one thing left to refuse.
    t.attestation = attest(t, {&s});
    auto got = r().accept_tags(v, t, nullptr);
    ASSERT_FALSE(got.has_value()) << debug_quote(bad);
    EXPECT_TRUE(got.error().to_string().starts_with("tag name: ")) << got.error().to_string();
    // Names become file names below this directory, so they have to be checked before an
    // attestation is written.
    EXPECT_FALSE(std::filesystem::exists(r().repo_dir / "attest")) << debug_quote(bad);
  }
  TagRef no_state = received("s", {x_});
  no_state.state = Hash::from_hex(std::string(64, '1')).value();
  EXPECT_EQ(r().accept_tags(v, no_state, nullptr).error().to_string(), "tag state object is missing");
  Hash ghost = Hash::from_hex(std::string(64, '2')).value();
  // Here the state object does exist, but the change it names was never stored. The case before is
  // the reverse: a known change and an absent state.
  TagRef missing = received("m", {ghost});
  EXPECT_EQ(r().accept_tags(v, missing, nullptr).error().to_string(),
            "tag \"m\" names change " + ghost.to_hex_prefix(12) + ", which is missing");
  // A head on the shallow boundary is accepted although it is not stored.
  write(r().repo_dir / "shallow", ghost.to_hex() + "\n");
  EXPECT_TRUE(r().accept_tags(v, missing, nullptr).has_value());
  EXPECT_TRUE(v.tags.contains("m"));
  // Just "m" was added, so the refused tags before it left the view as it was.
  EXPECT_TRUE(v.tags.size() == 1u);
}

TEST_F(RepoTags, AcceptChecksTheAttestation) {
  Signer known = make_signer(true), stranger = make_signer(false);
  TagRef base = received("v2", {y_});
  struct Case {
    std::string what;
    std::function<void(TagRef&)> spoil;
    std::string error;  // empty: accepted
  };
  // The cases that alter the body or the repository do so after signing, which also breaks the
  // signature. They expect the specific message, so those comparisons have to come before the
  // signature is verified.
  const std::vector<Case> cases = {
      {"good, two signatures", [&](TagRef& t) { t.attestation = attest(t, {&known, &stranger}); }, ""},
      {"unknown first signer", [&](TagRef& t) { t.attestation = attest(t, {&stranger, &known}); },
       "unknown key " + stranger.key.to_hex_prefix(12)},
      {"no signature", [&](TagRef& t) { t.attestation = attest(t, {}); }, "tag attestation carries no signature"},
      {"other tag",
       [&](TagRef& t) {
         t.attestation = attest(t, {&known});
         t.attestation->attestation.body = TagBody{"v3", t.state, ""};
       },
       "tag attestation does not describe this tag"},
      {"wrong kind",
       [&](TagRef& t) {
         t.attestation = attest(t, {&known});
         t.attestation->attestation.body = RevokeBody{known.key, "lost"};
       },
       "tag attestation has the wrong kind"},
      {"other repository",
       [&](TagRef& t) {
         t.attestation = attest(t, {&known});
         t.attestation->attestation.repo = RepoId::random();
       },
       "tag attestation is for a different repository"},
      {"signature over something else",
       [&](TagRef& t) {
         t.attestation = attest(t, {&known});
         std::get<TagBody>(t.attestation->attestation.body).message = "changed";
       },
       ""},  // the message is not compared, but the signature no longer covers the record
  };
  for (const Case& c : cases) {
    // A new copy of the view for each case keeps the tag accepted in the first one from affecting
    // the others.
    View v = StatesRepoFixture::head(r()).second.view;
    TagRef t = base;
    c.spoil(t);
    auto got = r().accept_tags(v, t, nullptr);
    // Picked out by name because its empty `error` would otherwise mean that the tag is accepted.
    if (c.what == "signature over something else") {
      ASSERT_FALSE(got.has_value()) << c.what;  // the verification's own message
      continue;
    }
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error().to_string();
      auto stored = r().tag_attestation("v2");
      ASSERT_TRUE(stored.has_value() && stored->has_value());
      EXPECT_EQ((*stored)->signatures.size(), 2u);  // all stored, only the first verified
      EXPECT_EQ(v.tags.at("v2"), t.state);
    } else {
      ASSERT_FALSE(got.has_value()) << c.what;
      EXPECT_EQ(got.error().to_string(), c.error) << c.what;
      EXPECT_FALSE(v.tags.contains("v2")) << c.what;
    }
  }
}

TEST_F(RepoTags, PolicyDecidesWhoMayTag) {
  Signer s = make_signer(true);
  TagRef t = received("v4", {y_});
  t.attestation = attest(t, {&s});
  Policy policy;
  View v = StatesRepoFixture::head(r()).second.view;
  // The signature is good and the signer is known, but no rule lists the key, so the policy
  // refuses it.
  auto refused = r().accept_tags(v, t, &policy);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(),
            "key " + s.key.to_hex_prefix(12) + " may not create tags/v4 under this repository's policy");
  policy.rules.push_back(PolicyRule{"tags/*", {s.key}});
  // A revoked key is refused whatever the rules list, and the refusal says why.
  policy.revoked = {s.key};
  auto revoked = r().accept_tags(v, t, &policy);
  ASSERT_FALSE(revoked.has_value());
  EXPECT_EQ(revoked.error().to_string(),
            "key " + s.key.to_hex_prefix(12) + " is revoked by this repository's policy and may not create tags/v4");
  policy.revoked.clear();
  EXPECT_TRUE(r().accept_tags(v, t, &policy).has_value());
  // A signed received tag travels on with its attestation.
  ASSERT_TRUE(r().record_op(StatesRepoFixture::head(r()).first, "vek fetch", v));
  // Reads the tags from the recorded view, which is why the operation had to be recorded first.
  auto refs = r().tag_refs();
  ASSERT_TRUE(refs.has_value());
  ASSERT_EQ(refs->size(), 1u);
  ASSERT_TRUE((*refs)[0].attestation.has_value());
  EXPECT_EQ((*refs)[0].attestation->signatures.size(), 1u);
  auto list = r().tags();
  ASSERT_TRUE(list.has_value());
  // The name comes from the identity stored under the signing key, and the message from the body
  // that attest() filled in.
  EXPECT_EQ((*list)[0].signer, std::optional<std::string>("Ada"));
  EXPECT_EQ((*list)[0].message, "released");
}

}  // namespace
}  // namespace vek::testing

namespace vek::testing {
namespace {

// A received name with "/" and "%" gets one escaped pointer file, which reading and the
// tag refs find again; the signed attestation travels on unchanged.
TEST_F(RepoTags, ReceivedNamesAreEscapedIntoOnePointerFile) {
  Signer s = make_signer(true);
  TagRef t = received("rel/1%2F", {y_});
  t.attestation = attest(t, {&s});
  View v = StatesRepoFixture::head(r()).second.view;
  ASSERT_TRUE(r().accept_tags(v, t, nullptr).has_value());
  const auto dir = r().repo_dir / "attest" / "tags";
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) files.push_back(e.path().filename().string());
  // "/" becomes %2F and "%" becomes %25, so the "%2F" already in the name turns into %252F.
  // Without escaping "%" as well, "a/b" and "a%2Fb" would share one file.
  EXPECT_EQ(files, std::vector<std::string>{"rel%2F1%252F"});
  EXPECT_EQ(r().tag_attestation_pointer_path("rel/1%2F"), dir / "rel%2F1%252F");

  ASSERT_TRUE(r().record_op(StatesRepoFixture::head(r()).first, "vek fetch", v));
  auto refs = r().tag_refs();
  ASSERT_TRUE(refs.has_value()) << refs.error().to_string();
  ASSERT_EQ(refs->size(), 1u);
  // The refs give back the name as received and not its escaped form.
  EXPECT_EQ((*refs)[0].name, "rel/1%2F");
  EXPECT_EQ((*refs)[0].state, t.state);
  ASSERT_TRUE((*refs)[0].attestation.has_value());
  // The id is what was signed, so an equal id shows that the attestation passed through unaltered.
  EXPECT_EQ((*refs)[0].attestation->attestation.id(), t.attestation->attestation.id());
}

}  // namespace
}  // namespace vek::testing
