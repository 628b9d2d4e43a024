// vek identity: create, show, export, sign-challenge, rotate, renew, revoke and the delegate
// list. Each opens the repository, asks it for one change and prints what came of it.
#include <iostream>

#include "cli/handlers.hpp"
#include "cli/json.hpp"
#include "cli/open_repo.hpp"
#include "cli/trust_report.hpp"
#include "cli/ui/escape.hpp"
#include "cli/ui/glyphs.hpp"
#include "cli/ui/style.hpp"
#include "cli/ui/time.hpp"
#include "core/objects/clock.hpp"
#include "core/repo/repo.hpp"
#include "core/util/hex.hpp"
#include "core/util/text.hpp"
#include "core/ops/trust/keys.hpp"
#include "core/ops/trust/succession.hpp"

namespace vek::cli {

namespace {

// Showing the identity and listing delegates both print this and succeed; exporting fails instead,
// as it has nothing to write.
constexpr std::string_view kNoIdentityLine = "No identity configured; run `vek identity create`.";

// Wraps a core error as a report, in a form that any function returning an Outcome can return
// directly.
std::unexpected<Report> err(const Error& e) { return std::unexpected(Report::from(e)); }

// Escapes both fields, since a stored name or email may hold control characters.
std::string name_email(const Identity& id) {
  return ui::magenta(ui::escape_controls(id.name)) + " <" + ui::escape_controls(id.email) + ">";
}

// Common end of rotate, renew and the two delegate edits. It takes the result unchecked, so those
// callers pass the core call straight in; the word is the verb the printed report uses.
Outcome succession(Result<trust::SuccessorOutcome> done, std::string_view word) {
  if (!done) return err(done.error());
  if (auto shown = print_identity_succession(*done, word); !shown) return std::unexpected(std::move(shown.error()));
  return 0;
}

}  // namespace

// Fills in what was not given from the configuration, creates the identity in the core, then
// prints where each part went. The local flag picks whether the author setting goes to the
// repository or to the user's configuration.
Outcome identity_create(const OptText& name, const OptText& email, bool local, std::optional<std::uint64_t> expires) {
  auto repo = open_repo();
  if (!repo) {
    // Outside any repository: say why one is needed before saying how to get one.
    Report& r = repo.error();
    // Only a report whose single cause is the missing repository gets the new headline, with that
    // cause kept beneath it. Any other failure to open passes through unchanged.
    if (r.causes.size() == 1 && r.causes.front().starts_with(kNoRepositoryFound))
      return std::unexpected(Report{"vek identity create works inside a repository, whose store keeps the new identity",
                                    std::move(r.causes)});
    return std::unexpected(std::move(r));
  }
  const std::string who = name.value_or(repo->config.author_name);
  const std::string mail = email.value_or(repo->config.author_email);
  // Worked out before the identity is made, so a refused expiry leaves nothing created. No expiry
  // given is passed on as 0 days.
  auto until = expiry_in_days(expires.value_or(0), objects::now_ms());
  if (!until) return std::unexpected(std::move(until.error()));
  auto made = trust::create_identity(*repo, who, mail, local ? trust::AuthorPlace::Repository : trust::AuthorPlace::User, *until);
  if (!made) return err(made.error());
  std::cout << ui::success("Created") << " identity " << name_email(made->second) << "\n";
  std::cout << ui::detail_row("key", made->first.to_hex()) << "\n";
  std::cout << ui::detail_row("secret", ui::bold_path(repo->user_keys_dir)) << "\n";
  std::cout << ui::detail_row("scope", local ? std::string("this repository's .vek/config only")
                                             : "default author in " + ui::bold_path(repo->user_config_path))
            << "\n";
  // The hint is for those who do not sign each change yet; with that setting on it would tell them
  // nothing.
  if (!repo->config.sign_changes)
    std::cout << hint_line("changes will carry this author; run vek config --user core.sign change to sign each commit")
              << "\n";
  return 0;
}

// Prints the configured identity as rows, leaving out expiry, previous key, delegates and
// revocation when they do not apply. Having no identity is an answer here, not an error.
Outcome identity_show() {
  auto repo = open_repo();
  if (!repo) return std::unexpected(std::move(repo.error()));
  if (!repo->config.author_key) {
    std::cout << kNoIdentityLine << "\n";
    return 0;
  }
  const KeyId key = *repo->config.author_key;
  // All three lookups finish before the first row is printed, so a failing one gives an error and
  // not half a listing.
  auto id = trust::identity(*repo, key);
  if (!id) return err(id.error());
  auto revoked = repo::is_key_revoked(*repo, key);
  if (!revoked) return err(revoked.error());
  // Two levels: the outer result fails when the lookup itself fails, while an empty inner value
  // means there is no secret key, which is shown as a row below.
  auto secret = repo::signing_key(*repo);
  if (!secret) return err(secret.error());

  std::cout << ui::heading("identity") << " " << name_email(*id) << "\n";
  std::cout << ui::detail_row("key", key.to_hex()) << "\n";
  std::cout << ui::detail_row("created", ui::utc_timestamp(id->created) + " " +
                                             ui::dim("(" + ui::relative_time(id->created) + ")"))
            << "\n";
  if (id->expires) {
    const std::string date = ui::utc_timestamp(*id->expires);
    // The expiry moment itself still counts as valid: with an expiry of 1000, a clock at 1000
    // prints the plain date and 1001 adds EXPIRED.
    std::cout << ui::detail_row("expires", objects::now_ms() > *id->expires ? ui::red_bold(date + " EXPIRED") : date)
              << "\n";
  }
  if (id->previous) std::cout << ui::detail_row("previous", ui::dim(short_key(*id->previous))) << "\n";
  if (!id->delegates.empty()) {
    std::string keys;
    for (const KeyId& d : id->delegates) keys += (keys.empty() ? "" : " ") + short_key(d);
    std::cout << ui::detail_row("delegates", keys) << "\n";
  }
  if (*revoked)
    std::cout << ui::detail_row("status", ui::red_bold(std::string(ui::glyph(ui::glyphs::kFailure)) + " REVOKED"))
              << "\n";
  std::cout << ui::detail_row("secret",
                              *secret ? ui::green(std::string(ui::glyph(ui::glyphs::kSuccess)) + " available")
                                      : ui::red_bold(std::string(ui::glyph(ui::glyphs::kFailure)) +
                                                     " not found in the key directory"))
            << "\n";
  std::cout << ui::detail_row("signing", repo->config.sign_changes ? "every change (core.sign = change)"
                                                                   : "at push via seals (core.sign = seal)")
            << "\n";
  return 0;
}

// Writes the identity record in its CBOR form, which identity_delegate_add can take as its input
// file. The secret key is not looked up here.
Outcome identity_export(const OptPath& path) {
  auto repo = open_repo();
  if (!repo) return std::unexpected(std::move(repo.error()));
  if (!repo->config.author_key) return fail("no identity configured; run `vek identity create`");
  const KeyId key = *repo->config.author_key;
  auto id = trust::identity(*repo, key);
  if (!id) return err(id.error());
  // Without a path the name is built from the start of the key and is relative, with no directory
  // part.
  const Path file = path ? *path : Path(key.to_hex_prefix(16) + ".identity");
  if (auto w = write_user_file(file, ByteView(id->to_cbor())); !w) return std::unexpected(std::move(w.error()));
  std::cout << ui::success("Wrote") << " identity " << name_email(*id) << " (" << short_key(key) << ") to "
            << ui::bold_path(file) << "\n";
  return 0;
}

// Decodes the hex challenge, signs its bytes with the configured key and prints the signature as
// hex. Each step that fails ends the command before any output.
Outcome identity_sign_challenge(const Text& challenge, bool json) {
  auto repo = open_repo();
  if (!repo) return std::unexpected(std::move(repo.error()));
  auto key = repo::signing_key(*repo);
  if (!key) return err(key.error());
  // The lookup worked but found no key. This must be tested before the key is dereferenced for
  // signing.
  if (!*key) return fail(std::string(trust::kNoSecretKey));
  // Trimmed first, so that blanks or a line end around a pasted challenge do not make the hex
  // invalid.
  auto bytes = hex::decode(repo::trim(challenge));
  if (!bytes) return fail("the challenge must be hex");
  auto sig = identity::sign_challenge((*key)->secret, (*key)->key, *bytes);
  if (!sig) return fail(std::string(to_string(sig.error())));
  // The signature is encoded as a list, even though there is just one, so a reader must decode a
  // list and not a bare signature.
  const std::string sig_hex = hex::encode(Signature::list_to_cbor({*sig}));
  if (json)
    std::cout << json_object({{"key", json_hash((*key)->key)}, {"signature", json_string(sig_hex)}}) << "\n";
  else
    std::cout << sig_hex << "\n";
  return 0;
}

Outcome identity_rotate() {
  auto repo = open_repo();
  if (!repo) return std::unexpected(std::move(repo.error()));
  return succession(trust::rotate_identity(*repo), "Rotated");
}

// Takes the same days-to-time step as identity_create, but here the number of days is required. A
// refused value returns before the identity is touched.
Outcome identity_renew(std::uint64_t expires) {
  auto repo = open_repo();
  if (!repo) return std::unexpected(std::move(repo.error()));
  auto until = expiry_in_days(expires, objects::now_ms());
  if (!until) return std::unexpected(std::move(until.error()));
  return succession(trust::renew_identity(*repo, *until), "Renewed");
}

// Takes a whole identity from a file, not a key, so the delegate need not be known to this
// repository beforehand.
Outcome identity_delegate_add(const Path& identity_file) {
  auto repo = open_repo();
  if (!repo) return std::unexpected(std::move(repo.error()));
  auto id = read_identity_file(identity_file);
  if (!id) return std::unexpected(std::move(id.error()));
  return succession(trust::add_delegate(*repo, *id), "Delegated");
}

Outcome identity_delegate_remove(const Text& key) {
  auto repo = open_repo();
  if (!repo) return std::unexpected(std::move(repo.error()));
  // The user may type only part of a key; the core is given the full key this resolves to, and
  // nothing changes if it does not resolve.
  auto resolved = resolve_key_prefix(*repo, key);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  return succession(trust::remove_delegate(*repo, *resolved), "Undelegated");
}

// Delegates are held as keys in the configured identity, so each one's name and email need a
// lookup of their own.
Outcome identity_delegate_list() {
  auto repo = open_repo();
  if (!repo) return std::unexpected(std::move(repo.error()));
  if (!repo->config.author_key) {
    std::cout << kNoIdentityLine << "\n";
    return 0;
  }
  auto id = trust::identity(*repo, *repo->config.author_key);
  if (!id) return err(id.error());
  if (id->delegates.empty()) {
    std::cout << ui::dim("No delegates.") << "\n";
    return 0;
  }
  for (const KeyId& d : id->delegates) {
    // A delegate whose identity cannot be loaded still gets its row, with a placeholder label, so
    // one failed lookup does not hide the others.
    auto delegate = trust::identity(*repo, d);
    const std::string label = delegate ? ui::escape_controls(delegate->name) + " <" +
                                             ui::escape_controls(delegate->email) + ">"
                                       : std::string("(unknown identity)");
    std::cout << "  " << ui::green(ui::glyph(ui::glyphs::kKey)) << " " << ui::dim(short_key(d)) << "  "
              << ui::magenta(label) << "\n";
  }
  return 0;
}

// Settles which key is meant, revokes it in the core, then reports the effect on the policy. A
// named key wins over the configured one; with neither, the command fails before changing
// anything.
Outcome identity_revoke(const OptText& key, const Text& reason) {
  auto repo = open_repo();
  if (!repo) return std::unexpected(std::move(repo.error()));
  KeyId target{};
  if (key) {
    auto resolved = resolve_key_prefix(*repo, *key);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    target = *resolved;
  } else if (repo->config.author_key) {
    target = *repo->config.author_key;
  } else {
    return fail("no identity configured");
  }
  auto edit = trust::revoke_key(*repo, target, reason);
  if (!edit) return err(edit.error());
  std::cout << ui::success("Revoked") << " key " << ui::dim(short_key(target))
            << (reason.empty() ? std::string() : ": " + ui::escape_controls(reason)) << "\n";
  // The outer result was checked above; an empty inner value means no policy edit came of it, so
  // only the hint is printed. Otherwise the edit is reported, and a failure to report it becomes
  // the command's own.
  if (!*edit) {
    std::cout << hint_line("recorded locally; no policy named the key") << "\n";
  } else if (auto shown = report_policy_edit(**edit, std::nullopt); !shown) {
    return std::unexpected(std::move(shown.error()));
  }
  // Compares full keys, so the warning appears whether the user's own key was named by a prefix or
  // taken as the default.
  if (repo->config.author_key && *repo->config.author_key == target)
    std::cout << warning_line("this was your configured key; run vek identity create or rotate") << "\n";
  return 0;
}

}  // namespace vek::cli
