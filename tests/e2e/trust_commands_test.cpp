// The identity, policy, seal, verify and receipt commands driven as users run them: each user
// has a VEK_HOME of their own (keys and per-user config), all working on one repository.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "core/attest/receipt.hpp"
#include "core/fs/fs.hpp"
#include "core/identity/secret.hpp"
#include "core/identity/signature.hpp"
#include "core/objects/state_object.hpp"
#include "core/repo/repo.hpp"
#include "core/util/hex.hpp"
#include "tests/e2e/repo_fixture.hpp"
#include "core/ops/trust/keys.hpp"

namespace vek::e2e {
namespace {

// Runs vek commands and compares their output, error text and exit codes with exact strings,
// calling the library where a command cannot set up or check what a test needs. Most steps build
// on the ones before: a user's identity is created and exported to a file, a policy names that
// file, commits are made and sealed, and verify or push judges the result. Policy serials and
// signature counts in the expected text follow from that sequence, so adding or moving a step
// changes later expectations. Keys are generated per run, so tests read them from output and
// splice them into what they expect.
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Binary mode keeps the bytes as they are, with no newline translation, which matters because CBOR
// identities and receipts are compared or decoded byte for byte. The stream is a temporary, so the
// file is flushed and closed before the function returns and a command can read it at once.
void write_bytes(const std::string& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes read_bytes(const std::string& path) {
  const std::string text = read_file(path);
  return Bytes(text.begin(), text.end());
}

// The base fixture's home belongs to the default user, usually ada, and commands run through vek
// act as that user. Further users get a directory from other_home and run through as. Because wc
// is shared, a commit or proposal made by one user is at once visible to the others, while keys
// stay apart.
class TrustCommands : public E2eRepoTest {
 protected:
  // `vek` as the user whose keys and configuration live in `user_home`.
  RunResult as(const std::string& user_home, const std::vector<std::string>& args, const std::string& cwd = "") {
    // Expected strings use plain ASCII marks such as *, x, v and !, so colour and locale are
    // pinned. LC_ALL and LC_CTYPE take precedence over LANG, so they are given no value here; a
    // value taken from the developer's shell would override LANG=C.
    RunOptions opt;
    opt.cwd = cwd.empty() ? wc : cwd;
    opt.env = {{"VEK_HOME", user_home}, {"NO_COLOR", "1"}, {"LANG", "C"}, {"LC_ALL", std::nullopt}, {"LC_CTYPE", std::nullopt}};
    return run_vek(args, opt);
  }
  // Builds a path without creating the directory. It lies beside the exported files, and "bob" and
  // "bob.identity" are different names, so a user's home and export do not collide.
  std::string other_home(const std::string& name) { return dir.path() + "/" + name; }

  // Gives a test direct library access to the same repository the commands use, as the default
  // user. Callers that go on to run commands keep the Repo in a scope of its own, so it is gone
  // before the next command starts.
  Repo open() {
    auto r = Repo::open(wc, fs::posix());
    EXPECT_TRUE(r) << r.error().to_string();
    return std::move(*r).with_user_dir(home);
  }
  // Creates the identity of the user of `user_home` and exports it; returns its key in hex.
  std::string make_user(const std::string& user_home, const std::string& name) {
    auto made = as(user_home, {"identity", "create", "--name", name, "--email", name + "@example.org"});
    EXPECT_EQ(made.code, 0) << made.err;
    auto at = made.out.find("key      ");
    EXPECT_NE(at, std::string::npos) << made.out;
    auto exported = as(user_home, {"identity", "export", dir.path() + "/" + name + ".identity"});
    EXPECT_EQ(exported.code, 0) << exported.err;
    // The label is "key" padded with six spaces, 9 characters, so the 64 hex digits of the 32-byte
    // key start at offset 9. A change to the column width of the command's output breaks this and
    // the similar substr calls below.
    return made.out.substr(at + 9, 64);
  }
  // The file's content is derived from the message, so different messages give different content.
  // The helper returns void because ASSERT_EQ requires it; a failed assertion leaves this helper
  // but not the test that called it.
  void commit(const std::string& file, const std::string& message) {
    put(file, message + "\n");
    auto c = vek({"commit", "-m", message});
    ASSERT_EQ(c.code, 0) << c.err;
  }
  // The head whose message starts with `start` (changes to different files all stay heads).
  Hash head_named(const std::string& start) {
    Repo r = open();
    auto heads = r.current_bookmark_state();
    EXPECT_TRUE(heads);
    for (const Hash& h : *heads)
      if (auto c = r.store.load_change(h); c && c->message.starts_with(start)) return h;
    // ADD_FAILURE records the failure and carries on, so the function still has to return
    // something. The test then continues with a default Hash, and later failures in it may just
    // follow from this one.
    ADD_FAILURE() << "no head " << start;
    return Hash{};
  }
};

// Takes one identity through its whole life, with each command acting on the state left by the
// previous one. The key changes twice, at renew and at rotate, so a key read before either of them
// is no longer the configured one.
TEST_F(TrustCommands, IdentityLifecycle) {
  // Without an identity: show and delegate list say so and succeed; export and revoke fail.
  for (const auto& args : std::vector<std::vector<std::string>>{{"identity", "show"}, {"identity", "delegate", "list"}}) {
    auto r = vek(args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "No identity configured; run `vek identity create`.\n");
  }
  auto no_export = vek({"identity", "export"});
  EXPECT_EQ(no_export.err, "error: no identity configured; run `vek identity create`\n");
  auto no_revoke = vek({"identity", "revoke"});
  EXPECT_EQ(no_revoke.err, "error: no identity configured\n");

  auto created = vek({"identity", "create", "--name", "Ada", "--email", "ada@example.org", "--expires", "0"});
  ASSERT_EQ(created.code, 0) << created.err;
  EXPECT_TRUE(created.out.starts_with("* Created identity Ada <ada@example.org>\n  key      ")) << created.out;
  EXPECT_TRUE(has(created.out, "  secret   " + home + "/keys\n")) << created.out;
  EXPECT_TRUE(has(created.out, "  scope    default author in " + home + "/config.toml\n")) << created.out;
  EXPECT_TRUE(has(created.out, "i changes will carry this author; run vek config --user core.sign change")) << created.out;
  const std::string key = created.out.substr(created.out.find("key      ") + 9, 64);

  auto show = vek({"identity", "show"});
  ASSERT_EQ(show.code, 0) << show.err;
  EXPECT_TRUE(show.out.starts_with("# identity Ada <ada@example.org>\n  key      " + key + "\n")) << show.out;
  EXPECT_FALSE(has(show.out, "expires")) << "--expires 0 never expires: " << show.out;
  EXPECT_TRUE(has(show.out, "  secret   * available\n")) << show.out;
  EXPECT_TRUE(has(show.out, "  signing  at push via seals (core.sign = seal)\n")) << show.out;

  // The default export name is the key's first 16 digits; an existing file of that name is replaced.
  const std::string default_name = key.substr(0, 16) + ".identity";
  put(default_name, "stale");
  auto exported = vek({"identity", "export"});
  ASSERT_EQ(exported.code, 0) << exported.err;
  EXPECT_EQ(exported.out, "* Wrote identity Ada <ada@example.org> (" + key.substr(0, 12) + ") to " + default_name + "\n");
  auto decoded = Identity::from_cbor(read_bytes(wc + "/" + default_name));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->key_id().to_hex(), key);

  // Renewing replaces the key instead of extending it: the output gives the created key as the old
  // one and adds a new one. The identity was made with --expires 0, so the expiry line can only
  // come from the 30 days given here. No policy exists in this repository, hence the hint that
  // none names the old key.
  auto renewed = vek({"identity", "renew", "--expires", "30"});
  ASSERT_EQ(renewed.code, 0) << renewed.err;
  EXPECT_TRUE(renewed.out.starts_with("* Renewed identity Ada <ada@example.org>\n  old key  " + key + "\n  new key  "))
      << renewed.out;
  EXPECT_TRUE(has(renewed.out, "\n  expires  ")) << renewed.out;
  EXPECT_TRUE(has(renewed.out, "i no policy names the old key; export the new identity for policy holders")) << renewed.out;

  auto rotated = vek({"identity", "rotate"});
  ASSERT_EQ(rotated.code, 0) << rotated.err;
  EXPECT_TRUE(rotated.out.starts_with("* Rotated identity Ada")) << rotated.out;
  // "new key  " is also 9 characters, so the same offset applies. This key has to be read afresh,
  // because show and revoke below report the rotated key and not the one from creation.
  const std::string rotated_key = rotated.out.substr(rotated.out.find("new key  ") + 9, 64);
  show = vek({"identity", "show"});
  EXPECT_TRUE(has(show.out, "  key      " + rotated_key + "\n")) << show.out;
  EXPECT_TRUE(has(show.out, "  previous ")) << show.out;

  // Without a key argument, revoke takes the configured key. That is why the output carries the
  // warning about the user's own key, and why show afterwards still prints the identity, now
  // marked REVOKED.
  auto revoked = vek({"identity", "revoke", "--reason", "lost"});
  ASSERT_EQ(revoked.code, 0) << revoked.err;
  EXPECT_EQ(revoked.out, "* Revoked key " + rotated_key.substr(0, 12) +
                             ": lost\n  i recorded locally; no policy named the key\n"
                             "  ! this was your configured key; run vek identity create or rotate\n");
  show = vek({"identity", "show"});
  EXPECT_TRUE(has(show.out, "  status   x REVOKED\n")) << show.out;
}

// Covers both ends of the expiry range: a moment already past, which is displayed as expired, and
// a number of days too large to represent, which is refused.
TEST_F(TrustCommands, ExpiryInThePastAndBeyondTheClock) {
  {
    // The library call takes the expiry as absolute milliseconds, while the command line takes a
    // number of days. 1000 is therefore one second after the epoch, which show prints as
    // 1970-01-01 00:00:01Z.
    Repo r = open();
    ASSERT_TRUE(trust::create_identity(r, "Old", "old@example.org", trust::AuthorPlace::User, 1000));
  }
  auto show = vek({"identity", "show"});
  EXPECT_TRUE(has(show.out, "  expires  1970-01-01 00:00:01Z EXPIRED\n")) << show.out;
  // Days × 86,400,000 beyond 64 bits is refused, not wrapped to an expiry in the past.
  auto huge = vek({"identity", "renew", "--expires", "213503982335"});
  // 213503982335 × 86,400,000 is 18,446,744,073,744,000,000, which passes 2^64 by 34,448,384.
  // Unchecked unsigned arithmetic would keep that remainder, about nine and a half hours in place
  // of millions of centuries.
  EXPECT_EQ(huge.code, 1);
  EXPECT_TRUE(has(huge.err, "beyond the clock's range")) << huge.err;
  auto huge_create = vek({"identity", "create", "--name", "X", "--expires", "213503982334"});
  // One day fewer gives a product that fits in 64 unsigned bits with 51,951,616 ms to spare, but
  // adding a present-day clock time of over 10^12 ms overflows. Checking the multiplication alone
  // would let this value through, so the sum needs its own check.
  EXPECT_EQ(huge_create.code, 1);
  show = vek({"identity", "show"});
  EXPECT_TRUE(has(show.out, "# identity Old <old@example.org>")) << "nothing was created: " << show.out;
}

TEST_F(TrustCommands, SignChallenge) {
  auto none = vek({"identity", "sign-challenge", "00112233445566778899aabbccddeeff"});
  EXPECT_EQ(none.err, "error: no secret key: run `vek identity create` first\n");
  const std::string key = make_user(home, "ada");
  struct Case {
    std::string challenge, error;
  };
  // The second and third entries are 32 characters long, an even count and enough for 16 bytes, so
  // nothing but the bad character can refuse them. The last one is valid hex and fails on length
  // alone: 30 digits make 15 bytes.
  const Case refused[] = {
      {"00112233445566778899aabbccddeef", "the challenge must be hex"},    // odd length
      {"00112233445566778899aabbccddeexx", "the challenge must be hex"},   // not a digit
      {"+0112233445566778899aabbccddeeff", "the challenge must be hex"},   // a sign
      {"00112233445566778899aabbccddee", "a challenge is at least 16 bytes"},  // 15 bytes
  };
  for (const Case& c : refused) {
    auto r = vek({"identity", "sign-challenge", c.challenge});
    EXPECT_EQ(r.code, 1) << c.challenge;
    EXPECT_EQ(r.err, "error: " + c.error + "\n") << c.challenge;
  }
  // Blanks around the digits are trimmed; the signature verifies over exactly those bytes.
  const std::string challenge = "00112233445566778899AABBCCDDEEFF";
  auto text = vek({"identity", "sign-challenge", "  " + challenge + "\n"});
  ASSERT_EQ(text.code, 0) << text.err;
  // The text output is a CBOR list of signatures in hex plus a final newline, which must be cut
  // off before decoding.
  auto sigs = Signature::list_from_cbor(*hex::decode(text.out.substr(0, text.out.size() - 1)));
  ASSERT_TRUE(sigs && sigs->size() == 1);
  auto id = Identity::from_cbor(read_bytes(dir.path() + "/ada.identity"));
  ASSERT_TRUE(id);
  // Checks with the identity from the exported file, so the public half handed to others is shown
  // to match the secret that signed. The domain and digest must be the ones the command used; a
  // signature over the same bytes in another domain is not what is expected here.
  EXPECT_TRUE(id->verify((*sigs)[0], SigningDomain::Challenge, identity::challenge_digest(*hex::decode(challenge))));
  auto json = vek({"identity", "sign-challenge", challenge, "--json"});
  // This signature comes from a second run and a challenge without blanks, yet must equal the
  // first one. So neither the blanks nor anything that differs between runs, such as the time, may
  // enter the signature.
  EXPECT_EQ(json.out, "{\"key\":\"" + key + "\",\"signature\":\"" + text.out.substr(0, text.out.size() - 1) + "\"}\n");
}

// Serials run through the whole test: init makes 1, adding bob 2, the threshold 3, the grant to cy
// 4 and the revocation of cy 5. Serials 1 to 3 are applied at once on ada's signature; from 4 on
// an edit waits as a proposal until bob signs too.
TEST_F(TrustCommands, PolicyWithTwoRootsNeedsBothSignatures) {
  auto none = vek({"policy", "show"});
  EXPECT_EQ(none.out, "No policy: this repository is unverified. Run `vek policy init` to create one.\n");
  EXPECT_EQ(vek({"policy", "show", "--json"}).out, "null\n");
  EXPECT_EQ(vek({"policy", "revoke", "ab"}).err, "error: this repository has no policy\n");

  const std::string ada = make_user(home, "ada");
  const std::string bob_home = other_home("bob"), cy_home = other_home("cy");
  const std::string bob = make_user(bob_home, "bob");
  const std::string cy = make_user(cy_home, "cy");
  auto init = vek({"policy", "init"});
  ASSERT_EQ(init.code, 0) << init.err;
  EXPECT_EQ(init.out, "* Created policy with root key " + ada.substr(0, 12) +
                          "\n* Applied policy serial 1 (push to publish it)\n");
  EXPECT_EQ(vek({"policy", "init"}).err, "error: this repository already has a policy\n");

  // An edit applied at once writes no file, --out or not.
  auto added = vek({"policy", "root", "add", dir.path() + "/bob.identity", "--out", "unused.proposal"});
  ASSERT_EQ(added.code, 0) << added.err;
  EXPECT_EQ(added.out, "* Added root bob <bob@example.org> (" + bob.substr(0, 12) +
                           ")\n* Applied policy serial 2 (push to publish it)\n");
  EXPECT_FALSE(exists("unused.proposal"));
  // Raising the threshold is itself judged by the threshold in force before it: ada's single
  // signature applies serial 3, and the need for two signatures starts with serial 4.
  ASSERT_EQ(vek({"policy", "root", "threshold", "2"}).code, 0);

  // Now a grant needs both roots: a proposal named after the new serial, replacing any file there.
  put("policy-4.proposal", "stale");
  auto grant = vek({"policy", "grant", dir.path() + "/cy.identity", "--pattern", "release/*"});
  ASSERT_EQ(grant.code, 0) << grant.err;
  // The rule * comes first and decides release/* too, which the grant says.
  EXPECT_EQ(grant.out, "* Granted cy <cy@example.org> (" + cy.substr(0, 12) +
                           ") on release/*\n  ! rule * comes first and decides every bookmark release/* matches, so "
                           "this grant changes nothing there; grant on that rule instead: vek policy grant " +
                           dir.path() + "/cy.identity\n! policy serial 4 needs 2 of 2 root signatures; has 1. Wrote "
                           "policy-4.proposal for another root to run vek policy sign policy-4.proposal\n");
  EXPECT_NE(read("policy-4.proposal"), "stale");
  EXPECT_TRUE(has(vek({"policy", "show"}).out, "serial 3")) << "not applied yet";
  // Someone who is not a root cannot sign it.
  EXPECT_EQ(as(cy_home, {"policy", "sign", "policy-4.proposal"}).err,
            "error: your key is not a root key of the current policy\n");

  // The proposal already carries ada's signature from the grant, so bob's makes 2 of 2. Signing
  // then applies the policy itself, with no separate command.
  auto sign = as(bob_home, {"policy", "sign", "policy-4.proposal"});
  ASSERT_EQ(sign.code, 0) << sign.err;
  EXPECT_EQ(sign.out, "* Signed policy serial 4\n* Applied policy serial 4 (push to publish it)\n");

  auto json = vek({"policy", "show", "--json"});
  ASSERT_EQ(json.code, 0) << json.err;
  const auto ident = [](const std::string& k, const std::string& n) {
    return "{\"key\":\"" + k + "\",\"name\":\"" + n + "\",\"email\":\"" + n + "@example.org\"}";
  };
  // Roots are listed in ascending key order, and keys are random, so ada or bob may come first.
  // minmax returns references to the two strings, which is fine because both outlive the bindings;
  // passing temporaries here would leave them dangling.
  const auto [first, second] = std::minmax(ada, bob);
  EXPECT_TRUE(json.out.starts_with("{\"hash\":\"")) << json.out;
  // The hash and the expiry value vary from run to run, so the line is matched in pieces around
  // them instead of as one string.
  EXPECT_TRUE(has(json.out, ",\"serial\":4,\"expires_ms\":")) << json.out;
  EXPECT_TRUE(has(json.out, ",\"expired\":false,\"root_threshold\":2,\"roots\":[" +
                                ident(first, first == ada ? "ada" : "bob") + "," +
                                ident(second, second == ada ? "ada" : "bob") + "],\"rules\":[")) << json.out;
  EXPECT_TRUE(has(json.out, "{\"pattern\":\"release/*\",\"keys\":[" + ident(cy, "cy") +
                                "],\"threshold\":1,\"require\":\"any\",\"allow_conflicts\":true}],\"revoked\":[]}\n"))
      << json.out;
  auto text = vek({"policy", "show"});
  EXPECT_TRUE(has(text.out, "# roots (threshold 2)\n")) << text.out;
  EXPECT_TRUE(has(text.out, "  > release/*    threshold 1, require any, conflicts allowed\n      " + cy.substr(0, 12) +
                                "  cy <cy@example.org>\n")) << text.out;

  // A proposal that still lacks signatures is rewritten in place by `policy sign`, unless --out.
  ASSERT_EQ(vek({"policy", "revoke", cy.substr(0, 10)}).code, 0);  // writes policy-5.proposal
  const std::string before = read("policy-5.proposal");
  // ada signs a proposal that already has her signature, and the count stays at 1. The threshold
  // counts distinct root keys, so one root cannot reach it by signing twice.
  auto resign = vek({"policy", "sign", "policy-5.proposal", "--out", "copy.proposal"});
  ASSERT_EQ(resign.code, 0) << resign.err;
  EXPECT_TRUE(has(resign.out, "has 1. Wrote copy.proposal")) << resign.out;
  EXPECT_EQ(read("policy-5.proposal"), before);
  // The copy written with --out is a complete proposal: bob's signature on it alone brings the
  // count to 2 and applies serial 5.
  ASSERT_EQ(as(bob_home, {"policy", "sign", "copy.proposal"}).code, 0);
  text = vek({"policy", "show"});
  EXPECT_TRUE(has(text.out, "# revoked\n  x " + cy.substr(0, 12) + "  cy <cy@example.org>\n")) << text.out;
}

// Needs three roots, because with two the second signature would apply the policy and nothing
// would be left to rewrite. ada signs when making the grant, bob brings the count to 2 of 3, which
// triggers the rewrite, and cy completes it. dee is just the key being granted.
TEST_F(TrustCommands, ProposalStillShortIsRewrittenInPlace) {
  const std::string ada = make_user(home, "ada");
  const std::string bob_home = other_home("bob"), cy_home = other_home("cy");
  make_user(bob_home, "bob");
  make_user(cy_home, "cy");
  make_user(other_home("dee"), "dee");
  ASSERT_EQ(vek({"policy", "init"}).code, 0);
  ASSERT_EQ(vek({"policy", "root", "add", dir.path() + "/bob.identity"}).code, 0);
  ASSERT_EQ(vek({"policy", "root", "add", dir.path() + "/cy.identity"}).code, 0);
  ASSERT_EQ(vek({"policy", "root", "threshold", "3"}).code, 0);
  ASSERT_EQ(vek({"policy", "grant", dir.path() + "/dee.identity", "--out", "p"}).code, 0);
  // The rewrite replaces the file whole (a crash keeps the old one): a second link to the old
  // file keeps the old content.
  std::filesystem::create_hard_link(wc + "/p", wc + "/p.link");
  const std::string one_signature = read("p");
  auto bob_signs = as(bob_home, {"policy", "sign", "p"});
  ASSERT_EQ(bob_signs.code, 0) << bob_signs.err;
  EXPECT_EQ(bob_signs.out, "* Signed policy serial 5\n! policy serial 5 needs 3 of 3 root signatures; has 2. Wrote p "
                           "for another root to run vek policy sign p\n");
  EXPECT_EQ(read("p.link"), one_signature);
  EXPECT_NE(read("p"), one_signature);
  auto cy_signs = as(cy_home, {"policy", "sign", "p"});
  ASSERT_EQ(cy_signs.code, 0) << cy_signs.err;
  EXPECT_TRUE(has(cy_signs.out, "* Applied policy serial 5")) << cy_signs.out;
}

// Exercises how a typed key prefix is resolved to a full key. The candidates at first are ada,
// from the root, and bob, from the grant.
TEST_F(TrustCommands, KeyPrefixes) {
  const std::string ada = make_user(home, "ada");
  const std::string bob = make_user(other_home("bob"), "bob");
  ASSERT_EQ(vek({"policy", "init"}).code, 0);
  ASSERT_EQ(vek({"policy", "grant", dir.path() + "/bob.identity"}).code, 0);
  std::string upper = bob.substr(0, 8);
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  // Key prefixes are case sensitive, so an uppercase one should match nothing. If bob's first 8
  // digits hold no letter, which happens in about 1 run in 43, uppercase changes nothing and the
  // prefix would find bob; the case is then left out.
  const bool upper_differs = upper != bob.substr(0, 8);
  const std::string unknown_full(64, 'e');
  struct Case {
    std::string typed, error;
  };
  // The ambiguity message opens with the prefix as typed. That is empty in the first case, so the
  // expected error begins with a space.
  std::vector<Case> cases = {
      {"", " is ambiguous"},  // every candidate: ada and bob
      {"zz", "no known key starts with zz"},
      // A full KeyId passes as it is, known or not: the refusal is the edit's own.
      {unknown_full, unknown_full.substr(0, 12) + " is not a root"},
  };
  if (upper_differs) cases.push_back({upper, "no known key starts with " + upper});
  for (const Case& c : cases) {
    auto r = vek({"policy", "root", "remove", c.typed});
    EXPECT_EQ(r.code, 1) << c.typed;
    EXPECT_EQ(r.err, "error: " + c.error + "\n") << c.typed;
  }
  // The refused removals used up no serial: init made 1, the grant 2, so this revocation is 3.
  auto removed = vek({"policy", "revoke", bob.substr(0, 6)});
  ASSERT_EQ(removed.code, 0) << removed.err;
  EXPECT_EQ(removed.out, "* Revoked " + bob.substr(0, 12) + "\n* Applied policy serial 3 (push to publish it)\n");
  // The revoked key stays a candidate, and so do the delegates of the configured identity.
  auto delegated = vek({"identity", "delegate", "add", dir.path() + "/bob.identity"});
  ASSERT_EQ(delegated.code, 0) << delegated.err;
  auto list = vek({"identity", "delegate", "list"});
  EXPECT_EQ(list.out, "  * " + bob.substr(0, 12) + "  bob <bob@example.org>\n");
  auto undelegated = vek({"identity", "delegate", "remove", bob.substr(0, 6)});
  ASSERT_EQ(undelegated.code, 0) << undelegated.err;
  EXPECT_TRUE(undelegated.out.starts_with("* Undelegated identity ada")) << undelegated.out;
  EXPECT_EQ(vek({"identity", "delegate", "list"}).out, "No delegates.\n");
}

// Follows two changes from unsigned to sealed, and then to sealed by a revoked key. Verify exits 0
// at all three stages: being unsigned or revoked is reported but is not a failure.
TEST_F(TrustCommands, SealAndVerify) {
  auto none = vek({"seal"});
  EXPECT_EQ(none.err, "error: no identity: run vek identity create\n");
  EXPECT_EQ(vek({"verify", "--json"}).out, "[]\n");
  make_user(home, "ada");
  commit("a.txt", "first");
  commit("b.txt", "second\r\nmore");
  auto plain = vek({"verify"});
  ASSERT_EQ(plain.code, 0) << plain.err;
  EXPECT_TRUE(has(plain.out, "  - unsigned\n")) << plain.out;

  const Hash second = head_named("second");
  auto one = vek({"seal", "#" + second.to_hex_prefix(12), "--json"});
  ASSERT_EQ(one.code, 0) << one.err;
  EXPECT_TRUE(one.out.starts_with("{\"sealed\":[\"" + second.to_hex() + "\"],\"seals\":[\"")) << one.out;
  // Without an argument seal takes whatever the user can still authenticate. The second change was
  // sealed by name above, so just the first is left, hence "1 change in 1 seal".
  auto rest = vek({"seal"});
  ASSERT_EQ(rest.code, 0) << rest.err;
  EXPECT_TRUE(rest.out.starts_with("* Sealed 1 change in 1 seal; they travel with your next push\n  ")) << rest.out;
  EXPECT_TRUE(rest.out.ends_with(" first\n")) << rest.out;
  auto again = vek({"seal"});
  EXPECT_EQ(again.out, "* Sealed nothing to seal: every change you can authenticate already is\n");
  // With nothing to do the object holds an empty "sealed" and has no "seals" member at all, so a
  // script reading it must allow for that.
  EXPECT_EQ(vek({"seal", "--json"}).out, "{\"sealed\":[]}\n");

  auto sealed = vek({"verify"});
  ASSERT_EQ(sealed.code, 0) << sealed.err;
  EXPECT_TRUE(has(sealed.out, "  v sealed by ada <ada@example.org> key ")) << sealed.out;
  EXPECT_FALSE(has(sealed.out, "unsigned")) << sealed.out;

  // A revoked signer still authenticates (exit 0), but its line is a warning, not a check mark.
  ASSERT_EQ(vek({"identity", "revoke"}).code, 0);
  auto revoked = vek({"verify"});
  EXPECT_EQ(revoked.code, 0) << revoked.err;
  EXPECT_TRUE(has(revoked.out, "  ! sealed by ada <ada@example.org> key ")) << revoked.out;
  EXPECT_TRUE(has(revoked.out, " (KEY REVOKED)\n")) << revoked.out;
  EXPECT_FALSE(has(revoked.out, " v ")) << revoked.out;
  auto revoked_json = vek({"verify", "--json"});
  // In JSON the status stays "sealed" and revocation is a separate field. A consumer that looks at
  // the status alone would miss it.
  EXPECT_TRUE(has(revoked_json.out, "\"status\":\"sealed\",\"key\":\"")) << revoked_json.out;
  EXPECT_TRUE(has(revoked_json.out, "\"name\":\"ada\",\"revoked\":true,\"reason\":null}")) << revoked_json.out;
}

// Separates three outcomes that must not be mixed up: a signature that does not verify, a change
// that should be there but is not, and a change left out by a shallow fetch. The first two exit
// with 1, the last with 0.
TEST_F(TrustCommands, VerifyInvalidAndUnreadableChanges) {
  make_user(home, "ada");
  {
    Repo r = open();
    // With this setting commits are signed as they are made, which gives the test a stored
    // signature to damage. save_config must follow, since the commands below read the
    // configuration from disk.
    ASSERT_TRUE(r.set_config("core.sign", "change"));
    ASSERT_TRUE(r.save_config());
  }
  commit("a.txt", "signed");
  commit("b.txt", "tampered");
  const Hash tampered = head_named("tampered");
  {
    Repo r = open();
    // One bit of the stored signature is flipped while the change object stays as it was. Its hash
    // is therefore the same and it is still listed as a head, so verify fails on the signature
    // alone.
    auto sigs = r.store.signatures<Signature>(tampered);
    ASSERT_TRUE(sigs && sigs->size() == 1);
    (*sigs)[0].ed[0] ^= 1;
    ASSERT_TRUE(r.store.write_signature_file(tampered, Signature::list_to_cbor(*sigs)));
  }
  auto text = vek({"verify"});
  EXPECT_EQ(text.code, 1);
  EXPECT_TRUE(has(text.out, "  x INVALID signature: ")) << text.out;
  EXPECT_TRUE(has(text.out, "  v signed by ada <ada@example.org> key ")) << text.out;
  auto json = vek({"verify", "--json"});
  EXPECT_EQ(json.code, 1);
  EXPECT_TRUE(has(json.out, "{\"hash\":\"" + tampered.to_hex() + "\",\"change_id\":\"")) << json.out;
  // When the signature does not verify, key and name are null: nobody is named as the signer on
  // the strength of a bad signature.
  EXPECT_TRUE(has(json.out, "\"status\":\"invalid\",\"key\":null,\"name\":null,\"revoked\":false,\"reason\":\""))
      << json.out;
  auto one = vek({"verify", "#" + tampered.to_hex_prefix(12)});
  EXPECT_EQ(one.code, 1);

  // A change missing from a repository that is not shallow is an error, never a pass. (The
  // listing comes from the state cached for the new working copy, so only verify reads it.)
  put("c.txt", "uncommitted\n");
  ASSERT_EQ(vek({"status"}).code, 0);
  std::filesystem::path object = std::filesystem::path(wc) / ".vek/objects/loose" / tampered.to_hex().substr(0, 2) /
                                 tampered.to_hex().substr(2);
  // Removing a path that does not exist is not an error for std::filesystem, so without this check
  // a change in the object layout would leave the object in place and the test would no longer
  // exercise its absence.
  ASSERT_TRUE(std::filesystem::exists(object)) << object;
  std::filesystem::remove(object);
  auto missing = vek({"verify"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_TRUE(has(missing.err, "not found")) << missing.err;
  EXPECT_FALSE(has(missing.out, "not present")) << missing.out;
  // In a shallow repository the same absence is what the shallow fetch left out.
  put(".vek/shallow", head_named("signed").to_hex() + "\n");
  auto shallow = vek({"verify"});
  EXPECT_EQ(shallow.code, 0) << shallow.err;
  EXPECT_TRUE(has(shallow.out, "#" + tampered.to_hex_prefix(12) + "  not present (shallow)\n")) << shallow.out;
  auto shallow_json = vek({"verify", "--json"});
  EXPECT_EQ(shallow_json.code, 0);
  // The text form gives the absent change a line, but the JSON leaves it out and still exits 0.
  EXPECT_FALSE(has(shallow_json.out, tampered.to_hex())) << shallow_json.out;
  EXPECT_TRUE(has(shallow_json.out, "\"status\":\"signed\"")) << shallow_json.out;
}

// A runner elsewhere signing receipts of runs on this repository's current state.
TEST_F(TrustCommands, PushesUnderThePolicy) {
  // Pushes the same repository four times. ada's first push goes through, ada's push of bob's
  // unsigned work is refused for lack of his authentication, bob's own push is refused for lack of
  // permission, and after a grant the work is accepted. Authentication and permission are thus
  // separate conditions, and both must hold.
  const std::string ada = make_user(home, "ada");
  const std::string bob_home = other_home("bob");
  const std::string bob = make_user(bob_home, "bob");
  ASSERT_EQ(vek({"policy", "init"}).code, 0);
  commit("a.txt", "first");
  const std::string hub = dir.path() + "/hub";
  std::filesystem::create_directories(hub);
  ASSERT_EQ(as(home, {"init"}, hub).code, 0);
  std::ofstream(hub + "/.vek/unbound") << "";
  ASSERT_EQ(vek({"remote", "add", "origin", hub}).code, 0);

  // The first push publishes the policy and seals the pusher's own unsigned change, listed first.
  auto first = vek({"push"});
  ASSERT_EQ(first.code, 0) << first.err;
  // The policy goes out before the bookmark it governs. The sealing happens within the push
  // because core.sign is left at its default, seal.
  EXPECT_EQ(first.out, "  i sealing 1 change with your key:\n    #" + head_named("first").to_hex_prefix(12) +
                           " first\n* Pushed origin/policy - serial 1\n* Pushed origin/main - updated\n");

  // Another author's unsigned change is not the pusher's to seal: the remote refuses it.
  put("b.txt", "bob\n");
  ASSERT_EQ(as(bob_home, {"commit", "-m", "bob work"}).code, 0);
  const std::string bobs = head_named("bob work").to_hex_prefix(12);
  auto unsigned_work = vek({"push"});
  EXPECT_EQ(unsigned_work.code, 1);
  // The refusal is printed on standard output, and the exit code of 1 reports it to scripts.
  EXPECT_EQ(unsigned_work.out, "x Rejected origin/main - change " + bobs + " is not authenticated by its author\n");
  // Sealed by its author, it is authenticated, but the policy does not let that key update main.
  auto not_granted = as(bob_home, {"push"});
  EXPECT_EQ(not_granted.code, 1);
  EXPECT_TRUE(has(not_granted.out, "x Rejected origin/main - key " + bob.substr(0, 12) +
                                       " may not update main under this repository's policy\n"))
      << not_granted.out;

  // Granted, the same work goes through with the new policy.
  ASSERT_EQ(vek({"policy", "grant", dir.path() + "/bob.identity"}).code, 0);
  // This push is ada's again, and it prints no sealing lines. The seal bob's key made during his
  // refused push stayed in the shared repository, so his change is already authenticated and the
  // grant was all it still needed.
  auto granted = vek({"push"});
  EXPECT_EQ(granted.code, 0) << granted.err;
  EXPECT_EQ(granted.out, "* Pushed origin/policy - serial 2\n* Pushed origin/main - updated\n");
  // Runs inside the receiving repository, which shows that bob's seal travelled with the push and
  // can be checked there without his keys.
  auto verified = as(home, {"verify"}, hub);
  EXPECT_EQ(verified.code, 0) << verified.err;
  EXPECT_TRUE(has(verified.out, "#" + bobs + "  v sealed by bob <bob@example.org>")) << verified.out;
}

// Plays a build runner inside the test process: it has a key but no VEK_HOME, and its signed
// receipts are built through the library and handed to the commands as files.
class ReceiptCommands : public TrustCommands {
 protected:
  // Must be declared before runner, whose initializer uses it, since members are initialized in
  // declaration order. Both are created anew for each test.
  Secret secret = Secret::generate();
  Identity runner = Identity::from_seeds(secret, "ci-runner", "ci@example.org", 5);

  // The commit gives the repository a state for receipts to refer to; the base SetUp has to run
  // first.
  void SetUp() override {
    TrustCommands::SetUp();
    commit("a.txt", "built");
  }
  // Builds a receipt from the inside out: the attestation holds the receipt's id, the current
  // state and the repository's id, and the signature covers the attestation's id. The state is
  // read at the time of the call, so a commit made afterwards would leave the receipt describing
  // an older state.
  SignedReceipt make(const std::string& job, std::uint32_t exit_code, std::uint64_t duration_ms, std::uint64_t when) {
    Repo r = open();
    auto heads = r.current_bookmark_state();
    EXPECT_TRUE(heads);
    // The state's id is a hash of the encoded heads, so their order matters. Sorting a copy gives
    // the same id whatever order the heads were listed in.
    std::vector<Hash> sorted = *heads;
    std::sort(sorted.begin(), sorted.end());
    SignedReceipt s;
    s.receipt = Receipt{job, Hash{}, Hash{}, {}, Hash{}, {}, exit_code, duration_ms};
    s.attestation = Attestation{
        ReceiptBody{s.receipt.id(), hash::object_id(ObjectKind::State, StateObject::encode(sorted)), "run-7"}, *r.id(),
        Hlc{when, 0}};
    s.signatures = {identity::sign(secret, SigningDomain::Attest, runner.key_id(), s.attestation.id())};
    s.runner = runner;
    return s;
  }
  // Receipts are written outside the working copy, so they do not turn up in it as uncommitted
  // files.
  std::string file(const std::string& name, const SignedReceipt& s) {
    const std::string path = dir.path() + "/" + name;
    write_bytes(path, s.to_cbor());
    return path;
  }
};

TEST_F(ReceiptCommands, VerifyAFileWithoutKeepingIt) {
  const std::string good = file("good.receipt", make("build", 3, 2500, 1000));
  auto json = vek_in(dir.path(), {"receipt", "verify", good, "--json"});
  // Verify judges the receipt and not the job: the job recorded exit code 3, yet the command
  // succeeds because the signature holds. In the text form a nonzero code reads "exit 3", while
  // zero reads "passed".
  EXPECT_EQ(json.code, 0) << json.err;
  // "attest" is null because the file is just read; after an import the same field carries the id
  // of the kept receipt.
  EXPECT_TRUE(json.out.starts_with("{\"attest\":null,\"receipt\":\"")) << json.out;
  EXPECT_TRUE(has(json.out, "\"run\":\"run-7\",\"job\":\"build\",\"exit_code\":3,\"duration_ms\":2500,")) << json.out;
  EXPECT_TRUE(has(json.out, "\"runner\":\"" + runner.key_id().to_hex() +
                                "\",\"runner_name\":\"ci-runner\",\"made_ms\":1000,\"valid\":true,\"problem\":null,"
                                "\"revoked\":false}\n"))
      << json.out;
  // A valid file proves only that it agrees with the key it carries: no bare "signed".
  auto text = vek_in(dir.path(), {"receipt", "verify", good});
  EXPECT_EQ(text.code, 0) << text.err;
  EXPECT_TRUE(text.out.starts_with("* exit 3 build - 2.5 s - ci-runner - v self-consistent - ")) << text.out;
  EXPECT_FALSE(has(text.out, "signed")) << text.out;
  EXPECT_TRUE(has(text.out, "  key      " + runner.key_id().to_hex() + "\n")) << text.out;
  EXPECT_TRUE(has(text.out, "  policy   no repository here to check it against\n")) << text.out;
  EXPECT_TRUE(has(vek({"receipt", "verify", good}).out, "  policy   this repository has no policy\n"));

  SignedReceipt forged = make("build", 0, 100, 1000);
  forged.signatures[0].ed[0] ^= 1;
  auto bad = vek({"receipt", "verify", file("forged.receipt", forged)});
  EXPECT_EQ(bad.code, 1);
  // The forged receipt still reads "passed", since its contents are intact and one bit of the
  // signature differs. The mark after the runner's name and the exit code carry the verdict.
  EXPECT_TRUE(has(bad.out, "* passed build - 0.1 s - ci-runner - x the runner's signature does not verify")) << bad.out;

  const std::string junk = dir.path() + "/junk";
  write_bytes(junk, Bytes{1, 2, 3});
  struct Case {
    std::string path, error_start;
  };
  const Case failures[] = {{dir.path() + "/absent", dir.path() + "/absent: "},
                           {junk, junk + ": not a signed receipt: "}};
  for (const Case& c : failures) {
    auto r = vek({"receipt", "verify", c.path});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.err.starts_with("error: " + c.error_start)) << r.err;
    // Equal first and last positions mean a single occurrence. This relies on the check above
    // having found the path, since find and rfind also agree when it is absent.
    EXPECT_EQ(r.err.find(c.path), r.err.rfind(c.path)) << "the path is told once: " << r.err;
  }
}

TEST_F(ReceiptCommands, KeptListedShownAndExported) {
  auto empty = vek({"receipt", "list"});
  EXPECT_EQ(empty.out, "No receipts for this state.\n");
  EXPECT_EQ(vek({"receipt", "list", "--json"}).out, "[]\n");

  auto kept = vek({"receipt", "import", file("one.receipt", make("build", 0, 2500, 1000))});
  ASSERT_EQ(kept.code, 0) << kept.err;
  ASSERT_TRUE(kept.out.starts_with("* Kept receipt #")) << kept.out;
  // "* Kept receipt #" is 16 characters, and the 12 hex digits of the short id follow it. The next
  // check rebuilds the whole line, which confirms the cut.
  const std::string short_id = kept.out.substr(16, 12);
  EXPECT_EQ(kept.out, "* Kept receipt #" + short_id + " build by ci-runner\n");

  // "#" alone matches the one receipt; case and leading "#"s do not matter.
  std::string upper = "##" + short_id.substr(0, 4);
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  for (const std::string& typed : {std::string("#"), upper, short_id.substr(0, 4)}) {
    auto r = vek({"receipt", "show", typed, "--json"});
    EXPECT_EQ(r.code, 0) << typed << ": " << r.err;
    EXPECT_TRUE(r.out.starts_with("{\"attest\":\"" + short_id)) << typed << ": " << r.out;
  }
  auto shown = vek({"receipt", "show", short_id});
  // A kept receipt reads "v signed", where checking a loose file says "v self-consistent".
  EXPECT_TRUE(shown.out.starts_with("* passed build - 2.5 s - ci-runner - v signed - ")) << shown.out;
  EXPECT_TRUE(has(shown.out, "\n  run      run-7\n  state    #")) << shown.out;
  EXPECT_TRUE(has(shown.out, "\n  runner   ci-runner " + runner.key_id().to_hex_prefix(12) + "\n")) << shown.out;

  const std::string out = dir.path() + "/exported.receipt";
  auto exported = vek({"receipt", "export", short_id, out});
  ASSERT_EQ(exported.code, 0) << exported.err;
  EXPECT_EQ(exported.out, "* Exported receipt #" + short_id + " " + out + "\n");
  // The export must match the imported file byte for byte, so storing a receipt and writing it out
  // again may not alter its encoding.
  EXPECT_EQ(read_file(out), read_file(dir.path() + "/one.receipt"));

  ASSERT_EQ(vek({"receipt", "import", file("two.receipt", make("test", 0, 10, 2000))}).code, 0);
  auto list = vek({"receipt", "list"});
  EXPECT_TRUE(list.out.starts_with("#" + short_id + " * passed build")) << "oldest first: " << list.out;
  EXPECT_TRUE(has(list.out, " * passed test - 0.0 s - ci-runner - v signed - ")) << list.out;
  auto both = vek({"receipt", "show", "#"});
  // A lone "#" is an empty prefix: it worked above while one receipt was kept and is ambiguous now
  // that there are two.
  EXPECT_EQ(both.err, "error: # matches 2 receipts; give more of the hash\n");
  auto nothing = vek({"receipt", "show", "zz"});
  EXPECT_EQ(nothing.err, "error: no receipt #zz for this state; `vek receipt list` shows them\n");

  // Another repository's receipt is refused and nothing is kept.
  SignedReceipt foreign = make("other", 0, 1, 3000);
  foreign.attestation.repo.bytes[0] ^= 1;
  // The repository id is part of what is signed, so the receipt is signed again after the change.
  // Otherwise the old signature would not match, and the refusal could come from that instead of
  // the repository check this test is after.
  foreign.signatures = {identity::sign(secret, SigningDomain::Attest, runner.key_id(), foreign.attestation.id())};
  EXPECT_EQ(vek({"receipt", "import", file("foreign.receipt", foreign)}).err,
            "error: that receipt is for another repository\n");
  EXPECT_FALSE(has(vek({"receipt", "list"}).out, "other"));
}

// Revoking a runner's key does not undo its receipts: the signature still verifies and show exits
// 0, but the line carries a warning.
TEST_F(ReceiptCommands, RevokedRunnerStaysValid) {
  ASSERT_EQ(vek({"receipt", "import", file("r.receipt", make("build", 0, 1, 1000))}).code, 0);
  make_user(home, "ada");
  ASSERT_EQ(vek({"policy", "init"}).code, 0);
  // The runner has no home to export from, so its identity file is written directly. The grant
  // then makes the key known to the policy, which lets the revocation name it by its first 8
  // digits.
  write_bytes(dir.path() + "/runner.identity", runner.to_cbor());
  ASSERT_EQ(vek({"policy", "grant", dir.path() + "/runner.identity"}).code, 0);
  ASSERT_EQ(vek({"policy", "revoke", runner.key_id().to_hex_prefix(8)}).code, 0);
  auto shown = vek({"receipt", "show", "#"});
  EXPECT_EQ(shown.code, 0) << shown.err;
  EXPECT_TRUE(has(shown.out, " - ! runner key revoked - ")) << shown.out;
  auto json = vek({"receipt", "show", "#", "--json"});
  // Validity and revocation are independent fields, so a consumer that cares about revoked keys
  // must read both.
  EXPECT_TRUE(has(json.out, "\"valid\":true,\"problem\":null,\"revoked\":true}")) << json.out;
}

}  // namespace
}  // namespace vek::e2e
