// vek policy: init, show, sign, grant, revoke and the root edits. Every edit is made and signed
// by the repository; these handlers read the input, call it and report the outcome.
#include <algorithm>
#include <cctype>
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
#include "core/ops/trust/policy_edits.hpp"

namespace vek::cli {

namespace {

// Each edit handler follows one path: open the repository, turn the user's input into an identity,
// a full key, a decoded proposal or a number, hand that to a trust function, print a success line
// and pass the outcome to reported. A failure at any step returns at once as a Report, so the
// success line appears only after the edit itself has succeeded. Showing the policy edits nothing:
// it loads the current policy, reads the clock and renders both as JSON or as text. The helpers up
// here serve those two renderings and the warning about grants that have no effect.
std::unexpected<Report> err(const Error& e) { return std::unexpected(Report::from(e)); }

// Runs last in each edit handler, after the success line, so a failure to deliver the outcome can
// still follow a printed "Signed" or "Granted". Only policy_sign without an output path asks for a
// write mode other than Direct.
Outcome reported(const trust::PolicyEditOutcome& outcome, const OptPath& out, ProposalWrite how = ProposalWrite::Direct) {
  if (auto shown = report_policy_edit(outcome, out, how); !shown) return std::unexpected(std::move(shown.error()));
  return 0;
}

// A key may be listed in a policy that holds no identity for it. The lookup then gives null and
// the record keeps the key with an empty name and e-mail, so the key is never dropped from the
// output.
std::string identity_record(const Policy& p, const KeyId& key) {
  const Identity* id = p.identity_by_key(key);
  return identity_json(key, id ? std::string_view(id->name) : "", id ? std::string_view(id->email) : "");
}

// Keeps the order of the keys given; an empty list gives an array with no records.
std::string identity_records(const Policy& p, const std::vector<KeyId>& keys) {
  return json_array_of(keys, [&](const KeyId& k) { return identity_record(p, k); });
}

// The caller passes the time in. Expiry is strict: with expires at 1000, a now of 1000 is still
// valid and 1001 is expired. print_policy makes the same comparison, and the two must stay alike.
std::string policy_json(const CurrentPolicy& cur, std::uint64_t now) {
  const Policy& p = cur.policy;
  // The rules stay in policy order, which carries meaning: an earlier rule can decide a bookmark
  // before a later one is reached. Each rule's keys are rendered to JSON first, because
  // policy_rule_json is given finished records.
  const std::string rules = json_array_of(p.rules, [&](const PolicyRule& r) {
    std::vector<std::string> keys;
    for (const KeyId& k : r.keys) keys.push_back(identity_record(p, k));
    return policy_rule_json(r.pattern, keys, r.threshold, require_name(r.require), r.allow_conflicts);
  });
  return json_object({{"hash", json_hash(cur.hash)},
                      {"serial", json_u64(p.serial)},
                      {"expires_ms", json_u64(p.expires)},
                      {"expired", json_bool(p.expires < now)},
                      {"root_threshold", json_u64(p.root_threshold)},
                      {"roots", identity_records(p, p.roots)},
                      {"rules", rules},
                      {"revoked", identity_records(p, p.revoked)}});
}

// The text counterpart of policy_json. Patterns come from the policy, so they are escaped before
// they reach the terminal.
void print_policy(const CurrentPolicy& cur, std::uint64_t now) {
  const Policy& p = cur.policy;
  std::cout << ui::heading("policy") << " " << ui::dim("#" + cur.hash.to_hex_prefix(12)) << ui::separator()
            << "serial " << p.serial << ui::separator() << "expires " << ui::utc_timestamp(p.expires)
            << (p.expires < now ? "  " + ui::red_bold(std::string(ui::glyph(ui::glyphs::kFailure)) + " EXPIRED") : "")
            << "\n";
  std::cout << ui::heading("roots") << " " << ui::dim("(threshold " + std::to_string(p.root_threshold) + ")") << "\n";
  for (const KeyId& k : p.roots)
    std::cout << "  " << ui::green(ui::glyph(ui::glyphs::kKey)) << " " << ui::dim(short_key(k)) << "  "
              << ui::magenta(policy_identity_label(p, k)) << "\n";
  std::cout << ui::heading("rules") << "\n";
  for (const PolicyRule& r : p.rules) {
    std::cout << "  " << ui::green(ui::glyph(ui::glyphs::kRule)) << " "
              << ui::green_bold(ui::pad_right(ui::escape_controls(r.pattern), 12)) << " "
              << ui::dim("threshold " + std::to_string(r.threshold) + ", require " +
                         std::string(require_name(r.require)) + ", conflicts " +
                         (r.allow_conflicts ? "allowed" : "refused"))
              << "\n";
    for (const KeyId& k : r.keys)
      std::cout << "      " << ui::dim(short_key(k)) << "  " << ui::magenta(policy_identity_label(p, k)) << "\n";
  }
  // Without revoked keys the heading is left out altogether, while the JSON form still carries the
  // field.
  if (p.revoked.empty()) return;
  std::cout << ui::heading("revoked") << "\n";
  for (const KeyId& k : p.revoked)
    std::cout << "  " << ui::red_bold(ui::glyph(ui::glyphs::kFailure)) << " " << ui::dim(short_key(k)) << "  "
              << ui::magenta(policy_identity_label(p, k)) << "\n";
}

// A word the shell takes as it is: quoted unless it holds only bytes no shell treats specially.
std::string shell_word(const std::string& word) {
  // all_of is true for an empty range, so emptiness is tested apart: an empty word must come out
  // as '' or the shell would lose the argument. The cast matters because isalnum is undefined for
  // negative char values, which bytes above 127 can be.
  const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '.' || c == '_' || c == '-';
  });
  if (plain) return word;
  std::string out = "'";
  // Nothing can be escaped inside single quotes, so a quote in the word closes the string, adds an
  // escaped quote and opens it again: it's becomes 'it'\''s'.
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// When an earlier rule decides every bookmark the granted pattern names and does not list the
// key, the grant changes nothing: says which rule decides and how to grant there instead.
void warn_if_shadowed(const Policy& policy, const KeyId& key, std::string_view pattern, const Path& identity_file) {
  // The result is an index into policy.rules when there is one, so the test asks for presence;
  // index 0 is a valid deciding rule.
  const auto deciding = policy.shadowing_rule(pattern);
  if (!deciding) return;
  const PolicyRule& rule = policy.rules[*deciding];
  // The binary search relies on rule.keys being sorted. On unsorted keys it could miss a listed
  // key and print a false warning. A key the deciding rule already lists needs no warning.
  if (std::binary_search(rule.keys.begin(), rule.keys.end(), key)) return;
  const std::string shown = ui::escape_controls(pattern);
  const std::string names = pattern.find('*') == std::string_view::npos ? shown : "every bookmark " + shown + " matches";
  // The suggested command omits --pattern for a "*" rule, since policy_grant falls back to "*" by
  // itself. Values are escaped for the terminal first and quoted for the shell second.
  std::cout << warning_line("rule " + ui::escape_controls(rule.pattern) + " comes first and decides " + names +
                            ", so this grant changes nothing there; grant on that rule instead: vek policy grant " +
                            shell_word(ui::escape_path(identity_file.string())) +
                            (rule.pattern == "*" ? "" : " --pattern " + shell_word(ui::escape_controls(rule.pattern))))
            << "\n";
}

std::string identity_line(const Identity& id) {
  return ui::magenta(ui::escape_controls(id.name)) + " <" + ui::escape_controls(id.email) + "> (" +
         short_key(id.key_id()) + ")";
}

}  // namespace

