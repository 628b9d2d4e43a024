// vek show: one change's details, message and edits, or its JSON record with its files.
#include <iostream>

#include "cli/change_json.hpp"
#include "cli/change_signature.hpp"
#include "cli/handlers.hpp"
#include "cli/json.hpp"
#include "cli/open_repo.hpp"
#include "cli/ui/display.hpp"
#include "cli/ui/escape.hpp"
#include "cli/ui/style.hpp"
#include "cli/ui/time.hpp"
#include "core/repo/repo.hpp"
#include "core/repo/shallow.hpp"
#include "core/repo/state_cache.hpp"
#include "core/ops/snapshot/snapshot.hpp"
#include "core/ops/snapshot/diff_records.hpp"
#include "core/ops/snapshot/snapshot_record.hpp"
#include "core/util/utf8.hpp"
#include "core/util/text_lines.hpp"
#include "core/ops/history/history.hpp"

namespace vek::cli {

namespace {

std::string shown(std::string_view text) { return ui::escape_controls(utf8::lossy(text)); }

std::string show_files_json(const std::vector<snapshot::FileDiff>& files) {
  return json_array_of(files, [](const snapshot::FileDiff& f) {
    return show_file_json(f.path, f.kind, f.kind == "renamed" ? std::optional<std::string>(f.from) : std::nullopt);
  });
}

}  // namespace

Outcome show(const Text& change, bool json) {
  auto repo = open_repo();
  if (!repo) return std::unexpected(std::move(repo.error()));
  // What a shallow clone left on its remote is told as that once the change is known, not as a
  // missing object.
  std::optional<Hash> asked;
  auto failed = [&](const Error& e) {
    return std::unexpected(Report::from(asked ? repo::beyond_boundary(*repo, *asked, e) : e));
  };
  // The cached state file serves the change's lookup and its diff in turn: read and checked once.
  repo::KeepCacheFile keep_cache(*repo);
  // "@" names the working copy as it is now, not as last recorded. A bare repository has no
  // working copy to record, and one the manifest vouches for is recorded as it is already; so
  // is uncommitted work whose files are still as the last snapshot found them.
  // A committed change is shown as recorded whatever the files hold: only a name of this
  // workspace's working-copy change (or one that does not resolve yet, whose error must be the
  // one given after a snapshot) needs the files looked at, which on a large tree costs more
  // than the rest of the command.
  bool names_working_copy = true;
  Result<Hash> early = fail_msg("not resolved");
  if (!repo->bare) {
    early = history::resolve_change(*repo, change);
    if (early) {
      auto wc = repo->working_copy_change();
      if (!wc) return failed(wc.error());
      names_working_copy = wc->first == *early;
    }
  }
  if (!repo->bare && names_working_copy) {
    auto unchanged = snapshot::manifest_status(*repo);
    if (!unchanged) return failed(unchanged.error());
    // Only whether a snapshot would record anything new matters here: a record of conflicts
    // says that as well as any.
    const bool recorded = *unchanged || snapshot_record::prove_for_reader(*repo).has_value();
    if (!recorded) {
      if (auto snap = snapshot::snapshot_for(*repo, "vek show"); !snap) return failed(snap.error());
    }
  }
  // Resolved again only when a snapshot may have recorded the change named.
  auto hash = !repo->bare && !names_working_copy ? std::move(early) : history::resolve_change(*repo, change);
  if (!hash) return failed(hash.error());
  asked = *hash;
  auto record = repo->store.load_change(*hash);
  if (!record) return failed(Error::from_store(std::move(record.error())));

  if (json) {
    // Only the files' paths and kinds are shown: no hunk is worked out.
    auto files = history::diff_files(*repo, *hash);
    if (!files) return failed(files.error());
    auto heads = repo->current_bookmark_state();
    if (!heads) return failed(heads.error());
    HistoryEntry entry = HistoryEntry::of(*hash, *record);
    entry.head = std::find(heads->begin(), heads->end(), *hash) != heads->end();
    entry.working_copy = record->kind == ChangeKind::WorkingCopy;
    auto doc = change_json(*repo, entry);
    if (!doc) return std::unexpected(std::move(doc.error()));
    doc->pop_back();  // the record's closing brace: "files" joins it
    std::cout << *doc << ",\"files\":" << show_files_json(*files) << "}\n";
    return 0;
  }

  auto status = change_signature(*repo, *hash);
  if (!status) return failed(status.error());
  auto text = history::show(*repo, *hash);
  if (!text) return failed(text.error());
  const Change& c = *record;
  std::string out = ui::heading("change") + " " + ui::cyan_bold(c.change_id.to_hex_prefix(8)) + " " +
                    ui::dim("#" + hash->to_hex()) + "\n";
  out += ui::detail_row("kind", kind_word(c.kind)) + "\n";
  out += ui::detail_row("author", ui::magenta(shown(ui::author_label(*repo, c.author, c.message)))) + "\n";
  out += ui::detail_row("date", ui::utc_timestamp(c.hlc.wall_ms) + " " +
                                    ui::dim("(" + ui::relative_time(c.hlc.wall_ms) + ")")) +
         "\n";
  out += ui::detail_row("deps", c.deps.empty() ? std::string() : ui::dim(ui::join_words(c.deps))) + "\n";
  out += ui::detail_row("sig", shown(ui::signature_detail(*status))) + "\n";
  out += "\n";
  if (c.message.empty()) {
    out += "    (no description)\n";
  } else {
    util::for_each_line(c.message, [&](std::string_view line) { out += "    " + shown(line) + "\n"; });
  }
  out += "\n";
  out += shown(*text);
  std::cout << out;
  return 0;
}

}  // namespace vek::cli
