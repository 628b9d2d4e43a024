// vek push [REMOTE] and vek push --delete NAME: one bookmark published to a remote, or a remote
// bookmark deleted, with one line or one JSON record per result the remote answered.
#include <iostream>
#include <vector>

#include "cli/cmd/sync_texts.hpp"
#include "cli/handlers.hpp"
#include "cli/json.hpp"
#include "cli/open_repo.hpp"
#include "cli/transfer_spinner.hpp"
#include "cli/ui/display.hpp"
#include "cli/ui/escape.hpp"
#include "cli/ui/glyphs.hpp"
#include "cli/ui/style.hpp"
#include "core/ops/sync/push.hpp"
#include "core/repo/repo.hpp"

namespace vek::cli {

namespace {

// One refused bookmark is enough for exit code 1, even when others went through. An empty result
// list counts as success and gives 0.
int exit_code(const std::vector<PushResult>& results) {
  for (const PushResult& r : results)
    if (!r.ok) return 1;
  return 0;
}

// The user's own changes that the push seals, listed before anything leaves this machine.
std::string sealed_listing(const std::vector<sync::SealedChange>& sealed) {
  std::string out = "  " + ui::dim(ui::glyph(ui::glyphs::kInfo)) + " " +
                    ui::dim("sealing " + ui::count_noun(sealed.size(), "change") + " with your key:") + "\n";
  for (const sync::SealedChange& c : sealed)
    out += "    " + ui::magenta("#" + c.hash.to_hex_prefix(12)) + " " +
           ui::escape_controls(ui::subject_line(c.subject)) + "\n";
  return out;
}

}  // namespace

Outcome push(const OptText& remote, bool force, const OptText& bookmark, bool json) {
  auto repo = open_repo();
  if (!repo) return std::unexpected(std::move(repo.error()));
  const std::string name = remote.value_or("origin");
  // The escaped form is for the terminal only. The sync calls get the raw name, since an escaped
  // one could name a different remote.
  const std::string shown = ui::escape_controls(name);
  TransferSpinner spinner("Pushing to " + shown + "\u2026");
  sync::PushOptions options;
  options.force = force;
  // With --json the listing would break the one document on standard output.
  if (!json)
    options.on_sealed = [&](const std::vector<sync::SealedChange>& sealed) {
      // The callback holds the spinner by reference, so the spinner has to outlive the push call
      // below. An empty list prints nothing, which avoids a heading that announces zero changes.
      if (!sealed.empty()) spinner.print_above(sealed_listing(sealed));
    };
  // Without a bookmark argument no name is passed on, and the choice of bookmark is left to
  // push_bookmark. Both calls answer with the same result list, so everything after this line is
  // shared.
  auto results = bookmark ? sync::push(*repo, name, *bookmark, options) : sync::push_bookmark(*repo, name, options);
  // An error here means the push as a whole gave no answer. A bookmark the remote refused is not
  // such an error: it arrives in the list with ok unset and shows up only in its own line or
  // record and in the exit code.
  if (!results) return std::unexpected(Report::from(results.error()));
  spinner.clear();
  if (json) {
    // The view is read after the push, so the states in the records are those that hold once it
    // has finished.
    auto view = repo->current_view();
    if (!view) return std::unexpected(Report::from(view.error()));
    std::vector<std::string> items;
    for (const PushResult& r : *results) {
      std::optional<Hash> state;
      // A result whose name is not among the view's bookmarks keeps an empty state instead of
      // failing the command.
      if (auto it = view->bookmarks.find(r.name); it != view->bookmarks.end()) state = it->second;
      items.push_back(push_result_json(r.name, r.ok, r.reason, state));
    }
    std::cout << json_array(items) << '\n';
    return exit_code(*results);
  }
  for (const PushResult& r : *results) {
    // An accepted result may still carry a reason, which is then shown after the name. With an
    // empty reason the word "updated" stands in its place.
    if (r.ok)
      std::cout << ui::success("Pushed") << ' ' << ui::cyan_bold(shown + "/" + ui::escape_path(r.name))
                << ui::separator() << ui::dim(r.reason.empty() ? "updated" : ui::escape_path(r.reason)) << '\n';
    else
      std::cout << rejected_line(name, r.name, r.reason) << '\n';
  }
  return exit_code(*results);
}

Outcome push_delete(const OptText& remote, const Text& bookmark, bool json) {
  auto repo = open_repo();
  if (!repo) return std::unexpected(std::move(repo.error()));
  const std::string name = remote.value_or("origin");
  const std::string shown = ui::escape_controls(name);
  TransferSpinner spinner("Deleting " + shown + "/" + ui::escape_controls(bookmark) + "\u2026");
  auto results = sync::push_delete(*repo, name, bookmark);
  if (!results) return std::unexpected(Report::from(results.error()));
  spinner.clear();
  if (json) {
    std::vector<std::string> items;
    // Unlike the records of a push, these carry no bookmark state, so the view is not read at all.
    for (const PushResult& r : *results) items.push_back(delete_result_json(r.name, r.ok, r.reason));
    std::cout << json_array(items) << '\n';
    return exit_code(*results);
  }
  for (const PushResult& r : *results) {
    if (r.ok)
      std::cout << ui::success("Deleted") << ' ' << ui::cyan_bold(shown + "/" + ui::escape_controls(r.name)) << '\n';
    else
      std::cout << rejected_line(name, r.name, r.reason) << '\n';
  }
  return exit_code(*results);
}

}  // namespace vek::cli
