// vek submodule add: a nested repository cloned into PATH and declared in .vekmodules.
#include <iostream>

#include "cli/handlers.hpp"
#include "cli/open_repo.hpp"
#include "cli/ui/escape.hpp"
#include "cli/ui/glyphs.hpp"
#include "cli/ui/spinner.hpp"
#include "cli/ui/style.hpp"
#include "core/ops/git/remote.hpp"
#include "core/ops/submodule/submodule.hpp"
#include "core/util/utf8.hpp"

namespace vek::cli {

// Works with two forms of the path: the text as given goes to submodule::add_subrepo, while a
// cleaned copy serves the messages.
Outcome submodule_add(const Text& url, const Text& path, const OptText& bookmark) {
  auto repo = open_repo();
  if (!repo) return std::unexpected(std::move(repo.error()));
  // Bytes that are not valid UTF-8 are replaced first and control characters escaped after, so the
  // copy can differ from the real path and must not be used to reach files.
  const std::string shown_path = ui::escape_controls(utf8::lossy(path));
  // The URL passes through git::shown_url for display only, which keeps a password in it off the
  // terminal; the clone below gets the full URL.
  ui::Spinner spin = ui::spinner("Cloning " + ui::escape_controls(utf8::lossy(git::shown_url(url))) + " into " +
                                 shown_path + "\u2026");
  auto pin = submodule::add_subrepo(*repo, url, path, bookmark);
  if (!pin) return std::unexpected(Report::from(pin.error()));
  ui::finish_spinner(std::move(spin), ui::success("Added") + " subrepo " + ui::bold(shown_path) + " " +
                                          ui::dim(ui::glyph(ui::glyphs::kArrow)) + " " +
                                          ui::dim(ui::escape_controls(subrepo::pin_display(*pin))));
  std::cout << "  " << ui::dim(ui::glyph(ui::glyphs::kInfo)) << ' '
            << ui::dim("recorded in .vekmodules; commit to pin it") << '\n';
  return 0;
}

}  // namespace vek::cli
