// Reference attestations and serial files: the pointer to a bookmark's newest accepted signed
// update, the newest serials seen from each remote, and the checks a received attestation meets.
#include <charconv>
#include <limits>

#include "core/attest/glob.hpp"
#include "core/error/try.hpp"
#include "core/fs/files.hpp"
#include "core/portable/bookmark_name.hpp"
#include "core/protocol/signed.hpp"
#include "core/repo/repo.hpp"
#include "core/store/atomic.hpp"
#include "core/util/quote.hpp"
#include "core/util/text.hpp"

namespace vek {

namespace {

// Turns a bookmark name into a single path component. Escaping "%" as well as "/" keeps different
// names apart: "a/b" becomes "a%2Fb", while a bookmark really called "a%2Fb" becomes "a%252Fb".
// Without the first case both would share one pointer file.
std::string escape_pointer_name(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '%') out += "%25";
    else if (c == '/') out += "%2F";
    else out += c;
  }
  return out;
}

// An unsigned decimal, an optional "+" before it; anything else (also a value too large) is none.
std::optional<std::uint64_t> parse_serial(std::string_view text) {
  text = repo::trim(text);
  // from_chars takes no leading "+" itself, so one is dropped here: "+42" gives 42, while "++42"
  // still fails on the sign that is left.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Both conditions are needed: ec reports a text that starts with no digit or a value past 64
  // bits, and the comparison of end catches trailing characters, as in "12x", where from_chars
  // succeeds after reading 12.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Only a missing file means no serial is known: one that cannot be read or does not hold a
// number would otherwise lift the bound a downgrade is refused by.
Result<std::optional<std::uint64_t>> read_serial_file(const std::optional<std::filesystem::path>& path) {
  using Found = std::optional<std::uint64_t>;
  // No path means that a name failed sync_name_ok. Reading treats that as no serial known, while
  // write_serial_at refuses it with an error.
  if (!path) return Found{};
  auto text = repo::read_file(*path);
  if (!text) {
    if (text.error().kind == Error::Kind::Io && text.error().io().code == ENOENT) return Found{};
    return std::unexpected(std::move(text.error()));
  }
  auto serial = parse_serial(*text);
  if (!serial) return fail_msg("corrupt serial file " + path->string());
  return serial;
}

}  // namespace

// Decides whether a name may form a path below `remotes`: a remote has to be one component, a
// bookmark may have several. The loop cuts the name at each "/" and refuses a component that is
// just ".", because "a/./b" would lead to the same file as "a/b".
bool repo::sync_name_ok(std::string_view name, bool remote) {
  if (!portable::is_valid_bookmark_name(name)) return false;
  if (remote && name.find('/') != std::string_view::npos) return false;
  if (name.front() == '/' || name.back() == '/') return false;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == ".") return false;
    // After the last component end equals name.size(), so start becomes name.size() + 1 and the
    // loop stops.
    start = end + 1;
  }
  return true;
}

// "feature/x" gives `attest/feature%2Fx`. Pointers lie directly in `attest`, so bookmarks "a" and
// "a/b" can both have one; unescaped, "a" would have to be a file and a directory at once.
std::filesystem::path Repo::attestation_pointer_path(std::string_view bookmark) const {
  return repo_dir / "attest" / escape_pointer_name(bookmark);
}

// Follows the pointer file to an object id, then loads that attestation and its signatures from
// the store. The result is empty only for a missing pointer or a name that cannot have one. A
// pointer that is unreadable, malformed or names an object the store does not give is an error, so
// that store_ref_attestation does not take it for a first update.
Result<std::optional<SignedAttestation>> Repo::ref_attestation(std::string_view bookmark) {
  using Found = std::optional<SignedAttestation>;
  // Escaped, the name is one component; "", "." and ".." would name a directory instead.
  const std::string escaped = escape_pointer_name(bookmark);
  if (escaped.empty() || escaped == "." || escaped == "..") return Found{};
  auto text = repo::read_file(attestation_pointer_path(bookmark));
  if (!text) {
    if (text.error().kind == Error::Kind::Io && text.error().io().code == ENOENT) return Found{};
    return std::unexpected(std::move(text.error()));
  }
  auto id = Hash::from_hex(repo::trim(*text));
  if (!id) return fail_msg("corrupt attestation pointer");
  auto att = store.get_record<Attestation>(*id, ObjectKind::Attest);
  if (!att) return std::unexpected(Error::from_store(std::move(att.error())));
  auto sigs = store.signatures<Signature>(*id);
  if (!sigs) return std::unexpected(Error::from_store(std::move(sigs.error())));
  return Found{SignedAttestation{std::move(*att), std::move(*sigs)}};
}

