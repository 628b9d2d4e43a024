#include "core/repo/lock.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <thread>

#include "core/fs/files.hpp"
#include "core/util/text.hpp"

namespace vek {

namespace fs = std::filesystem;

LockFile& LockFile::operator=(LockFile&& o) noexcept {
  if (this != &o) {
    if (!path_.empty()) ::unlink(path_.c_str());
    path_ = std::move(o.path_);
    o.path_.clear();
  }
  return *this;
}

LockFile::~LockFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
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

bool path_exists(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// Creates `path` exclusively and writes this process's id into it. Nothing when the file
// exists already; a failed write removes the file again.
Result<bool> create_with_pid(const fs::path& path, std::string_view what) {
  int fd;
  do fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    return std::unexpected(repo::io_error(what, path, errno));
  }
  std::string pid = std::to_string(::getpid());
  std::size_t done = 0;
  while (done < pid.size()) {
    ssize_t n = ::write(fd, pid.data() + done, pid.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(path.c_str());
      return std::unexpected(repo::io_error(what, path, err));
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return true;
}

// What one look at a lock file found: whether it was there, whether its holder is gone, and
// which file it was, so that only that very file is ever removed.
struct Judgement {
  bool exists = false;
  bool stale = false;
  dev_t dev = 0;
  ino_t ino = 0;
};

Judgement judge(const fs::path& path, const LockOptions& options);

// Removes `path` only while it is still the file that was judged: a lock that vanished and was
// created anew by a live holder in the meantime must survive.
void unlink_if_same(const fs::path& path, const Judgement& j) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && st.st_dev == j.dev && st.st_ino == j.ino) ::unlink(path.c_str());
}

// A stale lock is removed only while holding `<lock>.break`, created exclusively. Then no
// other waiter can delete the lock file between our judgement and our unlink, so a lock that
// another waiter took over in the meantime (and whose owner is alive) is never removed.
// Returns true when the stale file is gone and creating the lock should be tried at once.
Result<bool> remove_stale(const fs::path& path, const LockOptions& options) {
  fs::path brk = path;
  brk += ".break";
  auto made = create_with_pid(brk, "create lock file");
  if (!made) return std::unexpected(std::move(made.error()));
  if (!*made) {
    // Another waiter is breaking it; its break file is held for an instant only, unless that
    // waiter stopped inside it.
    Judgement b = judge(brk, options);
    if (b.exists && b.stale) unlink_if_same(brk, b);
    return false;
  }
  Judgement j = judge(path, options);
  if (j.exists && j.stale) unlink_if_same(path, j);
  ::unlink(brk.c_str());
  return !j.exists || j.stale;
}

Judgement judge(const fs::path& path, const LockOptions& options) {
  Judgement j;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    j.stale = true;  // nothing holds it
    return j;
  }
  j.exists = true;
  bool old = true;
  struct stat st;
  if (::fstat(fd, &st) == 0) {
    j.dev = st.st_dev;
    j.ino = st.st_ino;
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    std::int64_t age = static_cast<std::int64_t>(now.tv_sec) - static_cast<std::int64_t>(st.st_mtim.tv_sec);
    if (now.tv_nsec < st.st_mtim.tv_nsec) --age;  // whole seconds, rounded down
    old = age > kOldAfterSeconds;
  }
  bool can_test = path_exists(options.proc_root / "self");
  char buf[64];
  ssize_t n;
  do n = ::read(fd, buf, sizeof buf);
  while (n < 0 && errno == EINTR);
  // A longer file cannot hold a process id; read one more byte to tell.
  char extra;
  bool longer = n == static_cast<ssize_t>(sizeof buf) && ::read(fd, &extra, 1) > 0;
  ::close(fd);
  std::uint32_t pid = 0;
  if (n < 0 || longer || !pid_text_is(std::string_view(buf, static_cast<std::size_t>(n)), pid) || !can_test) {
    j.stale = old;
    return j;
  }
  j.stale = !path_exists(options.proc_root / std::to_string(pid));
  return j;
}

}  // namespace

bool lock_file_is_stale(const fs::path& path, const LockOptions& options) { return judge(path, options).stale; }

Result<LockFile> acquire_lock_file(fs::path path, std::string message, std::chrono::milliseconds max_wait,
                                   const LockOptions& options) {
  auto deadline = std::chrono::steady_clock::now() + max_wait;
  for (;;) {
    auto made = create_with_pid(path, "create lock file");
    if (!made) return std::unexpected(std::move(made.error()));
    if (*made) return LockFile(std::move(path));
    if (lock_file_is_stale(path, options)) {
      auto removed = remove_stale(path, options);
      if (!removed) return std::unexpected(std::move(removed.error()));
      if (*removed) continue;
    }
    if (std::chrono::steady_clock::now() >= deadline) return fail_msg(std::move(message));
    std::this_thread::sleep_for(options.poll);
  }
}

namespace {
thread_local std::map<fs::path, std::size_t> held_by_thread;
}  // namespace

bool lock_held_by_thread(const fs::path& path) {
  auto it = held_by_thread.find(path);
  if (it == held_by_thread.end()) return false;
  ++it->second;
  return true;
}

void register_lock(const fs::path& path) { held_by_thread[path] = 1; }

void release_lock(const fs::path& path) {
  auto it = held_by_thread.find(path);
  if (it == held_by_thread.end()) return;
  if (--it->second == 0) held_by_thread.erase(it);
}

}  // namespace workspace

namespace doctor {

std::vector<fs::path> find_workspace_locks(const fs::path& workspaces_dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(workspaces_dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) out.push_back(it->path() / "lock");
  return out;
}

}  // namespace doctor

}  // namespace vek
