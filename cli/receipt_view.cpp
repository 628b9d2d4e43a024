/*
 * Finds, loads and shows signed receipts. The lookups build on each other: for_rev collects the
 * kept receipts of a state, and find narrows them by hash prefix through filter_by_prefix. The
 * output functions judge nothing themselves: the caller hands in the verdict as `problem` and
 * `revoked`, and they only show it. What lives in the attestation's body is read through body_of,
 * and its users put a default in place of a null.
 */
#include "cli/receipt_view.hpp"

#include <iostream>

#include "cli/json.hpp"
#include "cli/trust_report.hpp"
#include "cli/ui/escape.hpp"
#include "cli/ui/glyphs.hpp"
#include "cli/ui/style.hpp"
#include "cli/ui/time.hpp"
#include "core/fs/fs.hpp"
#include "core/ops/history/history.hpp"
#include "core/repo/repo.hpp"
#include "core/ops/trust/kept_receipts.hpp"

namespace vek::receipt {

namespace {

// Null when the attestation does not hold a receipt body, so test the result before use.
const ReceiptBody* body_of(const SignedReceipt& r) { return r.attestation.as<ReceiptBody>(); }

std::string glyph_text(const ui::GlyphPair& g, std::string_view text) {
  return std::string(ui::glyph(g)) + " " + std::string(text);
}

}  // namespace

// The comparison is byte for byte, so the prefix must be in the case that to_hex writes; find
// lowers it first. An empty prefix matches every receipt.
std::vector<trust::KeptReceipt> filter_by_prefix(const std::vector<trust::KeptReceipt>& kept, std::string_view prefix) {
  std::vector<trust::KeptReceipt> out;
  for (const trust::KeptReceipt& k : kept)
    if (k.attestation_id.to_hex().starts_with(prefix)) out.push_back(k);
  return out;
}

std::expected<std::vector<trust::KeptReceipt>, Report> for_rev(Repo& repo, const cli::OptText& rev) {
  // Without a revision the heads are those of the current bookmark.
  auto heads = rev ? history::resolve_heads(repo, *rev) : repo.current_bookmark_state();
  if (!heads) return std::unexpected(Report::from(heads.error()));
  auto kept = trust::receipts_for_state(repo, *heads);
  if (!kept) return std::unexpected(Report::from(kept.error()));
  return std::move(*kept);
}

std::expected<trust::KeptReceipt, Report> find(Repo& repo, std::string_view typed, const cli::OptText& rev) {
  auto kept = for_rev(repo, rev);
  if (!kept) return std::unexpected(std::move(kept.error()));
  // Leading "#" signs are dropped, so a hash can be pasted as it is printed: "#AB12" ends up as
  // "ab12". For a text of nothing but "#", the search gives npos, which min turns into the text's
  // size; the prefix is then empty and succeeds only if the state has exactly one receipt.
  std::string prefix(typed.substr(std::min(typed.find_first_not_of('#'), typed.size())));
  for (char& c : prefix)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  auto matches = filter_by_prefix(*kept, prefix);
  const std::string shown = ui::escape_controls(prefix);
  if (matches.empty())
    return std::unexpected(Report::msg("no receipt #" + shown + " for this state; `vek receipt list` shows them"));
  if (matches.size() > 1)
    return std::unexpected(Report::msg("#" + shown + " matches " + std::to_string(matches.size()) +
                                       " receipts; give more of the hash"));
  return std::move(matches.front());
}

std::expected<SignedReceipt, Report> load_signed_receipt_file(const std::filesystem::path& path) {
  const std::string name = ui::escape_path(path.string());
  auto bytes = fs::posix().read_file(path);
  if (!bytes) {
    // The path leads the message once: the system's reason without the file system's own prefix.
    const IoError& e = bytes.error();
    // The min keeps substr from throwing should the prefix length pass the end of the message.
    return std::unexpected(Report::msg(name + ": " + e.message.substr(std::min(e.named_prefix, e.message.size()))));
  }
  auto decoded = SignedReceipt::from_cbor(*bytes);
  if (!decoded) return std::unexpected(Report::msg(name + ": not a signed receipt: " + decoded.error().to_string()));
  return std::move(*decoded);
}

std::string seconds_text(std::uint64_t duration_ms) {
  // Whole tenths, rounded half up, without a sum that could wrap.
  const std::uint64_t tenths = duration_ms / 100 + (duration_ms % 100 >= 50 ? 1 : 0);
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " s";
}

std::string render_check(const SignedReceipt& r, const std::optional<std::string>& problem, bool revoked,
                         std::string_view valid_word) {
  const Receipt& rc = r.receipt;
  // The job's result and the signature's verdict are shown apart, since a failed job can still
  // carry a valid signature.
  std::string status = rc.exit_code != 0
                           ? ui::red_bold(glyph_text(ui::glyphs::kCurrent, "exit " + std::to_string(rc.exit_code)))
                           : ui::green(glyph_text(ui::glyphs::kCurrent, "passed"));
  std::string signature;
  // A problem outranks a revoked key, so a receipt with both shows only the problem; `valid_word`
  // appears when neither holds.
  if (problem) signature = ui::red_bold(glyph_text(ui::glyphs::kCheckFailed, ui::escape_controls(*problem)));
  else if (revoked) signature = ui::yellow(glyph_text(ui::glyphs::kRunner, "runner key revoked"));
  else signature = ui::green(glyph_text(ui::glyphs::kVerified, valid_word));
  return status + " " + ui::bold(ui::escape_controls(rc.job_name)) + ui::separator() +
         ui::dim(seconds_text(rc.duration_ms)) + ui::separator() + ui::magenta(ui::escape_controls(r.runner.name)) +
         ui::separator() + signature + ui::separator() + ui::dim(ui::relative_time(r.attestation.hlc.wall_ms));
}

// Writes straight to standard output, while render_check, which supplies the first line, returns
// its text.
void render_fields(const SignedReceipt& r, const std::optional<std::string>& problem, bool revoked,
                   std::string_view valid_word) {
  const Receipt& rc = r.receipt;
  const ReceiptBody* body = body_of(r);
  std::cout << render_check(r, problem, revoked, valid_word) << "\n";
  // A missing body and an empty run both show as "-".
  std::cout << ui::detail_row("run", body && !body->run.empty() ? ui::escape_controls(body->run) : "-") << "\n";
  // Without a body a default Hash stands in, so the row is printed either way.
  std::cout << ui::detail_row("state", ui::dim("#" + (body ? body->state : Hash{}).to_hex_prefix(12))) << "\n";
  std::cout << ui::detail_row("receipt", ui::dim("#" + rc.id().to_hex_prefix(12))) << "\n";
  std::cout << ui::detail_row("pipeline", ui::dim(rc.pipeline_hash.to_hex_prefix(12))) << "\n";
  std::cout << ui::detail_row("scope", ui::dim(rc.scope_tree_hash.to_hex_prefix(12))) << "\n";
  std::cout << ui::detail_row("environment", ui::dim(rc.environment.to_hex_prefix(12))) << "\n";
  std::cout << ui::detail_row("runner", ui::escape_controls(r.runner.name) + " " +
                                            ui::dim(r.runner.key_id().to_hex_prefix(12)))
            << "\n";
  for (const Hash& h : rc.inputs) std::cout << ui::detail_row("input", ui::dim(h.to_hex_prefix(12))) << "\n";
  for (const Hash& h : rc.outputs) std::cout << ui::detail_row("output", ui::dim(h.to_hex_prefix(12))) << "\n";
}

// "valid" follows from `problem` alone, so a receipt whose runner key is revoked can still say
// "valid":true; a reader must look at "revoked" as well.
std::string to_json(const std::optional<Hash>& attest, const SignedReceipt& r, const std::optional<std::string>& problem,
                    bool revoked) {
  using namespace cli;
  const Receipt& rc = r.receipt;
  const ReceiptBody* body = body_of(r);
  // The list holds views of temporary strings, which live until this full expression ends;
  // building the list in a variable first would leave the views dangling. All keys are written
  // even without a body, with a default Hash as the state and an empty run.
  return json_object({{"attest", json_opt_hash(attest)},
                      {"receipt", json_hash(rc.id())},
                      {"state", json_hash(body ? body->state : Hash{})},
                      {"run", json_string(body ? std::string_view(body->run) : "")},
                      {"job", json_string(rc.job_name)},
                      {"exit_code", json_u64(rc.exit_code)},
                      {"duration_ms", json_u64(rc.duration_ms)},
                      {"pipeline", json_hash(rc.pipeline_hash)},
                      {"scope", json_hash(rc.scope_tree_hash)},
                      {"environment", json_hash(rc.environment)},
                      {"inputs", json_hashes(rc.inputs)},
                      {"outputs", json_hashes(rc.outputs)},
                      {"runner", json_hash(r.runner.key_id())},
                      {"runner_name", json_string(r.runner.name)},
                      {"made_ms", json_u64(r.attestation.hlc.wall_ms)},
                      {"valid", json_bool(!problem)},
                      {"problem", json_opt_string(problem)},
                      {"revoked", json_bool(revoked)}});
}

}  // namespace vek::receipt