// Unlike in attestation_pointer_path, a "/" in the bookmark stays a directory separator: "origin"
// and "feature/x" give `remotes/origin/feature/x.serial`.
std::optional<std::filesystem::path> Repo::serial_path(std::string_view remote, std::string_view bookmark) const {
  if (!repo::sync_name_ok(remote, true) || !repo::sync_name_ok(bookmark)) return std::nullopt;
  return repo_dir / "remotes" / std::string(remote) / (std::string(bookmark) + ".serial");
}

std::optional<std::filesystem::path> Repo::policy_serial_path(std::string_view remote) const {
  if (!repo::sync_name_ok(remote, true)) return std::nullopt;
  return repo_dir / "remotes" / std::string(remote) / "policy.serial";
}

Result<std::optional<std::uint64_t>> Repo::read_serial(std::string_view remote, std::string_view bookmark) const {
  return read_serial_file(serial_path(remote, bookmark));
}

Result<std::optional<std::uint64_t>> Repo::read_policy_serial(std::string_view remote) const {
  return read_serial_file(policy_serial_path(remote));
}

namespace {

// Replaces the stored number without comparing it to the new one, so a caller that needs serials
// to rise has to check that first.
Result<void> write_serial_at(fs::FileSystem& fs, const std::optional<std::filesystem::path>& path,
                             std::string_view what, std::uint64_t serial) {
  if (!path) return fail_msg("refusing to record a serial for " + debug_quote(what) + ": not a valid name");
  // The parent can be deeper than the remote's own directory, since a bookmark with "/" in it adds
  // levels.
  if (auto made = fs.create_dirs(path->parent_path(), store::kDirMode); !made)
    return std::unexpected(Error::from_io(std::move(made.error())));
  if (auto w = store::write_atomic(*path, std::string_view(std::to_string(serial)), store::kFileMode, fs); !w)
    return std::unexpected(Error::from_io(std::move(w.error())));
  return {};
}

}  // namespace

Result<void> Repo::write_serial(std::string_view remote, std::string_view bookmark, std::uint64_t serial) {
  return write_serial_at(*fs_, serial_path(remote, bookmark), bookmark, serial);
}

Result<void> Repo::write_policy_serial(std::string_view remote, std::uint64_t serial) {
  return write_serial_at(*fs_, policy_serial_path(remote), remote, serial);
}

// Checks a received attestation against the update it came with and returns its serial, or the
// reason for refusal in words. With last_serial 7, serial 8 passes, 6 is refused, and 7 passes
// only if equal_passes is set; without a last serial there is no lower bound. Whether the signer
// may move the bookmark is a separate question, answered by key_may_update.
std::expected<std::uint64_t, std::string> Repo::check_ref_attestation(const SignedAttestation& signed_att,
                                                                      std::string_view bookmark,
                                                                      const Hash& old_state, const Hash& new_state,
                                                                      std::optional<std::uint64_t> last_serial,
                                                                      bool equal_passes) {
  const Attestation& att = signed_att.attestation;
  const auto* body = att.as<RefBody>();
  if (!body) return std::unexpected("attestation is not a ref attestation");
  if (body->name != bookmark || body->old_state != old_state || body->new_state != new_state)
    return std::unexpected("attestation does not describe this update");
  // id() is more than a getter: it creates the `id` file if there is none yet, and its failure
  // ends the check.
  auto repo_id = id();
  if (!repo_id) return std::unexpected(repo_id.error().to_string());
  if (att.repo != *repo_id) return std::unexpected("attestation is for a different repository");
  // No attestation could ever follow one at the maximum.
  if (body->serial == std::numeric_limits<std::uint64_t>::max())
    return std::unexpected("attestation serial " + std::to_string(body->serial) + " is at the maximum");
  if (last_serial && (body->serial < *last_serial || (body->serial == *last_serial && !equal_passes)))
    return std::unexpected("attestation serial " + std::to_string(body->serial) + " is not greater than the last seen " +
                           std::to_string(*last_serial));
  if (signed_att.signatures.empty()) return std::unexpected("attestation carries no signature");
  const Signature& first = signed_att.signatures.front();
  // The signer's identity comes from the store, so it has to be stored before this check runs;
  // otherwise the key counts as unknown.
  auto signer = store.get_identity(first.key);
  if (!signer) return std::unexpected("unknown key " + first.key.to_hex_prefix(12));
  if (auto ok = signer->verify(first, SigningDomain::Attest, att.id()); !ok)
    return std::unexpected(std::string(to_string(ok.error())));
  return body->serial;
}

