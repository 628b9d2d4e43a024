// Creating a repository: the `.vek` layout, the main workspace with its empty working-copy
// change, and the first operation.
#include <algorithm>

#include "core/objects/clock.hpp"
#include "core/repo/repo.hpp"
#include "core/store/atomic.hpp"
#include "core/util/random.hpp"

namespace vek {

namespace stdfs = std::filesystem;

namespace {

std::unexpected<Error> io(IoError e) { return std::unexpected(Error::from_io(std::move(e))); }
std::unexpected<Error> store_err(StoreError e) { return std::unexpected(Error::from_store(std::move(e))); }

}  // namespace

namespace repo {

// Builds the change only in memory; storing it is left to the caller, as `Repo::create` does with
// `put`. Without an `author_key` in the config the author keeps its default value.
Change new_working_copy_change(const Config& config, std::vector<Hash> deps, std::string message) {
  Change c;
  c.version = 3;
  c.kind = ChangeKind::WorkingCopy;
  c.change_id = ChangeId::random();
  if (config.author_key) c.author = *config.author_key;
  c.hlc = Hlc{objects::now_ms(), 0};
  // Sorting must come first, because `unique` drops only neighbouring duplicates: {b, a, b}
  // becomes {a, b, b} and then {a, b}.
  std::sort(deps.begin(), deps.end());
  deps.erase(std::unique(deps.begin(), deps.end()), deps.end());
  c.deps = std::move(deps);
  c.message = std::move(message);
  return c;
}

Result<Repo> init(const stdfs::path& path) { return init_with_id(path, RepoId::random()); }
Result<Repo> init_with_id(const stdfs::path& path, const RepoId& id) {
  return Repo::create(path, id, false, fs::posix());
}
Result<Repo> init_marked(const stdfs::path& path, const RepoId& id, const std::string& name, const std::string& text) {
  return Repo::create(path, id, false, fs::posix(), std::pair(name, text));
}
// Passing no id makes `Repo::create` write an `unbound` file in place of `id`.
Result<Repo> init_bare(const stdfs::path& path) { return Repo::create(path, std::nullopt, true, fs::posix()); }
Result<Repo> init_bare_with_id(const stdfs::path& path, const RepoId& id) {
  return Repo::create(path, id, true, fs::posix());
}

}  // namespace repo

// Order matters here: an existing `.vek` is refused before anything is written into it, the layout
// files and config come next, then the object store is opened, and the first operation is recorded
// last. Each failing step returns its error at once.
Result<Repo> Repo::create(const stdfs::path& path, const std::optional<RepoId>& id, bool bare, fs::FileSystem& fs,
                          const std::optional<std::pair<std::string, std::string>>& mark) {
  repo::register_object_checks();
  if (auto made = fs.create_dirs(path, store::kDirMode); !made) return io(std::move(made.error()));
  std::error_code ec;
  // The directory was created above, so it can be resolved to an absolute path without links; if
  // that still fails, the path is used as given.
  stdfs::path root = stdfs::canonical(path, ec);
  if (ec) root = path;
  stdfs::path v = root / ".vek";
  // `symlink_status` does not follow links, so even a dangling link named `.vek` counts as an
  // existing repository.
  if (stdfs::exists(stdfs::symlink_status(v, ec)))
    return fail_msg(root.string() + " is already a vek repository");
  auto write = [&](const std::string& name, std::string_view text) -> Result<void> {
    if (auto w = store::write_atomic(v / name, text, store::kFileMode, fs); !w) return io(std::move(w.error()));
    return {};
  };
  // The mark goes in before every other file, so a creation that stops partway already carries it.
  if (mark) {
    if (auto made = fs.create_dirs(v, store::kDirMode); !made) return io(std::move(made.error()));
    if (auto w = write(mark->first, mark->second); !w) return std::unexpected(std::move(w.error()));
  }
  if (auto made = fs.create_dirs(v / "ops", store::kDirMode); !made) return io(std::move(made.error()));
  if (auto w = write("format", kFormat2); !w) return std::unexpected(std::move(w.error()));
  // An unbound repository has no id of its own until a push gives it one.
  if (auto w = id ? write("id", id->to_hex()) : write("unbound", ""); !w) return std::unexpected(std::move(w.error()));
  // For `bare` and `unbound` the file's presence is the whole message; both are written empty.
  if (bare)
    if (auto w = write("bare", ""); !w) return std::unexpected(std::move(w.error()));
  stdfs::path user_config = repo::user_config_path();
  auto cfg = Config::load(user_config, v / "config");
  if (!cfg) return std::unexpected(std::move(cfg.error()));
  // The config was loaded from the user's file and the repository's together, but only
  // `repo_entries` is written here.
  if (auto w = config::write_file(v / "config", cfg->repo_entries); !w) return std::unexpected(std::move(w.error()));
  // A bare repository keeps this value-initialized id and gets no `workspace` file.
  WorkspaceId ws{};
  if (!bare) {
    ws = WorkspaceId::random();
    if (auto w = write("workspace", ws.to_hex()); !w) return std::unexpected(std::move(w.error()));
  }
  auto store = Store::open(v / "objects", fs);
  if (!store) return io(std::move(store.error()));
  // `cfg` and `store` are moved from here on; later steps must go through `r.config` and
  // `r.store`.
  Repo r(std::move(*cfg), std::move(*store), fs);
  r.root = root;
  r.repo_dir = v;
  r.workspace_id = ws;
  r.bare = bare;
  r.user_keys_dir = repo::user_keys_dir();
  r.user_config_path = std::move(user_config);

  View view;
  if (!bare) {
    if (auto w = write_workspace_path(v, ws, root, fs); !w) return std::unexpected(std::move(w.error()));
    // The workspace starts on a change with no dependencies and an empty message.
    Change wc = repo::new_working_copy_change(r.config, {}, "");
    auto wc_hash = r.store.put(ObjectKind::Change, wc.encode());
    if (!wc_hash) return store_err(std::move(wc_hash.error()));
    view.workspaces[ws] = *wc_hash;
  }
  // Bare or not, the configured bookmark starts at the stored empty state.
  auto empty = r.store.put_state({});
  if (!empty) return store_err(std::move(empty.error()));
  view.bookmarks[r.config.bookmark] = *empty;
  // There is no earlier operation to name, hence `nullopt`. The objects the view points to are
  // already stored by now.
  auto op = r.record_op(std::nullopt, bare ? "vek init --bare" : "vek init", std::move(view));
  if (!op) return std::unexpected(std::move(op.error()));
  return r;
}

}  // namespace vek
