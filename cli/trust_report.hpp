#pragma once
// What the identity, policy, seal and verify commands share: key display forms, hint and
// warning lines, KeyId prefixes typed by the user, and the report of a policy edit (applied at
// once, or written to a proposal file for the other roots).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/report.hpp"
#include "core/repo/trust.hpp"
#include "core/util/bytes.hpp"
#include "core/ops/trust/policy_edits.hpp"
#include "core/ops/trust/succession.hpp"

namespace vek {
class Repo;
}

namespace vek::cli {

inline constexpr std::uint64_t kMsPerDay = 86'400'000;

// The first 12 hex digits of a key.
std::string short_key(const KeyId& key);
// Two blanks, a dimmed ℹ and the dimmed text.
std::string hint_line(std::string_view text);
// Two blanks, a yellow ⚠ and the yellow text.
std::string warning_line(std::string_view text);
// "{name} <{email}>" of the identity the policy holds for the key, or "(unknown identity)".
std::string policy_identity_label(const Policy& policy, const KeyId& key);

// now + days × 86,400,000 ms; none for 0 days (never expires). A product or sum beyond 64 bits
// is an error rather than a wrapped, earlier expiry.
[[nodiscard]] std::expected<std::optional<std::uint64_t>, Report> expiry_in_days(std::uint64_t days,
                                                                                std::uint64_t now_ms);

// The one candidate whose full lowercase key starts with `typed` byte for byte: "no known key
// starts with {}" for none, "{} is ambiguous" for several.
[[nodiscard]] std::expected<KeyId, Report> match_key_prefix(std::vector<KeyId> candidates, std::string_view typed);
// A full 64-digit KeyId as it is; else a prefix of a key the repository knows: the policy's
// identities and revoked keys, author.key and its delegates.
[[nodiscard]] std::expected<KeyId, Report> resolve_key_prefix(Repo& repo, std::string_view typed);

// A file the user asked for, read whole or written directly (created or truncated). Failures
// carry the system's text alone.
[[nodiscard]] std::expected<Bytes, Report> read_user_file(const std::filesystem::path& path);
[[nodiscard]] std::expected<void, Report> write_user_file(const std::filesystem::path& path, ByteView bytes);
// An identity file the user named (as `vek identity export` writes it).
[[nodiscard]] std::expected<Identity, Report> read_identity_file(const std::filesystem::path& path);

// How a proposal file is written: directly, or by atomic replace when it rewrites a file that
// already holds signatures (a crash must not lose them).
enum class ProposalWrite : std::uint8_t { Direct, Replace };

// Applied: the "Applied" line, no file. Not applied: the signed policy written to `out` (default
// "policy-{serial}.proposal") and the line asking another root to sign it.
[[nodiscard]] std::expected<void, Report> report_policy_edit(const trust::PolicyEditOutcome& outcome,
                                                             const std::optional<std::filesystem::path>& out,
                                                             ProposalWrite how = ProposalWrite::Direct);

// The block after an identity change that issued a successor.
[[nodiscard]] std::expected<void, Report> print_identity_succession(const trust::SuccessorOutcome& outcome,
                                                                    std::string_view word);

}  // namespace vek::cli
