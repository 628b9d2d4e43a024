#include "core/repo/lock.hpp"

#include <unistd.h>

#include <ctime>
#include <map>
#include <thread>

#include "core/fs/files.hpp"
#include "core/util/text.hpp"

namespace vek {

namespace stdfs = std::filesystem;

LockFile& LockFile::operator=(LockFile&& o) noexcept {
  if (this != &o) {
    if (!path_.empty()) fs_->remove_quietly(path_);
    fs_ = o.fs_;
    path_ = std::move(o.path_);
    o.path_.clear();
  }
  return *this;
}

LockFile::~LockFile() {
  if (!path_.empty()) fs_->remove_quietly(path_);
}

WorkingCopyLock::WorkingCopyLock(WorkingCopyLock&& o) noexcept
    : path_(o.path_), file_(std::move(o.file_)), registered_(o.registered_) {
  o.file_.reset();
  o.registered_ = false;
}

WorkingCopyLock::~WorkingCopyLock() {
  if (registered_) workspace::release_lock(path_);
  file_.reset();
}

namespace workspace {

namespace {

constexpr std::int64_t kOldAfterSeconds = 60;

bool pid_text_is(std::string_view text, std::uint32_t& pid) {
  auto n = repo::parse_u64(repo::trim(text));
  if (!n || *n > 0xffffffffULL) return false;
  pid = static_cast<std::uint32_t>(*n);
  return true;
}

bool path_exists(fs::FileSystem& fs, const stdfs::path& p) { return fs.stat(p).has_value(); }

// Creates `path` exclusively and writes this process's id into it. Nothing when the file
// exists already; a failed write removes the file again.
Result<bool> create_with_pid(fs::FileSystem& fs, const stdfs::path& path, std::string_view what) {
  auto made = fs.create_lock(path, std::to_string(::getpid()));
  if (!made) return std::unexpected(repo::io_error(what, path, made.error().code));
  return *made;
}

// What one look at a lock file found: whether it was there, whether its holder is gone, and
// which file it was, so that only that very file is ever removed.
struct Judgement {
  bool exists = false;
  bool stale = false;
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
};

Judgement judge(fs::FileSystem& fs, const stdfs::path& path, const LockOptions& options);

// Removes `path` only while it is still the file that was judged: a lock that vanished and was
// created anew by a live holder in the meantime must survive.
void unlink_if_same(fs::FileSystem& fs, const stdfs::path& path, const Judgement& j) {
  fs.remove_if_same(path, j.dev, j.ino);
}

// A stale lock is removed only while holding `<lock>.break`, created exclusively. Then no
// other waiter can delete the lock file between our judgement and our unlink, so a lock that
// another waiter took over in the meantime (and whose owner is alive) is never removed.
// Returns true when the stale file is gone and creating the lock should be tried at once.
Result<bool> remove_stale(fs::FileSystem& fs, const stdfs::path& path, const LockOptions& options) {
  stdfs::path brk = path;
  brk += ".break";
  auto made = create_with_pid(fs, brk, "create lock file");
  if (!made) return std::unexpected(std::move(made.error()));
  if (!*made) {
    // Another waiter is breaking it; its break file is held for an instant only, unless that
    // waiter stopped inside it.
    Judgement b = judge(fs, brk, options);
    if (b.exists && b.stale) unlink_if_same(fs, brk, b);
    return false;
  }
  Judgement j = judge(fs, path, options);
  if (j.exists && j.stale) unlink_if_same(fs, path, j);
  fs.remove_quietly(brk);
  return !j.exists || j.stale;
}

Judgement judge(fs::FileSystem& fs, const stdfs::path& path, const LockOptions& options) {
  Judgement j;
  auto look = fs.look_at_lock(path);
  if (!look) {
    j.stale = true;  // nothing holds it
    return j;
  }
  j.exists = true;
  bool old = true;
  if (look->have_stat) {
    j.dev = look->dev;
    j.ino = look->ino;
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    std::int64_t age = static_cast<std::int64_t>(now.tv_sec) - look->mtime.sec;
    if (now.tv_nsec < static_cast<long>(look->mtime.nsec)) --age;  // whole seconds, rounded down
    old = age > kOldAfterSeconds;
  }
  bool can_test = path_exists(fs, options.proc_root / "self");
  std::uint32_t pid = 0;
  if (!look->text || !pid_text_is(*look->text, pid) || !can_test) {
    j.stale = old;
    return j;
  }
  j.stale = !path_exists(fs, options.proc_root / std::to_string(pid));
  return j;
}

}  // namespace

bool lock_file_is_stale(fs::FileSystem& fs, const stdfs::path& path, const LockOptions& options) {
  return judge(fs, path, options).stale;
}

Result<LockFile> acquire_lock_file(fs::FileSystem& fs, stdfs::path path, std::string message,
                                   std::chrono::milliseconds max_wait, const LockOptions& options) {
  auto deadline = std::chrono::steady_clock::now() + max_wait;
  for (;;) {
    auto made = create_with_pid(fs, path, "create lock file");
    if (!made) return std::unexpected(std::move(made.error()));
    if (*made) return LockFile(fs, std::move(path));
    if (lock_file_is_stale(fs, path, options)) {
      auto removed = remove_stale(fs, path, options);
      if (!removed) return std::unexpected(std::move(removed.error()));
      if (*removed) continue;
    }
    if (std::chrono::steady_clock::now() >= deadline) return fail_msg(std::move(message));
    std::this_thread::sleep_for(options.poll);
  }
}

namespace {
thread_local std::map<stdfs::path, std::size_t> held_by_thread;
}  // namespace

bool lock_held_by_thread(const stdfs::path& path) {
  auto it = held_by_thread.find(path);
  if (it == held_by_thread.end()) return false;
  ++it->second;
  return true;
}

void register_lock(const stdfs::path& path) { held_by_thread[path] = 1; }

void release_lock(const stdfs::path& path) {
  auto it = held_by_thread.find(path);
  if (it == held_by_thread.end()) return;
  if (--it->second == 0) held_by_thread.erase(it);
}

}  // namespace workspace

namespace doctor {

std::vector<stdfs::path> find_workspace_locks(const stdfs::path& workspaces_dir) {
  std::vector<stdfs::path> out;
  std::error_code ec;
  stdfs::directory_iterator it(workspaces_dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) out.push_back(it->path() / "lock");
  return out;
}

}  // namespace doctor

}  // namespace vek
