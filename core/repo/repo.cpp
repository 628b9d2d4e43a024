/*
 * Finds a repository from a starting directory, opens it, and looks after the small files beside
 * its object store, such as the id, the configuration and the workspace paths. The search climbs
 * until a `.vek` turns up: a directory there is the repository itself, a regular file points to
 * one elsewhere. Both routes load the configuration and the store before a Repo is built, and read
 * the workspace's bookmark afterwards because it overrides the configured one. Commands that touch
 * the working copy take its lock, which also refuses a checkout that was left half done.
 */
#include "core/repo/repo.hpp"
#include "core/error/try.hpp"

#include "core/util/utf8.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/fs/files.hpp"
#include "core/repo/checkout_journal.hpp"
#include "core/repo/pointer_file.hpp"
#include "core/util/text.hpp"
#include "core/store/atomic.hpp"
#include "core/util/random.hpp"

namespace vek {

namespace stdfs = std::filesystem;

namespace {

std::unexpected<Error> io(IoError e) { return std::unexpected(Error::from_io(std::move(e))); }

std::unexpected<Error> unsupported_format(std::string_view text) {
  return fail_msg("unsupported repository format: " + std::string(repo::trim(text)));
}

}  // namespace

namespace repo {

// VEK_HOME is used as it stands, while `vek` is appended to XDG_CONFIG_HOME. With neither set the
// directory is `.config/vek` below HOME, or below the current directory if HOME is missing too.
stdfs::path user_dir() {
  if (auto home = env_utf8("VEK_HOME")) return stdfs::path(*home);
  if (auto xdg = env_utf8("XDG_CONFIG_HOME")) return stdfs::path(*xdg) / "vek";
  stdfs::path home = env_utf8("HOME").value_or(".");
  return home / ".config" / "vek";
}
stdfs::path user_keys_dir() { return user_dir() / "keys"; }
stdfs::path user_config_path() { return user_dir() / "config.toml"; }

Result<void> clear_write_bits(const stdfs::path& path) {
  // The entry itself, never what a link names: a link in the working copy may point outside
  // it, and a link has no write bits of its own to clear.
  int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io_error("stat", path, errno));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    // close may overwrite errno, so the code is saved before it; the same holds after the chmod
    // below.
    int err = errno;
    ::close(fd);
    return std::unexpected(io_error("stat", path, err));
  }
  int rc = 0;
  // fchmod does not work on a descriptor opened with O_PATH, so the mode is changed through its
  // `/proc` entry, which still means the very file that was examined. The masks drop the file type
  // and the three write bits: 0755 becomes 0555, and 0644 becomes 0444.
  if (!S_ISLNK(st.st_mode)) rc = ::chmod(("/proc/self/fd/" + std::to_string(fd)).c_str(), st.st_mode & 07777 & ~mode_t{0222});
  int err = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(io_error("chmod", path, err));
  return {};
}

Error corrupt_workspace_error() { return Error::msg("corrupt .vek/workspace"); }

}  // namespace repo

Result<Repo> Repo::open(const stdfs::path& start, fs::FileSystem& fs, OpenOptions options) {
  std::error_code ec;
  // Resolving links first makes the climb in open_found follow the real parents. It also means
  // that a start that does not exist fails here.
  stdfs::path canon = stdfs::canonical(start, ec);
  if (ec) return std::unexpected(repo::io_error("resolve", start, ec.value()));
  return open_resolved(canon, fs, std::move(options));
}

// Expects a path that is already canonical, because open_found climbs it by its text alone.
Result<Repo> Repo::open_resolved(const stdfs::path& canon, fs::FileSystem& fs, OpenOptions options) {
  auto repo = open_found(canon, fs);
  if (repo) repo->options_ = std::move(options);
  return repo;
}

Repo Repo::with_options(OpenOptions options) && {
  options_ = std::move(options);
  return std::move(*this);
}