// Takes no output path, so reported gets none. The root list is tested before front(), which is
// undefined on an empty vector.
Outcome policy_init() {
  auto repo = open_repo();
  if (!repo) return std::unexpected(std::move(repo.error()));
  auto made = trust::init_policy(*repo);
  if (!made) return err(made.error());
  const auto& roots = made->signed_policy.policy.roots;
  std::cout << ui::success("Created") << " policy with root key " << (roots.empty() ? "" : short_key(roots.front()))
            << "\n";
  return reported(*made, std::nullopt);
}

Outcome policy_show(bool json) {
  auto repo = open_repo();
  if (!repo) return std::unexpected(std::move(repo.error()));
  auto current = repo::current_policy(*repo);
  if (!current) return err(current.error());
  // Two layers are unwrapped here: the outer one failed to load, the inner one found no policy.
  // Having no policy is a normal answer with exit code 0, and JSON readers get null.
  if (!*current) {
    if (json) std::cout << "null\n";
    else std::cout << "No policy: this repository is unverified. Run `vek policy init` to create one.\n";
    return 0;
  }
  const std::uint64_t now = objects::now_ms();
  if (json) std::cout << policy_json(**current, now) << "\n";
  else print_policy(**current, now);
  return 0;
}

Outcome policy_sign(const Path& proposal, const OptPath& out) {
  auto repo = open_repo();
  if (!repo) return std::unexpected(std::move(repo.error()));
  auto bytes = read_user_file(proposal);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // Decoding fails with its own error type, so its text goes into the Report directly and not
  // through err.
  auto decoded = SignedPolicy::from_cbor(*bytes);
  if (!decoded) return std::unexpected(Report::msg(decoded.error().to_string()));
  auto signed_edit = trust::sign_policy_proposal(*repo, *decoded);
  if (!signed_edit) return err(signed_edit.error());
  std::cout << ui::success("Signed") << " policy serial " << signed_edit->signed_policy.policy.serial << "\n";
  // Rewriting the proposal itself replaces it atomically: the signatures it gathered survive a crash.
  if (!out) return reported(*signed_edit, proposal, ProposalWrite::Replace);
  return reported(*signed_edit, out);
}

