// vek receipt: list, show, export, import and verify signed run receipts.
#include <filesystem>
#include <iostream>
#include <system_error>

#include "cli/handlers.hpp"
#include "cli/json.hpp"
#include "cli/open_repo.hpp"
#include "cli/receipt_view.hpp"
#include "cli/trust_report.hpp"
#include "cli/ui/escape.hpp"
#include "cli/ui/style.hpp"
#include "core/ops/sync/remote.hpp"
#include "core/repo/repo.hpp"
#include "core/ops/trust/kept_receipts.hpp"

namespace vek::receipt {

namespace {

// What the policy of the repository around the current directory says of the runner's key. A
// file carries its own runner identity, so its signature alone proves no more than that the
// receipt is consistent with the key inside it.
std::string policy_word(const KeyId& runner) {
  // Every failure in this function becomes a phrase for the "policy" row instead of an error,
  // because verify has to work on a file outside a repository as well.
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return "no repository here to check it against";
  auto repo = Repo::open_resolved(cwd, fs::posix(), sync::open_options());
  if (!repo) return "no repository here to check it against";
  auto current = repo::current_policy(*repo);
  // There are two layers to tell apart: the outer result fails when the policy cannot be read,
  // while an empty inner value means that the repository has none.
  if (!current) return "the policy could not be read: " + current.error().to_string();
  if (!*current) return "this repository has no policy";
  return (*current)->policy.names_key(runner) ? "named by this repository's policy"
                                              : "not named by this repository's policy";
}

}  // namespace

Outcome list(const cli::OptText& rev, bool json) {
  auto repo = cli::open_repo();
  if (!repo) return std::unexpected(std::move(repo.error()));
  auto kept = for_rev(*repo, rev);
  if (!kept) return std::unexpected(std::move(kept.error()));
  if (json) {
    std::cout << cli::json_array_of(*kept, [](const trust::KeptReceipt& k) {
      // The stored problem and the revoked mark go into each record. Neither changes the exit code
      // of a listing, which stays 0 even if a receipt has a problem.
      return to_json(k.attestation_id, k.signed_receipt, k.problem, k.revoked);
    }) << "\n";
    return 0;
  }
  // Only the text form needs this case; with --json an empty list has already been printed above.
  if (kept->empty()) {
    std::cout << ui::dim("No receipts for this state.") << "\n";
    return 0;
  }
  for (const trust::KeptReceipt& k : *kept)
    std::cout << ui::dim("#" + k.attestation_id.to_hex_prefix(12)) << " "
              << render_check(k.signed_receipt, k.problem, k.revoked) << "\n";
  return 0;
}

Outcome show(const cli::Text& receipt, const cli::OptText& rev, bool json) {
  auto repo = cli::open_repo();
  if (!repo) return std::unexpected(std::move(repo.error()));
  auto found = find(*repo, receipt, rev);
  if (!found) return std::unexpected(std::move(found.error()));
  if (json)
    std::cout << to_json(found->attestation_id, found->signed_receipt, found->problem, found->revoked) << "\n";
  else
    render_fields(found->signed_receipt, found->problem, found->revoked);
  // The receipt is printed in full either way, and a problem then shows in the exit code, so a
  // script can test it without reading the output. Being revoked does not by itself make the code
  // 1.
  return found->problem ? 1 : 0;
}

Outcome export_(const cli::Text& receipt, const cli::Text& file, const cli::OptText& rev) {
  auto repo = cli::open_repo();
  if (!repo) return std::unexpected(std::move(repo.error()));
  auto found = find(*repo, receipt, rev);
  if (!found) return std::unexpected(std::move(found.error()));
  // The whole signed receipt is written as CBOR, not just its fields, so the signature travels
  // with it and verify can check the file elsewhere.
  if (auto w = cli::write_user_file(file, ByteView(found->signed_receipt.to_cbor())); !w)
    return std::unexpected(std::move(w.error()));
  std::cout << ui::success("Exported receipt") << " " << ui::dim("#" + found->attestation_id.to_hex_prefix(12)) << " "
            << ui::bold_path(file) << "\n";
  return 0;
}

Outcome import_(const cli::Text& file) {
  auto repo = cli::open_repo();
  if (!repo) return std::unexpected(std::move(repo.error()));
  auto loaded = load_signed_receipt_file(file);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  // The id printed below is the one keep_receipt returns for the stored receipt. The file itself
  // brings none, which is why verify passes an empty id to to_json.
  auto kept = trust::keep_receipt(*repo, *loaded);
  if (!kept) return std::unexpected(Report::from(kept.error()));
  std::cout << ui::success("Kept receipt") << " " << ui::dim("#" + kept->to_hex_prefix(12)) << " "
            << ui::bold(ui::escape_controls(loaded->receipt.job_name)) << " " << ui::dim("by") << " "
            << ui::magenta(ui::escape_controls(loaded->runner.name)) << "\n";
  return 0;
}

Outcome verify(const cli::Text& file, bool json) {
  auto loaded = load_signed_receipt_file(file);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  std::optional<std::string> problem;
  // A failed check is kept as text and not returned as an error, so the user still sees what the
  // receipt claims. It makes the exit code 1 at the end.
  if (auto ok = loaded->verify(); !ok) problem = ok.error().to_string();
  if (json) {
    // A bare file has no attestation id, and no revocation is looked up for it, hence the empty id
    // and the fixed false.
    std::cout << to_json(std::nullopt, *loaded, problem, false) << "\n";
    return problem ? 1 : 0;
  }
  render_fields(*loaded, problem, false, "self-consistent");
  const KeyId runner = loaded->runner.key_id();
  // The key is printed in full, not as a prefix, so it can be compared with one obtained another
  // way. The policy row below is information only and leaves the exit code alone.
  std::cout << ui::detail_row("key", runner.to_hex()) << "\n";
  std::cout << ui::detail_row("policy", policy_word(runner)) << "\n";
  return problem ? 1 : 0;
}

}  // namespace vek::receipt
