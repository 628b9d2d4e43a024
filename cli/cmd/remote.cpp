// vek remote add, remove and list: the named remotes of `.vek/config` and what the view
// recorded of each.
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "cli/handlers.hpp"
#include "cli/json.hpp"
#include "cli/open_repo.hpp"
#include "cli/ui/display.hpp"
#include "cli/ui/escape.hpp"
#include "cli/ui/glyphs.hpp"
#include "cli/ui/style.hpp"
#include "core/ops/sync/url.hpp"
#include "core/repo/repo.hpp"

namespace vek::cli {

namespace {

// Adding and removing both build the key here, so they address the same entry: "origin" gives
// "remote.origin.url".
std::string url_key(const Text& name) { return "remote." + name + ".url"; }

}  // namespace

Outcome remote_add(const Text& name, const Text& url) {
  auto repo = open_repo();
  if (!repo) return std::unexpected(std::move(repo.error()));
  // A password in the URL would sit in a plain file and show in every listing: it is dropped,
  // and the user is told how to keep a token instead.
  const std::string stored = sync::redact_url(url);
  // The value is set first and the config saved second, and success is printed only after both. If
  // the set is refused, save_config is not reached.
  if (auto set = repo->set_config(url_key(name), stored); !set) return std::unexpected(Report::from(set.error()));
  if (auto saved = repo->save_config(); !saved) return std::unexpected(Report::from(saved.error()));
  std::cout << ui::success("Added") << " remote " << ui::green_bold(ui::escape_controls(name)) << ' '
            << ui::dim(ui::glyph(ui::glyphs::kArrow)) << ' ' << ui::escape_controls(stored) << '\n';
  // The two strings differ only if redaction changed something, so the hint appears just for URLs
  // that lost a part. It names the config key for this remote's token, and the dash at its end is
  // part of the command to type.
  if (stored != url)
    std::cout << "  " << ui::dim(ui::glyph(ui::glyphs::kInfo)) << ' '
              << ui::dim("the credentials in the URL were not stored; keep a token with vek config remote." +
                         ui::escape_controls(name) + ".token -")
              << '\n';
  return 0;
}

Outcome remote_remove(const Text& name) {
  auto repo = open_repo();
  if (!repo) return std::unexpected(std::move(repo.error()));
  // Removal goes through the same set and save steps as remote_add, on the URL's key alone. Other
  // settings of the remote are not touched here.
  if (auto set = repo->set_config(url_key(name), ""); !set) return std::unexpected(Report::from(set.error()));
  if (auto saved = repo->save_config(); !saved) return std::unexpected(Report::from(saved.error()));
  std::cout << ui::success("Removed") << " remote " << ui::green_bold(ui::escape_controls(name)) << '\n';
  return 0;
}

Outcome remote_list(bool json) {
  auto repo = open_repo();
  if (!repo) return std::unexpected(std::move(repo.error()));
  auto view = repo->current_view();
  if (!view) return std::unexpected(Report::from(view.error()));
  // The lambda below returns a reference, so the map it hands out for an unknown remote must
  // outlive the call. A static one does; a local of the lambda would leave the reference dangling.
  static const std::map<std::string, Hash> kNone;
  // The explicit return type matters: with a deduced one, each call would copy the whole map.
  auto recorded = [&](const std::string& name) -> const std::map<std::string, Hash>& {
    auto it = view->remotes.find(name);
    return it == view->remotes.end() ? kNone : it->second;
  };
  const auto& urls = repo->config.remote_urls;
  if (json) {
    std::vector<std::string> items;
    // The configured URLs drive the listing, and the view only adds to it. A remote never
    // contacted still appears, with no bookmarks, while one the view remembers but the config no
    // longer names is left out.
    for (const auto& [name, url] : urls) {
      std::vector<std::string> bookmarks;
      for (const auto& [bookmark, state] : recorded(name))
        bookmarks.push_back(named_heads_json(repo->store, bookmark, state));
      // The value stays empty when the remote has no entry in remote_cas, so the record can tell
      // absent from set.
      std::optional<std::string> ca;
      if (auto c = repo->config.remote_cas.find(name); c != repo->config.remote_cas.end()) ca = c->second;
      // remote_add has already redacted what it stores, but the config is a plain file that can be
      // filled in other ways, so the URL is redacted again on output.
      items.push_back(remote_json(name, sync::redact_url(url), ca, bookmarks));
    }
    std::cout << json_array(items) << '\n';
    return 0;
  }
  if (urls.empty()) {
    std::cout << ui::dim("No remotes; add one with vek remote add <name> <url>.") << '\n';
    return 0;
  }
  for (const auto& [name, url] : urls) {
    const std::string shown = ui::escape_controls(name);
    std::cout << ui::green(ui::glyph(ui::glyphs::kRemote)) << ' ' << ui::green_bold(shown) << ui::separator()
              << ui::dim(ui::escape_controls(sync::redact_url(url))) << '\n';
    for (const auto& [bookmark, state] : recorded(name)) {
      auto heads = repo->store.get_state(state);
      // A state that cannot be loaded is counted as 0 heads, so one unreadable entry does not end
      // the listing of the others.
      const std::size_t count = heads ? heads->size() : 0;
      std::cout << "    " << ui::dim(ui::glyph(ui::glyphs::kContinuation)) << ' '
                << ui::cyan_bold(shown + "/" + ui::escape_controls(bookmark)) << ui::separator()
                << ui::dim(ui::count_noun(count, "head")) << '\n';
    }
  }
  return 0;
}

}  // namespace vek::cli