// Climbs from canon to the root and opens the nearest `.vek`. One that cannot be examined, or is
// neither a regular file nor a directory, is passed over and the search goes on above it.
Result<Repo> Repo::open_found(const stdfs::path& canon, fs::FileSystem& fs) {
  for (stdfs::path dir = canon;;) {
    stdfs::path dot = dir / ".vek";
    // One look at `.vek` tells a workspace's pointer file from a repository directory.
    if (auto st = fs.stat(dot)) {
      if (st->is_regular) return open_pointer_file(dir, fs);
      if (st->is_dir) return open_repo_dir(dir, fs);
    }
    stdfs::path parent = dir.parent_path();
    // The root directory is its own parent, which is what ends the climb.
    if (parent == dir || parent.empty())
      return fail_msg(std::string(kNoRepositoryFound) + canon.string() +
                      "; start one with `vek init` or `vek clone URL`");
    dir = std::move(parent);
  }
}

// Opens the repository whose `.vek` directory lies in dir. A bare one has no working copy, so
// neither a workspace id nor a workspace bookmark is read for it.
Result<Repo> Repo::open_repo_dir(const stdfs::path& dir, fs::FileSystem& fs) {
  repo::register_object_checks();
  stdfs::path v = dir / ".vek";
  auto format = repo::read_small_file(v / "format");
  if (!format) return std::unexpected(std::move(format.error()));
  stdfs::path user_config = repo::user_config_path();
  auto cfg = Config::load(user_config, v / "config");
  if (!cfg) return std::unexpected(std::move(cfg.error()));
  bool bare = repo::is_regular_file(v / "bare");
  WorkspaceId ws{};
  if (!bare) {
    auto text = repo::read_small_file(v / "workspace");
    if (!text) return std::unexpected(std::move(text.error()));
    auto id = WorkspaceId::from_hex(repo::trim(*text));
    if (!id) return std::unexpected(repo::corrupt_workspace_error());
    ws = *id;
  }
  auto store = Store::open(v / "objects", fs);
  if (!store) return io(std::move(store.error()));
  Repo r(std::move(*cfg), std::move(*store), fs);
  r.root = dir;
  r.repo_dir = v;
  r.workspace_id = ws;
  r.bare = bare;
  r.user_keys_dir = repo::user_keys_dir();
  r.user_config_path = std::move(user_config);
  if (!bare) r.load_workspace_bookmark();
  // Checked last, so a broken configuration or workspace file is what gets reported.
  if (*format == kFormat2) return r;
  // The upgrade runs on the finished Repo, and its failure fails the opening as well.
  if (*format == kFormat1) {
    if (auto up = r.upgrade_format_1(); !up) return std::unexpected(std::move(up.error()));
    return r;
  }
  return unsupported_format(*format);
}

// Opens a workspace whose `.vek` is a file. The root is the directory holding that file, while
// format, configuration and objects come from the repository it names. The workspace id is taken
// from the pointer file, not from the repository's own `workspace` file.
Result<Repo> Repo::open_pointer_file(const stdfs::path& dir, fs::FileSystem& fs) {
  repo::register_object_checks();
  stdfs::path p = dir / ".vek";
  auto text = repo::read_file(p);
  if (!text) return std::unexpected(std::move(text.error()));
  auto pointer = workspace::parse_pointer_file(*text);
  // The pointer comes from a file in the working tree: only an absolute path to a `.vek`
  // directory is followed, so its meaning never depends on the current directory.
  if (!pointer || !pointer->vekdir.is_absolute() || pointer->vekdir.filename() != ".vek")
    return fail_msg(p.string() + " is not a valid workspace file");
  const stdfs::path& v = pointer->vekdir;
  auto format = repo::read_small_file(v / "format");
  if (!format) return std::unexpected(std::move(format.error()));
  // A format-1 repository is upgraded only when opened directly.
  if (*format != kFormat2) return unsupported_format(*format);
  stdfs::path user_config = repo::user_config_path();
  auto cfg = Config::load(user_config, v / "config");
  if (!cfg) return std::unexpected(std::move(cfg.error()));
  auto store = Store::open(v / "objects", fs);
  if (!store) return io(std::move(store.error()));
  Repo r(std::move(*cfg), std::move(*store), fs);
  r.root = dir;
  r.repo_dir = v;
  r.workspace_id = pointer->id;
  r.bare = false;
  r.user_keys_dir = repo::user_keys_dir();
  r.user_config_path = std::move(user_config);
  r.load_workspace_bookmark();
  return r;
}

