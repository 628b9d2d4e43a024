// vek clone URL [DEST]: a new repository bound to the remote, with everything fetched and the
// default bookmark checked out.
#include <filesystem>
#include <iostream>
#include <system_error>

#include "cli/cmd/sync_texts.hpp"
#include "cli/handlers.hpp"
#include "cli/transfer_spinner.hpp"
#include "cli/ui/display.hpp"
#include "cli/ui/escape.hpp"
#include "cli/ui/style.hpp"
#include "core/fs/fs.hpp"
#include "core/fs/shared_lock.hpp"
#include "core/ops/sync/fetch.hpp"
#include "core/ops/sync/url.hpp"
#include "core/repo/config.hpp"
#include "core/repo/repo.hpp"
#include "core/store/atomic.hpp"

namespace vek::cli {

namespace {

namespace stdfs = std::filesystem;

// The URL's last component, trailing "/" removed: "../a/b/" gives "b".
std::string default_dest(std::string_view url) {
  std::string trimmed = sync::without_trailing_slashes(url);
  const auto slash = trimmed.rfind('/');
  return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

// The outermost directory that making `dest` would create, `dest` itself when its parent
// exists; empty when `dest` exists already.
stdfs::path first_missing(const stdfs::path& dest) {
  std::error_code ec;
  stdfs::path missing;
  for (stdfs::path p = stdfs::absolute(dest, ec).lexically_normal(); !p.empty() && p != p.parent_path();
       p = p.parent_path()) {
    if (stdfs::exists(stdfs::symlink_status(p, ec))) break;
    missing = p;
  }
  return missing;
}

// Whether the directory exists and holds anything; a file in its place counts as not empty.
bool occupied(const stdfs::path& dest, bool& exists) {
  std::error_code ec;
  const auto st = stdfs::symlink_status(dest, ec);
  exists = !ec && stdfs::exists(st);
  if (!exists) return false;
  if (!stdfs::is_directory(st)) return true;
  return !stdfs::is_empty(dest, ec) || ec;
}

// Whether the directory holds nothing but `.vek`.
bool only_repository(const stdfs::path& dest) {
  std::error_code ec;
  int entries = 0;
  bool repository = false;
  for (const auto& entry : stdfs::directory_iterator(dest, ec)) {
    ++entries;
    repository = entry.path().filename() == ".vek";
  }
  return !ec && entries == 1 && repository;
}

// A clone killed midway left its repository marked: with nothing beside it, it is taken away
// and the clone starts over; with files beside it (a checkout under way) the user decides, and
// is told what to remove. An unmarked repository alone is named too, as what stands in the way.
Outcome clear_unfinished(const stdfs::path& dest) {
  const std::string shown = ui::escape_path(dest.string());
  if (!sync::unfinished_clone(dest)) {
    if (only_repository(dest))
      return fail("destination " + shown + " already holds a repository; remove " +
                  ui::escape_path((dest / ".vek").string()) + " to clone there");
    return 0;
  }
  if (!only_repository(dest))
    return fail("destination " + shown + " holds a clone that did not finish, and files beside it; remove " + shown +
                " and clone again");
  std::error_code ec;
  stdfs::remove_all(dest / ".vek", ec);
  if (ec) return fail("removing the unfinished clone in " + shown + ": " + ec.message());
  print_sync_warnings({"warning: " + shown + " held a clone that did not finish; starting it over"});
  return 0;
}

// Takes back what a failed clone made: every directory the clone created, from the outermost
// (`created`), else the contents of the empty directory it was given. Symbolic links are
// removed, not followed.
void undo_clone(const stdfs::path& dest, const stdfs::path& created) {
  std::error_code ec;
  if (!created.empty()) {
    stdfs::remove_all(created, ec);
    return;
  }
  for (const auto& entry : stdfs::directory_iterator(dest, ec)) {
    std::error_code each;
    stdfs::remove_all(entry.path(), each);
  }
}

// The destination made (from `created`, its outermost missing directory) and locked for this
// clone into `held`; false while another clone holds it. A destination that is not a directory
// is not locked (the checks after refuse it), nor one whose file system cannot lock it.
Result<bool> hold_destination(const stdfs::path& dest, const stdfs::path& created, std::optional<fs::FlockGuard>& held) {
  if (!created.empty())
    if (auto made = fs::posix().create_dirs(dest, store::kDirMode); !made) {
      undo_clone(dest, created);
      return std::unexpected(Error::from_io(std::move(made.error())));
    }
  std::error_code ec;
  if (!stdfs::is_directory(stdfs::symlink_status(dest, ec))) return true;
  auto lock = fs::FlockGuard::try_directory(dest);
  if (!lock) return true;
  if (!*lock) return false;
  held = std::move(*lock);
  return true;
}

}  // namespace

Outcome clone(const Text& url, const OptPath& dest, const OptText& max_blob, const TextList& sparse,
              std::optional<std::uint32_t> depth) {
  sync::CloneOptions options;
  if (max_blob) {
    auto size = config::parse_size(*max_blob);
    if (!size) return std::unexpected(Report::from(size.error()));
    options.max_blob = *size;
  }
  // What may be shown or kept of the URL: a password in it is the user's secret.
  const std::string shown = sync::redact_url(url);
  stdfs::path target;
  if (dest) {
    target = *dest;
  } else {
    const std::string derived = default_dest(shown);
    if (derived.empty() || derived == "." || derived == "..")
      return fail("cannot name a directory after " + ui::escape_controls(shown) +
                  "; give one: vek clone URL DIRECTORY");
    target = derived;
  }
  // Held until the clone is done: a second clone into the same destination refuses instead of
  // taking the first one's repository, still marked unfinished, for one a killed clone left.
  const stdfs::path created = first_missing(target);
  std::optional<fs::FlockGuard> held;
  auto mine = hold_destination(target, created, held);
  if (!mine) return std::unexpected(Report::from(mine.error()));
  if (!*mine) return fail("destination " + ui::escape_path(target.string()) + " is in use by another clone; wait for it to finish, or stop it and clone again");
  if (auto cleared = clear_unfinished(target); !cleared) return cleared;
  bool existed = false;
  if (occupied(target, existed))
    return fail("destination " + ui::escape_path(target.string()) + " already exists and is not empty");

  options.paths = sparse;
  options.depth = depth;
  options.settings = sync::ConnectionSettings::from_environment(sync::UrlOrigin::User);
  TransferSpinner spinner("Cloning " + ui::escape_controls(shown) + "\u2026");
  auto repo = sync::clone_into(url, target, options);
  if (!repo) {
    undo_clone(target, created);
    return std::unexpected(Report::from(repo.error()));
  }
  auto heads = repo->current_bookmark_state();
  if (!heads) return std::unexpected(Report::from(heads.error()));
  spinner.finish(ui::success("Cloned") + " into " + ui::bold_path(repo->root) + " " +
                 ui::dim("(" + ui::escape_controls(shown) + ", " +
                         ui::green_bold(ui::escape_controls(repo->config.bookmark)) + " with " +
                         ui::count_noun(heads->size(), "head") + ")"));
  return 0;
}

}  // namespace vek::cli
