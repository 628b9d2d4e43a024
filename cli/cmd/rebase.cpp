// vek rebase: re-expresses a change against the state of the --onto changes.
#include "cli/cmd/rewrite_report.hpp"
#include "cli/handlers.hpp"
#include "cli/open_repo.hpp"
#include "cli/resolve_heads.hpp"
#include "cli/ui/spinner.hpp"
#include "cli/ui/style.hpp"
#include "core/ops/history/history.hpp"
#include "core/ops/rewrite/rebase.hpp"
#include "core/repo/repo.hpp"

namespace vek::cli {

Outcome rebase(const Text& named, const TextList& onto) {
  auto repo = open_repo();
  if (!repo) return std::unexpected(std::move(repo.error()));
  // The change and the new parents are both resolved before the spinner starts, so a mistyped name
  // fails before the rewrite is called.
  auto hash = history::resolve_change(*repo, named);
  if (!hash) return std::unexpected(Report::from(hash.error()));
  auto heads = resolve_head_list(*repo, onto);
  if (!heads) return std::unexpected(std::move(heads.error()));
  ui::Spinner spinner = ui::spinner("Rebasing\u2026");
  auto done = rewrite::rebase(*repo, *hash, *heads);
  if (!done) return std::unexpected(Report::from(done.error()));
  // The rewritten change has its own hash, done->id, so it is loaded afresh. The count below
  // therefore comes from the dependencies it really has, not from the number of names given with
  // --onto.
  auto change = repo->store.load_change(done->id);
  if (!change) return std::unexpected(Report::from(Error::from_store(std::move(change.error()))));
  const std::size_t n = change->deps.size();
  const std::string line = ui::success("Rebased") + " " + ui::cyan_bold(change->change_id.to_hex_prefix(8)) + " " +
                           ui::dim("#" + done->id.to_hex_prefix(12)) + "  " +
                           ui::dim("now depends on " + std::to_string(n) + " change" + (n == 1 ? "" : "s"));
  // The spinner gives way to the summary line first, so the warnings, which go to standard error,
  // follow the result they belong to.
  ui::finish_spinner(std::move(spinner), line);
  print_rewrite_warnings(done->notes);
  return 0;
}

}  // namespace vek::cli
