/*
 * Builds the closing texts of a checkout and decides, from the checkout journal, whether a failed
 * one needs a hint on how to finish it.
 */
#include "cli/cmd/switch_summary.hpp"

#include "cli/ui/display.hpp"
#include "cli/ui/glyphs.hpp"
#include "cli/ui/style.hpp"
#include "core/repo/checkout_journal.hpp"

namespace vek::cli {

std::string written_summary(std::uint64_t written, std::uint64_t removed, std::size_t carried) {
  std::string out = ui::count_noun(written, "file") + " written, " + std::to_string(removed) + " removed";
  if (carried) out += "; carried " + ui::count_noun(carried, "changed path");
  return out;
}

std::string conflicts_line() {
  return "  " + ui::yellow(ui::glyph(ui::glyphs::kWarning)) + " " +
         ui::yellow("this state has conflicts; see vek status") + "\n";
}

bool checkout_interrupted(Repo& repo) {
  auto journal = repo::read_checkout_journal(repo);
  // A journal that cannot be read counts as an interrupted checkout; only a successful read that
  // finds none gives false.
  return !journal || journal->has_value();
}

Report checkout_failure(Repo& repo, const Error& error, bool interrupted_before) {
  Report r = Report::from(error);
  // The caller takes interrupted_before ahead of the checkout; a journal already there then adds
  // no hint.
  if (interrupted_before || !checkout_interrupted(repo)) return r;
  return std::move(r).context("the checkout stopped part-way; run `vek checkout --finish` once this is fixed");
}

}  // namespace vek::cli
