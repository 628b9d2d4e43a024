// vek prompt: a one-line summary for a shell prompt. It opens the repository itself, prints
// nothing outside one, and never snapshots, locks or records.
#include <filesystem>
#include <iostream>
#include <system_error>

#include "cli/handlers.hpp"
#include "core/ops/prompt/prompt.hpp"
#include "core/ops/sync/remote.hpp"
#include "core/repo/repo.hpp"

namespace vek::cli {

namespace {
constexpr std::string_view kDefaultFormat = "%b %c%d%x%A%D";
constexpr std::string_view kGlyphFormat = "%i %b %c %s%U%O";
}  // namespace

Outcome prompt(const Text& format, bool glyphs, const OptText& color) {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return fail("reading the current directory: " + ec.message());
  auto repo = Repo::open_resolved(cwd, fs::posix(), sync::open_options());
  if (!repo) return 1;
  auto status = prompt::remote_bookmark_status(*repo);
  if (!status) return std::unexpected(Report::from(status.error()));

  const std::string_view chosen = glyphs && format == kDefaultFormat ? kGlyphFormat : std::string_view(format);
  std::string text;
  if (!color) {
    text = prompt::render_format(*status, chosen);
  } else {
    auto mode = prompt::colour_mode(*color);
    if (!mode) return fail("unknown colour mode " + *color + "; use raw, bash or zsh");
    text = prompt::render(*status, chosen, *mode);
  }
  std::cout << text << "\n";
  return 0;
}

}  // namespace vek::cli
