// vek log: the working copy's history, a file's history (--path) or a line range's (-L), as
// text or as one JSON document.
#include <iostream>

#include "cli/change_json.hpp"
#include "cli/change_signature.hpp"
#include "cli/handlers.hpp"
#include "cli/json.hpp"
#include "cli/line_range.hpp"
#include "cli/path_hint.hpp"
#include "cli/log_view.hpp"
#include "cli/open_repo.hpp"
#include "core/ops/history/history.hpp"
#include "core/repo/cache_parts.hpp"
#include "core/repo/state_cache.hpp"

namespace vek::cli {

namespace {

// The entries to show and how many there are in all: with `limit`, the working copy's history
// builds only the entries shown.
std::expected<history::HistoryPage, Report> choose_list(Repo& repo, const OptText& path, const OptText& lines,
                                                        std::optional<std::size_t> limit) {
  auto failed = [](const Error& e) { return std::unexpected(Report::from(e)); };
  if (limit && !lines && !path) {
    auto page = history::working_copy_history_page(repo, *limit);
    if (!page) return failed(page.error());
    return std::move(*page);
  }
  Result<std::vector<HistoryEntry>> list;
  if (lines) {
    auto range = parse_line_range(*lines);
    if (!range) return std::unexpected(Report::msg(std::move(range.error())));
    auto wc = repo.working_copy_change();
    if (!wc) return failed(wc.error());
    auto heads = repo.heads_of_changes(wc->second.deps);
    if (!heads) return failed(heads.error());
    list = history::line_log(repo, *heads, range->path, range->first, range->last);
    if (!list) return std::unexpected(with_root_hint(Report::from(list.error()), repo, range->path));
  } else if (path) {
    list = history::log(repo, *path);
    if (!list) return std::unexpected(with_root_hint(Report::from(list.error()), repo, *path));
  } else {
    list = history::working_copy_history(repo);
  }
  if (!list) return failed(list.error());
  history::HistoryPage page;
  page.total = list->size();
  page.first = std::move(*list);
  return page;
}

}  // namespace

Outcome log(std::optional<std::size_t> limit, bool verbose, const OptText& path, const OptText& lines, bool json) {
  auto repo = open_repo();
  if (!repo) return std::unexpected(std::move(repo.error()));
  // The cached state file the listing reads is checked while the working copy is walked, unless
  // the stretches a listing reads can be checked alone (a line log loads the state whole).
  repo::KeepCacheFile keep_cache(*repo);
  std::optional<repo::CacheFileAhead> ahead;
  if (lines || !repo::cache_file_has_pieces(*repo)) ahead.emplace(*repo);
  auto condition = working_copy_condition(*repo, "vek log");
  if (!condition) return std::unexpected(std::move(condition.error()));
  if (ahead) ahead->adopt();
  auto list = choose_list(*repo, path, lines, limit);
  if (!list) return std::unexpected(std::move(list.error()));

  const std::size_t total = list->total;
  const std::size_t shown = limit && total >= *limit ? *limit : total;
  const std::vector<HistoryEntry>& entries = list->first;
  if (json) {
    std::vector<std::string> records;
    records.reserve(shown);
    for (std::size_t i = 0; i < shown; ++i) {
      auto record = change_json(*repo, entries[i]);
      if (!record) return std::unexpected(std::move(record.error()));
      records.push_back(std::move(*record));
    }
    std::cout << json_object({{"bookmark", json_string(repo->config.bookmark)},
                              {"total", json_u64(total)},
                              {"changes", json_array(records)}})
              << "\n";
    return 0;
  }
  const bool may_be_signed = store_may_hold_signatures(*repo);
  // The verdicts of the whole page at once: checking signatures one change after another would
  // cost the listing about as much again as the listing itself.
  std::vector<Hash> to_check;
  std::vector<std::size_t> checked_at(shown, shown);
  for (std::size_t i = 0; i < shown && may_be_signed; ++i)
    if (!entries[i].working_copy) {
      checked_at[i] = to_check.size();
      to_check.push_back(entries[i].hash);
    }
  const std::vector<Result<ui::SignatureStatus>> verdicts = change_signatures(*repo, to_check);
  // Written through the stream's buffer: a terminal's is flushed line by line anyway, and a
  // pipe or file takes the listing in few writes.
  for (std::size_t i = 0; i < shown; ++i) {
    if (i > 0) std::cout << graph_line() << "\n";
    auto entry = log_entry_text(*repo, entries[i], *condition, verbose, may_be_signed,
                                checked_at[i] < verdicts.size() ? &verdicts[checked_at[i]] : nullptr);
    if (!entry) return std::unexpected(std::move(entry.error()));
    std::cout << *entry;
  }
  if (shown < total) std::cout << more_line(total - shown) << "\n";
  return 0;
}

}  // namespace vek::cli