// Says whether a key may move a bookmark: it must be a delegate of an identity that the matching
// rule names. An answer of false also covers the cases where no rule matches or no identity can be
// found.
bool Repo::key_may_update(const Policy& policy, const KeyId& key, std::string_view bookmark) {
  // binary_search relies on policy.revoked being in ascending order; in an unsorted list a revoked
  // key could be missed.
  auto revoked = [&](const KeyId& k) { return std::binary_search(policy.revoked.begin(), policy.revoked.end(), k); };
  if (revoked(key)) return false;
  const PolicyRule* rule = nullptr;
  for (const PolicyRule& r : policy.rules)
    if (rewrite::glob_match(r.pattern, bookmark)) {
      // The first matching rule decides alone. If the first and the third rule both match, the
      // keys of the third are not looked at, so the order of policy.rules matters.
      rule = &r;
      break;
    }
  if (!rule) return false;
  for (const KeyId& rule_key : rule->keys) {
    // A revoked rule key no longer vouches for its delegates, even if those are not revoked
    // themselves.
    if (revoked(rule_key)) continue;
    std::optional<Identity> identity;
    // An identity listed in the policy takes precedence over the stored one; the store is asked
    // only if the policy has none for this key.
    if (const Identity* listed = policy.identity_by_key(rule_key)) identity = *listed;
    else if (auto stored = store.get_identity(rule_key)) identity = std::move(*stored);
    if (!identity) continue;
    if (std::find(identity->delegates.begin(), identity->delegates.end(), key) != identity->delegates.end())
      return true;
  }
  return false;
}

// Accepts a new attestation for a bookmark and makes it the newest. Returns nothing on success,
// otherwise words for the failure.
std::optional<std::string> Repo::store_ref_attestation(std::string_view bookmark, const Hash& old_state,
                                                       const Hash& new_state, const SignedAttestation& att) {
  const std::string name(bookmark);
  auto last = ref_attestation(bookmark);
  if (!last) return "reading the last attestation of " + name + ": " + last.error().to_string();
  std::optional<std::uint64_t> last_serial;
  if (*last)
    if (const auto* body = (*last)->attestation.as<RefBody>()) last_serial = body->serial;
  // Equal serials do not pass here, so offering the attestation that is already the newest a
  // second time is refused.
  auto checked = check_ref_attestation(att, bookmark, old_state, new_state, last_serial, false);
  if (!checked) return std::move(checked.error());
  auto stored = store.put(ObjectKind::Attest, att.attestation.to_cbor());
  if (!stored) return "storing the attestation of " + name + ": " + stored.error().to_string();
  for (const Signature& sig : att.signatures)
    if (auto added = store.add_signature(*stored, sig); !added)
      return "storing the attestation of " + name + ": " + added.error().to_string();
  if (auto made = fs_->create_dirs(repo_dir / "attest", store::kDirMode); !made)
    return "storing the attestation of " + name + ": " + made.error().message;
  // The pointer moves last, after the attestation and its signatures were added. A failure before
  // this step leaves the bookmark's earlier attestation in force.
  if (auto w = store::write_atomic(attestation_pointer_path(bookmark), std::string_view(stored->to_hex()),
                                   store::kFileMode, *fs_);
      !w)
    return "storing the attestation of " + name + ": " + w.error().message;
  return std::nullopt;
}

}  // namespace vek
