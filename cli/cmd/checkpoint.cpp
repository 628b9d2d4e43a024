// vek checkpoint: stores a checkpoint of the current bookmark's state now, so that later loads
// start from it.
#include <string>

#include "cli/handlers.hpp"
#include "cli/open_repo.hpp"
#include "cli/ui/display.hpp"
#include "cli/ui/spinner.hpp"
#include "cli/ui/style.hpp"
#include "core/repo/gc.hpp"

namespace vek::cli {

Outcome checkpoint() {
  auto repo = open_repo();
  if (!repo) return std::unexpected(std::move(repo.error()));
  ui::Spinner spinner = ui::spinner("Writing checkpoint\u2026");
  auto written = repo->write_checkpoint();
  // On failure the spinner goes with this scope.
  if (!written) return std::unexpected(Report::from(written.error()));
  ui::finish_spinner(std::move(spinner), ui::success("Checkpoint") + " " + ui::dim("#" + written->id.to_hex_prefix(12)) +
                                             " of " + ui::count_noun(written->count, "change") + " (" +
                                             std::to_string(written->payload_bytes) + " bytes) for " +
                                             ui::cyan_bold(repo->config.bookmark));
  return 0;
}

}  // namespace vek::cli
