/*
 * Turns keys, identities and policy edits into terminal text, and key prefixes and file paths
 * given by the user into values. Failures travel back as a Report inside std::expected, so callers
 * decide how to show them. Resolving a key gathers the candidates the repository knows and leaves
 * the choice to a separate matcher. Reporting a succession ends in the policy edit report when the
 * outcome carries one, which may write a proposal file. No function keeps state between calls.
 */
#include "cli/trust_report.hpp"

#include <algorithm>
#include <iostream>

#include "cli/ui/escape.hpp"
#include "cli/ui/glyphs.hpp"
#include "cli/ui/style.hpp"
#include "cli/ui/time.hpp"
#include "core/fs/fs.hpp"
#include "core/repo/repo.hpp"
#include "core/ops/trust/keys.hpp"
#include "core/ops/trust/policy_edits.hpp"
#include "core/ops/trust/succession.hpp"

namespace vek::cli {

namespace {

// User files keep the usual permissions; the umask narrows them.
constexpr mode_t kUserFileMode = 0666;

// Returning std::unexpected and not a full result lets functions with different value types return
// it directly.
std::unexpected<Report> io_fail(const IoError& e) { return std::unexpected(Report::msg(e.to_string())); }

}  // namespace

std::string short_key(const KeyId& key) { return key.to_hex_prefix(12); }

std::string hint_line(std::string_view text) {
  return "  " + ui::dim(ui::glyph(ui::glyphs::kInfo)) + " " + ui::dim(text);
}

std::string warning_line(std::string_view text) {
  return "  " + ui::yellow(ui::glyph(ui::glyphs::kWarning)) + " " + ui::yellow(text);
}

// Name and email are escaped because they come from the policy and are printed to a terminal.
std::string policy_identity_label(const Policy& policy, const KeyId& key) {
  const Identity* id = policy.identity_by_key(key);
  if (!id) return "(unknown identity)";
  return ui::escape_controls(id->name) + " <" + ui::escape_controls(id->email) + ">";
}

// There are three outcomes: an error, a value holding an empty optional (0 days, no expiry), and a
// value holding a time. One day from now_ms = 1000 gives 86,401,000.
std::expected<std::optional<std::uint64_t>, Report> expiry_in_days(std::uint64_t days, std::uint64_t now_ms) {
  if (days == 0) return std::optional<std::uint64_t>{};
  std::uint64_t span = 0;
  std::uint64_t at = 0;
  // The builtins return true on overflow, and the sum is tried only if the product fitted. The
  // product first overflows at 213,503,982,335 days.
  if (__builtin_mul_overflow(days, kMsPerDay, &span) || __builtin_add_overflow(now_ms, span, &at))
    return std::unexpected(Report::msg(std::to_string(days) + " days from now is beyond the clock's range"));
  return std::optional<std::uint64_t>{at};
}

std::expected<KeyId, Report> match_key_prefix(std::vector<KeyId> candidates, std::string_view typed) {
  // One key can arrive from several sources, such as a policy identity that is also author.key.
  // Without removing duplicates it would count twice and be called ambiguous.
  hash::sort_unique_in_place(candidates);
  std::optional<KeyId> found;
  std::size_t matches = 0;
  for (const KeyId& k : candidates) {
    // For keys starting ab12 and ab34, `ab1` finds one, `ab` finds two and `c` finds none. An
    // empty prefix matches every candidate.
    if (!k.to_hex().starts_with(typed)) continue;
    ++matches;
    found = k;
  }
  // Exactly one match guarantees that `found` is set and is that match; with more it merely holds
  // the last one.
  if (matches == 1) return *found;
  const std::string shown = ui::escape_controls(typed);
  if (matches == 0) return std::unexpected(Report::msg("no known key starts with " + shown));
  return std::unexpected(Report::msg(shown + " is ambiguous"));
}

std::expected<KeyId, Report> resolve_key_prefix(Repo& repo, std::string_view typed) {
  // A full KeyId is returned at once, without checking that the repository knows it.
  if (auto full = Hash::from_hex(typed)) return *full;
  std::vector<KeyId> candidates;
  auto current = repo::current_policy(repo);
  if (!current) return std::unexpected(Report::from(current.error()));
  // Having no policy is not an error; it adds no candidates. Failing to read one is an error,
  // handled above.
  if (*current) {
    for (const Identity& id : (*current)->policy.identities) candidates.push_back(id.key_id());
    for (const KeyId& k : (*current)->policy.revoked) candidates.push_back(k);
  }
  if (repo.config.author_key) {
    candidates.push_back(*repo.config.author_key);
    // An unreadable identity only means no delegates to offer.
    if (auto mine = trust::identity(repo, *repo.config.author_key))
      candidates.insert(candidates.end(), mine->delegates.begin(), mine->delegates.end());
  }
  return match_key_prefix(std::move(candidates), typed);
}

std::expected<Bytes, Report> read_user_file(const std::filesystem::path& path) {
  auto bytes = fs::posix().read_file(path);
  if (!bytes) return io_fail(bytes.error());
  return std::move(*bytes);
}

std::expected<Identity, Report> read_identity_file(const std::filesystem::path& path) {
  auto bytes = read_user_file(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto id = Identity::from_cbor(*bytes);
  // A read failure is passed on unchanged, while a decoding failure gets a hint on how to make a
  // valid file.
  if (!id)
    return std::unexpected(Report::msg(ui::escape_path(path.string()) + " is not an exported identity (" +
                                       id.error().to_string() + "); make one with `vek identity export`"));
  return std::move(*id);
}

std::expected<void, Report> write_user_file(const std::filesystem::path& path, ByteView bytes) {
  auto file = fs::posix().create(path, kUserFileMode);
  if (!file) return io_fail(file.error());
  if (auto w = (*file)->append(bytes); !w) return io_fail(w.error());
  // A close can report a write error that append did not, so its result counts too.
  if (auto c = (*file)->close(); !c) return io_fail(c.error());
  return {};
}

std::expected<void, Report> report_policy_edit(const trust::PolicyEditOutcome& outcome,
                                               const std::optional<std::filesystem::path>& out, ProposalWrite how) {
  const Policy& p = outcome.signed_policy.policy;
  if (outcome.applied) {
    std::cout << ui::success("Applied") << " policy serial " << p.serial << " " << ui::dim("(push to publish it)")
              << "\n";
    return {};
  }
  const std::filesystem::path path = out ? *out : std::filesystem::path("policy-" + std::to_string(p.serial) + ".proposal");
  // A direct write truncates the file first, so a crash would lose the signatures already in it.
  // Callers that rewrite such a file pass Replace.
  if (how == ProposalWrite::Replace) {
    if (auto w = trust::write_policy_proposal(path, outcome.signed_policy, fs::posix()); !w)
      return std::unexpected(Report::from(w.error()));
  } else if (auto w = write_user_file(path, ByteView(outcome.signed_policy.to_cbor())); !w) {
    return std::unexpected(std::move(w.error()));
  }
  // Serial 7 with three roots, a threshold of 2 and one signature reads "policy serial 7 needs 2
  // of 3 root signatures; has 1".
  std::cout << ui::yellow(ui::glyph(ui::glyphs::kWarning)) << " policy serial " << p.serial << " needs "
            << p.root_threshold << " of " << p.roots.size() << " root signatures; has "
            << outcome.signed_policy.signatures.size() << ". Wrote " << ui::bold_path(path)
            << " for another root to run " << ui::dim("vek policy sign " + ui::escape_path(path.string())) << "\n";
  return {};
}

std::expected<void, Report> print_identity_succession(const trust::SuccessorOutcome& outcome, std::string_view word) {
  const Identity& id = outcome.identity;
  std::cout << ui::success(word) << " identity " << ui::magenta(ui::escape_controls(id.name)) << " <"
            << ui::escape_controls(id.email) << ">\n";
  std::cout << ui::detail_row("old key", ui::dim(outcome.old_key.to_hex())) << "\n";
  std::cout << ui::detail_row("new key", outcome.new_key.to_hex()) << "\n";
  if (!id.delegates.empty()) {
    std::string keys;
    for (const KeyId& d : id.delegates) keys += (keys.empty() ? "" : " ") + short_key(d);
    std::cout << ui::detail_row("delegates", keys) << "\n";
  }
  if (id.expires) std::cout << ui::detail_row("expires", ui::utc_timestamp(*id.expires)) << "\n";
  // The policy report's result is returned, so a failed proposal write reaches the caller even
  // though the identity block is already printed.
  if (outcome.policy) return report_policy_edit(*outcome.policy, std::nullopt);
  std::cout << hint_line("no policy names the old key; export the new identity for policy holders") << "\n";
  return {};
}

}  // namespace vek::cli
