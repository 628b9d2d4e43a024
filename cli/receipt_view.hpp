#pragma once
// Kept and exported receipts as the receipt commands show them: the one-line check, the detail
// rows, the JSON record, and finding a kept receipt of a state by attestation-hash prefix.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/records.hpp"
#include "core/error/report.hpp"
#include "core/repo/trust.hpp"
#include "core/ops/trust/kept_receipts.hpp"

namespace vek {
class Repo;
}

namespace vek::receipt {

// Those whose attestation hash in 64 hex digits starts with the lowercase prefix, in order.
std::vector<trust::KeptReceipt> filter_by_prefix(const std::vector<trust::KeptReceipt>& kept, std::string_view prefix);
// The kept receipts of REV's heads, or of the current bookmark's state without REV.
[[nodiscard]] std::expected<std::vector<trust::KeptReceipt>, Report> for_rev(Repo& repo, const cli::OptText& rev);
// The one kept receipt of that state whose hash starts with RECEIPT (leading "#" dropped,
// lower-cased); "no receipt #{} ..." for none and "#{} matches {} receipts ..." for several.
[[nodiscard]] std::expected<trust::KeptReceipt, Report> find(Repo& repo, std::string_view typed, const cli::OptText& rev);
// "{path}: {system's message}", or "{path}: not a signed receipt: {decoder's message}".
[[nodiscard]] std::expected<SignedReceipt, Report> load_signed_receipt_file(const std::filesystem::path& path);

// "2.5 s": the milliseconds in seconds, rounded to one decimal.
std::string seconds_text(std::uint64_t duration_ms);
// `valid_word` names what a passed check proves: "signed" for a kept receipt, a weaker word for a
// file checked only against the key it carries itself.
std::string render_check(const SignedReceipt& r, const std::optional<std::string>& problem, bool revoked,
                         std::string_view valid_word = "signed");
// The check line, then the detail rows, printed.
void render_fields(const SignedReceipt& r, const std::optional<std::string>& problem, bool revoked,
                   std::string_view valid_word = "signed");
// The JSON record; `attest` none gives null (a receipt read from a file).
std::string to_json(const std::optional<Hash>& attest, const SignedReceipt& r, const std::optional<std::string>& problem,
                    bool revoked);

}  // namespace vek::receipt