Outcome policy_grant(const Path& identity_file, const OptText& pattern, const OptPath& out) {
  auto repo = open_repo();
  if (!repo) return std::unexpected(std::move(repo.error()));
  auto id = read_identity_file(identity_file);
  if (!id) return std::unexpected(std::move(id.error()));
  auto edit = trust::policy_grant(*repo, *id, pattern);
  if (!edit) return err(edit.error());
  std::cout << ui::success("Granted") << " " << identity_line(*id) << " on "
            << ui::green_bold(ui::escape_controls(pattern.value_or("*"))) << "\n";
  // Checks the policy as it stands after the edit, so the rule the grant touched is taken into
  // account. The "*" default must match the one in the success line above.
  warn_if_shadowed(edit->signed_policy.policy, id->key_id(), pattern.value_or("*"), identity_file);
  return reported(*edit, out);
}

Outcome policy_revoke(const Text& key, const OptPath& out) {
  auto repo = open_repo();
  if (!repo) return std::unexpected(std::move(repo.error()));
  auto current = repo::current_policy(*repo);
  if (!current) return err(current.error());
  // Tested before the key is resolved, so that a repository without a policy gets this message and
  // not a complaint about the key.
  if (!*current) return fail("this repository has no policy");
  auto resolved = resolve_key_prefix(*repo, key);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  auto edit = trust::policy_revoke(*repo, *resolved);
  if (!edit) return err(edit.error());
  std::cout << ui::success("Revoked") << " " << ui::dim(short_key(*resolved)) << "\n";
  return reported(*edit, out);
}

Outcome policy_root_add(const Path& identity_file, const OptPath& out) {
  auto repo = open_repo();
  if (!repo) return std::unexpected(std::move(repo.error()));
  auto id = read_identity_file(identity_file);
  if (!id) return std::unexpected(std::move(id.error()));
  auto edit = trust::policy_root_add(*repo, *id);
  if (!edit) return err(edit.error());
  std::cout << ui::success("Added") << " root " << identity_line(*id) << "\n";
  return reported(*edit, out);
}

Outcome policy_root_remove(const Text& key, const OptPath& out) {
  auto repo = open_repo();
  if (!repo) return std::unexpected(std::move(repo.error()));
  // The user may type a prefix; the edit and the success line both use the full key it resolved
  // to.
  auto resolved = resolve_key_prefix(*repo, key);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  auto edit = trust::policy_root_remove(*repo, *resolved);
  if (!edit) return err(edit.error());
  std::cout << ui::success("Removed") << " root " << ui::dim(short_key(*resolved)) << "\n";
  return reported(*edit, out);
}

Outcome policy_root_threshold(std::uint32_t n, const OptPath& out) {
  auto repo = open_repo();
  if (!repo) return std::unexpected(std::move(repo.error()));
  // n is passed on unchecked, so a refused value comes back as the edit's own error.
  auto edit = trust::policy_set_root_threshold(*repo, n);
  if (!edit) return err(edit.error());
  std::cout << ui::success("Set") << " root threshold to " << n << "\n";
  return reported(*edit, out);
}

}  // namespace vek::cli
