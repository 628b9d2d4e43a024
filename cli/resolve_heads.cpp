/*
 * Turns command-line specifiers into hashes and formats a short listing of changes, reading both
 * through the repository passed in and keeping no state between calls.
 */
#include "cli/resolve_heads.hpp"

#include "cli/ui/display.hpp"
#include "cli/ui/escape.hpp"
#include "core/repo/repo.hpp"
#include "core/util/utf8.hpp"
#include "core/ops/history/history.hpp"

namespace vek::cli {

namespace {
constexpr std::size_t kTailShown = 5;
}

std::expected<std::vector<Hash>, Report> resolve_head_list(Repo& repo, const TextList& specs) {
  std::vector<Hash> heads;
  for (const auto& spec : specs) {
    auto got = history::resolve_heads(repo, spec);
    if (!got) return std::unexpected(Report::from(got.error()));
    heads.insert(heads.end(), got->begin(), got->end());
  }
  return heads;
}

std::string tail_list(Repo& repo, const std::vector<Hash>& changes) {
  std::string out;
  // The size test comes first because the subtraction is unsigned: with 3 changes it would wrap to
  // a huge count. With 8, three are skipped and the loop starts at index 3.
  const std::size_t skipped = changes.size() > kTailShown ? changes.size() - kTailShown : 0;
  if (skipped > 0) out = "  \u2026 and " + std::to_string(skipped) + " earlier";
  for (std::size_t i = skipped; i < changes.size(); ++i) {
    std::string subject;
    // A message may come from a peer: it is shown, never obeyed by the terminal.
    if (auto change = repo.store.get_change_header(changes[i]))
      subject = ui::escape_controls(utf8::lossy(ui::subject_line(change->message)));
    // Written before each line but the first, so the "earlier" line is separated too and nothing
    // trails.
    if (!out.empty()) out += "\n";
    out += "  #" + changes[i].to_hex_prefix(12) + " " + subject;
  }
  return out;
}

}  // namespace vek::cli
