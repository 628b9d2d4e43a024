// vek fetch [REMOTE]: the remote's bookmarks and tags into this repository's remote-tracking
// bookmarks; the working copy and the local bookmarks stay.
#include <iostream>

#include "cli/cmd/sync_texts.hpp"
#include "cli/handlers.hpp"
#include "cli/json.hpp"
#include "cli/open_repo.hpp"
#include "cli/transfer_spinner.hpp"
#include "cli/ui/display.hpp"
#include "cli/ui/escape.hpp"
#include "cli/ui/glyphs.hpp"
#include "cli/ui/style.hpp"
#include "core/ops/sync/fetch.hpp"
#include "core/repo/repo.hpp"

namespace vek::cli {

// Fetches from the named remote, or from "origin" when none is given, and reports the result as
// JSON or as text. Warnings from the transfer are printed before the two forms part, so both give
// them. Missing verification is a field in the JSON and a warning on standard error in the text;
// neither changes the exit code, which is 0 once the fetch has succeeded.
Outcome fetch(const OptText& remote, bool json) {
  auto repo = open_repo();
  if (!repo) return std::unexpected(std::move(repo.error()));
  const std::string name = remote.value_or("origin");
  // The escaped copy is for the terminal only; the fetch and the JSON use the name as given.
  const std::string shown = ui::escape_controls(name);
  TransferSpinner spinner("Fetching from " + shown + "\u2026");
  auto out = sync::fetch(*repo, name);
  if (!out) return std::unexpected(Report::from(out.error()));
  // The spinner has to leave the terminal before the warnings and results are written.
  spinner.clear();
  print_sync_warnings(out->warnings);
  if (json) {
    std::vector<std::string> refs;
    for (const sync::FetchedRef& r : out->refs) refs.push_back(fetched_ref_json(r.name, r.heads, r.received));
    std::cout << json_object({{"remote", json_string(name)},
                              {"refs", json_array(refs)},
                              {"new_tags", json_u64(out->new_tags)},
                              {"unverified", json_bool(out->unverified)}})
              << '\n';
    return 0;
  }
  // Printed only when no refs came back at all; a ref that was returned with 0 received changes
  // gets its own line below, ending in "up to date".
  if (out->refs.empty()) std::cout << ui::success("Fetched") << ' ' << ui::dim("nothing new from " + shown) << '\n';
  for (const sync::FetchedRef& r : out->refs) {
    std::cout << ui::success("Fetched") << ' ' << ui::cyan_bold(shown + "/" + ui::escape_controls(r.name))
              << ui::separator() << ui::dim(ui::count_noun(r.heads.size(), "head")) << ui::separator()
              << (r.received > 0 ? ui::green(ui::count_noun(r.received, "new change")) : ui::dim("up to date")) << '\n';
  }
  if (out->new_tags > 0)
    std::cout << "  " << ui::dim(ui::glyph(ui::glyphs::kInfo)) << ' '
              << ui::dim(ui::count_noun(out->new_tags, "tag") + " adopted") << '\n';
  if (out->unverified)
    std::cerr << ui::yellow(ui::glyph(ui::glyphs::kWarning)) << ' ' << shown
              << " has no trust policy; nothing fetched from it was verified\n";
  return 0;
}

}  // namespace vek::cli