// Lets the workspace's own bookmark override the configured one; a file that is missing,
// unreadable or blank leaves the configuration as it is. It needs repo_dir and workspace_id set,
// and has to run again whenever config is replaced, as with_user_dir does.
void Repo::load_workspace_bookmark() {
  auto text = repo::read_small_file(workspace_dir(repo_dir, workspace_id) / "bookmark");
  if (!text) return;
  std::string_view name = repo::trim(*text);
  if (!name.empty()) config.bookmark = std::string(name);
}

bool Repo::is_unbound() const { return repo::is_regular_file(repo_dir / "unbound"); }

// Returns the repository's id, making a random one on first use. An unbound repository answers
// with a default RepoId and creates nothing, which leaves the choice to bind_id.
Result<RepoId> Repo::id() {
  if (is_unbound()) return RepoId{};
  stdfs::path path = repo_dir / "id";
  auto text = repo::read_file(path);
  if (!text && text.error().io().not_found()) {
    // Written to a temporary file and linked into place: the link fails when another process
    // was first, and then its id is the one read below.
    RepoId fresh = RepoId::random();
    std::string hex = fresh.to_hex();
    stdfs::path tmp = repo_dir / (".id.tmp-" + random::hex(6));
    auto wrote = store::write_atomic(tmp, std::string_view(hex), store::kFileMode, *fs_);
    if (!wrote) return io(std::move(wrote.error()));
    auto linked = fs_->link(tmp, path);
    const int err = linked ? 0 : linked.error().code;
    (void)fs_->remove_file(tmp);
    if (linked) {
      // The new name is synced before the id is handed out, so that a crash does not lose an id
      // already in use and let another one be made later.
      if (auto synced = fs_->sync_dir(repo_dir); !synced) return io(std::move(synced.error()));
      return fresh;
    }
    // EEXIST means that another process linked its id first. The fresh one is dropped and the
    // winner's is read, so both processes end up with the same id.
    if (err != EEXIST) return std::unexpected(repo::io_error("write", path, err));
    text = repo::read_file(path);
  }
  if (!text) return std::unexpected(std::move(text.error()));
  auto id = RepoId::from_hex(repo::trim(*text));
  if (!id) return fail_msg("corrupt .vek/id");
  return *id;
}

// Gives an unbound repository its id, once. The `id` file is written before `unbound` is removed:
// if the process stops in between, the repository still counts as unbound and the binding can be
// repeated.
Result<void> Repo::bind_id(const RepoId& id) {
  if (!is_unbound()) return fail_msg("this repository already has an id");
  if (id.is_zero()) return fail_msg("a repository id cannot be all zero");
  if (auto w = store::write_atomic(repo_dir / "id", std::string_view(id.to_hex()), store::kFileMode, *fs_); !w)
    return io(std::move(w.error()));
  if (auto rm = fs_->remove_file(repo_dir / "unbound"); !rm) return io(std::move(rm.error()));
  return {};
}

// Changes the configuration in memory only; save_config writes repo_entries to disk. An empty
// value removes the key from those entries, and a key or value that fails either check leaves them
// untouched.
Result<void> Repo::set_config(std::string_view key, std::string_view value) {
  if (auto ok = config::check_storable(key, value); !ok) return ok;
  if (auto ok = config::apply(config, key, value); !ok) return ok;
  if (value.empty()) config.repo_entries.erase(std::string(key));
  else config.repo_entries[std::string(key)] = std::string(value);
  return {};
}

