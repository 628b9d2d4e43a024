// vek tag list: every tag with its heads, message and signer, in name order.
#include <iostream>

#include "cli/handlers.hpp"
#include "cli/json_refs.hpp"
#include "cli/open_repo.hpp"
#include "cli/ui/display.hpp"
#include "cli/ui/escape.hpp"
#include "cli/ui/glyphs.hpp"
#include "cli/ui/style.hpp"
#include "core/repo/repo.hpp"
#include "core/repo/tags.hpp"
#include "core/util/utf8.hpp"

namespace vek::cli {

namespace {

// Names, messages and signers may come from a peer: shown, never obeyed by the terminal.
std::string shown(std::string_view text) { return ui::escape_controls(utf8::lossy(text)); }

std::string tag_line(const TagRecord& t) {
  std::string line = ui::green(ui::glyph(ui::glyphs::kTag)) + " " + ui::green_bold(shown(t.name)) + " " +
                     ui::dim(ui::join_words(t.heads)) + ui::separator() +
                     ui::dim(ui::count_noun(t.heads.size(), "head"));
  if (!t.message.empty()) line += "  " + ui::bold(shown(ui::subject_line(t.message)));
  if (t.signer)
    line += ui::separator() + ui::green(std::string(ui::glyph(ui::glyphs::kVerified)) + " " + shown(*t.signer));
  return line;
}

}  // namespace

Outcome tag_list(bool json) {
  auto repo = open_repo();
  if (!repo) return std::unexpected(std::move(repo.error()));
  auto tags = repo->tags();
  if (!tags) return std::unexpected(Report::from(tags.error()));
  if (json) {
    std::cout << json_tags(*tags) << "\n";
    return 0;
  }
  if (tags->empty()) {
    std::cout << ui::dim("No tags.") << "\n";
    return 0;
  }
  std::string out;
  for (const auto& t : *tags) out += tag_line(t) + "\n";
  std::cout << out;
  return 0;
}

}  // namespace vek::cli
