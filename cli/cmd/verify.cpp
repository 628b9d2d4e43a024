// vek verify: each change's signature verdict, one line or one JSON record per change; exit 1
// when any signature is invalid.
#include <iostream>

#include "cli/handlers.hpp"
#include "cli/json.hpp"
#include "cli/open_repo.hpp"
#include "cli/ui/display.hpp"
#include "cli/ui/escape.hpp"
#include "cli/ui/glyphs.hpp"
#include "cli/ui/style.hpp"
#include "core/ops/history/history.hpp"
#include "core/repo/repo.hpp"

namespace vek::cli {

namespace {

// A change the store lacks counts as left out by a shallow fetch only in a shallow repository;
// any other failure to read it is an error, never a silent pass.
Result<std::optional<Change>> load_present(Repo& repo, const Hash& h) {
  auto change = repo.store.load_change(h);
  if (change) return std::optional<Change>(std::move(*change));
  // An empty optional tells the caller to skip this change, while an unexpected value stops the
  // whole run. A NotFound with an empty shallow boundary takes the second way.
  if (change.error().kind == StoreError::Kind::NotFound && !repo.shallow_boundary().empty())
    return std::optional<Change>{};
  return std::unexpected(Error::from_store(std::move(change.error())));
}

// Picks colour and glyph by matching the wording of the detail text, so the literals here must
// stay in step with what ui::signature_detail writes. Sets problem on INVALID and otherwise leaves
// it alone, so one flag can gather the verdict of a whole loop.
std::string styled(const std::string& detail, bool& problem) {
  if (detail.starts_with("INVALID")) {
    problem = true;
    return ui::red_bold(std::string(ui::glyph(ui::glyphs::kFailure)) + " " + detail);
  }
  if (detail == "unsigned") return ui::dim(std::string(ui::glyph(ui::glyphs::kSeparator)) + " " + detail);
  // Still authenticated, so no problem; but a revoked key must not read like a sound one.
  if (detail.ends_with(" (KEY REVOKED)"))
    return ui::yellow(std::string(ui::glyph(ui::glyphs::kWarning)) + " " + detail);
  return ui::green(std::string(ui::glyph(ui::glyphs::kVerified)) + " " + detail);
}

// Starts from the unsigned case, with key, name and reason as a bare JSON null. An invalid
// signature fills reason; a valid one fills key, name and revoked. A revoked key therefore keeps
// the status signed or sealed, with revoked true, and does not raise problem.
std::string status_json(const Hash& h, const Change& change, const SignatureStatus& status, bool& problem) {
  const std::string null = "null";
  std::string word = "unsigned", key = null, name = null, reason = null;
  bool revoked = false;
  if (const auto* bad = std::get_if<SignatureInvalid>(&status)) {
    word = "invalid";
    reason = json_string(bad->reason);
    problem = true;
  } else if (const auto* ok = std::get_if<SignatureValid>(&status)) {
    word = ok->sealed ? "sealed" : "signed";
    key = json_hash(ok->key);
    name = json_string(ok->name);
    revoked = ok->revoked;
  }
  return json_object({{"hash", json_hash(h)},
                      {"change_id", json_string(change.change_id.to_hex())},
                      {"status", json_string(word)},
                      {"key", key},
                      {"name", name},
                      {"revoked", json_bool(revoked)},
                      {"reason", reason}});
}

}  // namespace

Outcome verify(const OptText& change, bool json) {
  auto repo = open_repo();
  if (!repo) return std::unexpected(std::move(repo.error()));
  std::vector<Hash> chosen;
  if (change) {
    auto h = history::resolve_change(*repo, *change);
    if (!h) return std::unexpected(Report::from(h.error()));
    chosen.push_back(*h);
  } else {
    // Without an argument the whole history is checked, except the entry marked as the working
    // copy.
    auto entries = history::working_copy_history(*repo);
    if (!entries) return std::unexpected(Report::from(entries.error()));
    for (const HistoryEntry& e : *entries)
      if (!e.working_copy) chosen.push_back(e.hash);
  }

  bool problem = false;
  std::vector<std::string> records;
  for (const Hash& h : chosen) {
    // Presence is settled before the signature is asked for, so a change left out by a shallow
    // fetch is passed over and does not affect the exit code.
    auto loaded = load_present(*repo, h);
    if (!loaded) return std::unexpected(Report::from(loaded.error()));
    if (!*loaded) {
      if (!json) std::cout << ui::dim(h.fmt_short()) << "  " << ui::dim("not present (shallow)") << "\n";
      continue;
    }
    auto status = repo::change_signature_status(*repo, h);
    if (!status) return std::unexpected(Report::from(status.error()));
    if (json) {
      records.push_back(status_json(h, **loaded, *status, problem));
      continue;
    }
    std::cout << ui::cyan_bold((*loaded)->change_id.to_hex_prefix(8)) << " " << ui::dim(h.fmt_short()) << "  "
              << styled(ui::escape_controls(ui::signature_detail(*status)), problem) << "\n";
  }
  // Records are printed once the loop has finished, so an error on a later change returns without
  // leaving half an array on standard output.
  if (json) std::cout << json_array(records) << "\n";
  return problem ? 1 : 0;
}

}  // namespace vek::cli
