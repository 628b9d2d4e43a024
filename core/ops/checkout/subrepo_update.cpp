// Bringing one nested repository to the pin a state records for it.
#include <fcntl.h>

#include <algorithm>
#include <cctype>
#include <system_error>

#include "core/util/hex.hpp"
#include "core/ops/checkout/check_out.hpp"
#include "core/ops/checkout/write_files.hpp"
#include "core/repo/load.hpp"
#include "core/repo/repo.hpp"
#include "core/state/state.hpp"
#include "core/ops/subrepo/subrepo.hpp"
#include "core/ops/subrepo/sync_hooks.hpp"

namespace vek {

namespace {

using Kind = SubrepoStatus::Kind;

// Nested repositories are looked at and opened through the file system of the repository
// that holds them.
bool has_entry(fs::FileSystem& fs, const std::filesystem::path& p) { return fs.stat(p).has_value(); }

// The commit id comes from a stored state, and git reads an argument that begins with "-" as
// an option: only plain hexadecimal ids reach its command line.
bool is_commit_id(std::string_view sha) {
  return !sha.empty() && sha.size() <= 64 &&
         hex::is_hex(sha);
}

bool pins_agree(const SubrepoPin& current, const SubrepoPin& wanted) {
  if (const auto* w = std::get_if<GitPin>(&wanted)) {
    const auto* c = std::get_if<GitPin>(&current);
    return c != nullptr && c->sha == w->sha;
  }
  const auto* c = std::get_if<VekPin>(&current);
  if (c == nullptr) return false;
  std::vector<Hash> a = c->heads, b = std::get<VekPin>(wanted).heads;
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a == b;
}

// A Git clone of the declared URL into `dir`; its outcome as a status.
SubrepoStatus clone_git(const std::string& url, const std::string& resolved, const std::filesystem::path& dir) {
  auto ran = subrepo::git_clone(resolved, dir, std::nullopt, subrepo::UrlFrom::Declaration);
  if (!ran) return SubrepoStatus::failed("cloning " + url + ": " + ran.error());
  if (!ran->ok) {
    std::string failed = "cloning " + url + ": git clone " + url + " failed";
    if (!ran->git_says.empty()) failed += ": " + ran->git_says;
    return SubrepoStatus::failed(std::move(failed), subrepo::file_transport_hint(ran->git_says).value_or(""));
  }
  return SubrepoStatus::of(Kind::Updated);
}

SubrepoStatus update_git(const std::filesystem::path& dir, const GitPin& pin) {
  if (!is_commit_id(pin.sha)) return SubrepoStatus::failed("the pinned commit " + pin.sha + " is not a commit id");
  if (!subrepo::run_git(dir, {"cat-file", "-e", pin.sha + "^{commit}"})) {
    auto fetched = subrepo::run_git(dir, {"fetch", "-q", "origin"});
    if (!fetched) return SubrepoStatus::failed(fetched.error().to_string());
  }
  auto moved = subrepo::run_git(dir, {"checkout", "-q", "--detach", pin.sha});
  if (!moved) return SubrepoStatus::failed(moved.error().to_string());
  return SubrepoStatus::of(Kind::Updated);
}

Result<SubrepoStatus> update_vek(fs::FileSystem& fs, const std::filesystem::path& dir, const VekPin& pin,
                                 const OpenOptions& options) {
  auto nested = Repo::open(dir, fs, options);
  if (!nested) return std::unexpected(std::move(nested.error()));
  // Every pinned change and what it depends on must be here before the checkout starts; what
  // is missing may come from the nested repository's own remote.
  if (auto have = repo::load_state(*nested, pin.heads); !have) {
    auto fetch = subrepo::sync_hooks().fetch;
    auto fetched = fetch ? fetch(*nested) : Result<void>{};
    if (!fetched)
      return SubrepoStatus::failed("the pinned changes are not in the nested repository, and fetching them failed: " +
                                   fetched.error().to_string());
    if (auto again = repo::load_state(*nested, pin.heads); !again)
      return SubrepoStatus::failed("the pinned changes are not in the nested repository: " + again.error().to_string());
  }
  if (auto out = checkout::check_out(*nested, pin.heads, false, "vek submodule update"); !out)
    return SubrepoStatus::failed(out.error().to_string());
  // The bookmark moves to the pin only when that loses nothing it holds.
  const std::string bookmark = nested->config.bookmark;
  std::vector<Hash> held;
  if (auto b = nested->current_bookmark_state()) held = std::move(*b);
  std::uint64_t newer = 0;
  if (auto t = nested->state_for_changes(held, pin.heads)) newer = t->lost_count;
  if (newer == 0) {
    (void)nested->set_bookmark(bookmark, pin.heads);
    return SubrepoStatus::of(Kind::Updated);
  }
  return SubrepoStatus::bookmark_kept(bookmark, newer);
}

}  // namespace

Result<SubrepoStatus> checkout::update_subrepos(Repo& repo, std::string_view path, const SubrepoPin& pin, bool clone) {
  // The path comes from a stored state: it must name a place inside the working copy.
  auto dir_or = checkout::safe_path(repo.file_system(), repo.root, path);
  if (!dir_or) return std::unexpected(std::move(dir_or.error()));
  const std::filesystem::path dir = std::move(*dir_or);
  const SubrepoDeclarations declared = subrepo::read_vekmodules(repo.root);
  const auto entry = declared.find(std::string(path));
  std::optional<std::string> setting;
  if (entry != declared.end()) setting = entry->second.ref_name;

  SubrepoStatus kept = SubrepoStatus::of(Kind::Unchanged);
  if (!has_entry(repo.file_system(), dir / ".vek") && !has_entry(repo.file_system(), dir / ".git")) {
    if (!clone) return SubrepoStatus::of(Kind::NotPresent);
    if (entry == declared.end()) return SubrepoStatus::failed("no .vekmodules entry to clone from");
    const std::string& url = entry->second.url;
    if (auto ok = subrepo::check_url(url); !ok) return SubrepoStatus::failed("cloning " + url + ": " + ok.error().to_string());
    if (auto made = repo.file_system().create_dirs(dir.parent_path(), 0777); !made)
      return std::unexpected(Error::from_io(IoError::from_errno(made.error().code)));
    // A link at the subrepo's place would take the clone wherever it points.
    if (auto st = repo.file_system().stat_nofollow(dir); st && st->is_symlink)
      return SubrepoStatus::failed("refusing to write through symlink " + dir.string());
    // An empty directory git would refuse; anything else stays.
    (void)repo.file_system().remove_at(AT_FDCWD, dir.c_str(), true);
    if (std::holds_alternative<GitPin>(pin)) {
      kept = clone_git(url, subrepo::resolve_url(repo.root, url), dir);
    } else {
      auto clone = subrepo::sync_hooks().clone;
      if (!clone) return SubrepoStatus::failed("cloning " + url + ": this program cannot reach remotes");
      if (auto made = clone(repo, url, dir); !made) return SubrepoStatus::failed("cloning " + url + ": " + made.error().to_string());
      kept = SubrepoStatus::of(Kind::Updated);
    }
    if (kept.kind != Kind::Updated) return kept;
  }

  auto current = subrepo::current_pin(dir, setting);
  if (!current) return std::unexpected(std::move(current.error()));
  if (pins_agree(*current, pin)) return kept;
  auto dirty = subrepo::git_status_dirty(dir, repo.options());
  if (!dirty) return std::unexpected(std::move(dirty.error()));
  if (*dirty) return SubrepoStatus::of(Kind::Dirty);
  if (const auto* g = std::get_if<GitPin>(&pin)) return update_git(dir, *g);
  return update_vek(repo.file_system(), dir, std::get<VekPin>(pin), repo.options());
}

}  // namespace vek