Result<void> Repo::save_config() { return config::write_file(repo_dir / "config", config.repo_entries); }

Repo Repo::with_user_dir(const stdfs::path& dir) && {
  user_keys_dir = dir / "keys";
  user_config_path = dir / "config.toml";
  // A load that succeeds replaces the whole configuration, including set_config changes not yet
  // saved. If it fails, the earlier configuration stays.
  if (auto cfg = Config::load(user_config_path, repo_dir / "config")) config = std::move(*cfg);
  load_workspace_bookmark();
  return std::move(*this);
}

Result<void> Repo::pack_if_many_loose() { return pack_if_many_loose(store.count_loose_objects(kLooseLimit)); }

// For a caller that has already counted the loose objects; a failed count is passed on as well
// instead of being dropped here.
Result<void> Repo::pack_if_many_loose(fs::IoResult<std::size_t> counted) {
  if (auto done = store::maintain_after_commit(store, std::move(counted)); !done)
    return std::unexpected(Error::from_store(std::move(done.error())));
  return {};
}

stdfs::path Repo::workspace_dir(const stdfs::path& repo_dir, const WorkspaceId& id) {
  return repo_dir / "workspaces" / id.to_hex();
}

Result<void> Repo::write_workspace_path(const stdfs::path& repo_dir, const WorkspaceId& id, const stdfs::path& root,
                                        fs::FileSystem& fs) {
  VEK_TRY(auto staged, stage_workspace_path(repo_dir, id, root, fs));
  if (auto placed = staged.place(); !placed) return io(std::move(placed.error()));
  return {};
}

// Prepares the workspace's `path` file under a temporary name. The real one changes only once the
// caller calls place() on the result, so other work can be done in between.
Result<store::StagedFile> Repo::stage_workspace_path(const stdfs::path& repo_dir, const WorkspaceId& id,
                                                     const stdfs::path& root, fs::FileSystem& fs) {
  stdfs::path dir = workspace_dir(repo_dir, id);
  if (auto made = fs.create_dirs(dir, store::kDirMode); !made) return io(std::move(made.error()));
  std::string text = workspace::format_path_file(root);
  auto staged = store::stage_atomic(dir / "path", std::string_view(text), store::kFileMode, fs);
  if (!staged) return io(std::move(staged.error()));
  return std::move(*staged);
}

Result<WorkingCopyLock> Repo::lock_working_copy(std::chrono::milliseconds max_wait) {
  stdfs::path dir = workspace_dir(repo_dir, workspace_id);
  // Without a working copy there is nothing to guard, so no directory or lock file is made.
  if (bare) return WorkingCopyLock(dir, std::nullopt, false);
  if (auto made = fs_->create_dirs(dir, store::kDirMode); !made) return io(std::move(made.error()));
  stdfs::path path = dir / "lock";
  // A thread that already holds the lock gets a result without a file of its own, so nested calls
  // do not wait for themselves. This path also skips the check for an interrupted checkout below.
  if (workspace::lock_held_by_thread(path)) return WorkingCopyLock(path, std::nullopt, true);
  auto file = workspace::acquire_lock_file(*fs_, path, workspace::kWorkingCopyLockMessage, max_wait);
  if (!file) return std::unexpected(std::move(file.error()));
  // Registered only after the file lock is held; this is what lets lock_held_by_thread recognise a
  // nested call.
  workspace::register_lock(path);
  WorkingCopyLock lock(path, std::move(*file), true);
  // Files half moved to another state are no one's edits: nothing looks at them as such.
  if (auto r = repo::refuse_interrupted_checkout(*this); !r) return std::unexpected(std::move(r.error()));
  return lock;
}

}  // namespace vek
