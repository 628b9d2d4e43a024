/*
 * Turns one history entry into a JSON object, looking up its signature verdict first and nesting
 * that as an object of its own. A failed lookup becomes a Report and no record is produced.
 */
#include "cli/change_json.hpp"

#include "cli/change_signature.hpp"
#include "cli/json.hpp"
#include "cli/ui/display.hpp"
#include "core/repo/repo.hpp"

namespace vek::cli {

namespace {

// The "status" word tells a reader which other keys to expect: none for unsigned, a reason for
// invalid, and the signer's details for signed or sealed.
std::string signature_json(const ui::SignatureStatus& status) {
  if (std::holds_alternative<ui::SignatureUnsigned>(status)) return json_object({{"status", json_string("unsigned")}});
  if (const auto* bad = std::get_if<ui::SignatureInvalid>(&status))
    return json_object({{"status", json_string("invalid")}, {"reason", json_string(bad->reason)}});
  // Relies on the two tests above having ruled out the other verdicts; std::get throws on any
  // alternative but this one.
  const auto& ok = std::get<ui::SignatureValid>(status);
  return json_object({{"status", json_string(ok.sealed ? "sealed" : "signed")},
                      {"key", json_hash(ok.key)},
                      {"name", json_string(ok.name)},
                      {"email", json_string(ok.email)},
                      {"revoked", json_bool(ok.revoked)}});
}

}  // namespace

std::string_view kind_word(ChangeKind kind) {
  switch (kind) {
    case ChangeKind::Normal: return "normal";
    case ChangeKind::Resolution: return "resolution";
    case ChangeKind::WorkingCopy: return "workingcopy";
  }
  // Reached only by a value outside the listed kinds.
  return "normal";
}

std::expected<std::string, Report> change_json(Repo& repo, const HistoryEntry& entry) {
  // Already JSON text, as is the object that replaces it, so it goes into the record below without
  // json_string, which would make it a string.
  std::string signature = "null";
  if (!entry.working_copy) {
    auto status = change_signature(repo, entry.hash);
    if (!status) return std::unexpected(Report::from(status.error()));
    signature = signature_json(*status);
  }
  return json_object({{"hash", json_hash(entry.hash)},
                      {"change_id", json_string(entry.change_id.to_hex())},
                      {"author", json_string(ui::author_label(repo, entry.author, entry.message))},
                      {"author_key", json_hash(entry.author)},
                      {"when_ms", json_u64(entry.hlc.wall_ms)},
                      {"message", json_string(entry.message)},
                      {"kind", json_string(kind_word(entry.kind))},
                      {"deps", json_hashes(entry.deps)},
                      {"head", json_bool(entry.head)},
                      {"working_copy", json_bool(entry.working_copy)},
                      {"signature", signature}});
}

}  // namespace vek::cli
