#pragma once
// Lock files: mutual exclusion between processes through the file system alone. A lock is a
// file created exclusively that holds its owner's process id; a file whose owner has stopped
// is taken over.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error/error.hpp"
#include "core/fs/fs.hpp"

namespace vek {

// The guard of one held lock file; dropping it deletes the file (a failure is ignored).
class LockFile {
 public:
  LockFile(fs::FileSystem& fs, std::filesystem::path path) : fs_(&fs), path_(std::move(path)) {}
  LockFile(LockFile&& o) noexcept : fs_(o.fs_), path_(std::move(o.path_)) { o.path_.clear(); }
  LockFile& operator=(LockFile&& o) noexcept;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  ~LockFile();

  const std::filesystem::path& path() const { return path_; }

 private:
  fs::FileSystem* fs_;
  std::filesystem::path path_;
};

// The guard of the working-copy lock. Only the outermost take of a thread holds the file.
class WorkingCopyLock {
 public:
  WorkingCopyLock(std::filesystem::path path, std::optional<LockFile> file, bool registered)
      : path_(std::move(path)), file_(std::move(file)), registered_(registered) {}
  WorkingCopyLock(WorkingCopyLock&& o) noexcept;
  WorkingCopyLock& operator=(WorkingCopyLock&&) = delete;
  WorkingCopyLock(const WorkingCopyLock&) = delete;
  WorkingCopyLock& operator=(const WorkingCopyLock&) = delete;
  ~WorkingCopyLock();

  const std::filesystem::path& path() const { return path_; }
  bool holds_file() const { return file_.has_value(); }

 private:
  std::filesystem::path path_;
  std::optional<LockFile> file_;
  bool registered_;
};

namespace workspace {

inline constexpr std::chrono::seconds kWorkingCopyLockWait{60};
inline constexpr std::chrono::seconds kOpLogLockWait{5};
inline constexpr const char* kWorkingCopyLockMessage =
    "another vek process is using this working copy (a checkout or snapshot); try again when it "
    "finishes";
inline constexpr const char* kOpLogLockMessage = "another vek process holds the operation log";

// Knobs of the protocol that tests vary; the defaults are the platform's.
struct LockOptions {
  std::chrono::milliseconds poll{10};
  // Where process liveness is read: `<proc_root>/<pid>`; `<proc_root>/self` tells whether it can be.
  std::filesystem::path proc_root = "/proc";
};

// Takes the lock file at `path`, waiting at most `max_wait` for a live owner. Io for a file
// system failure; Msg `message` when the wait runs out (the file is left as it is).
[[nodiscard]] Result<LockFile> acquire_lock_file(fs::FileSystem& fs, std::filesystem::path path, std::string message,
                                                 std::chrono::milliseconds max_wait,
                                                 const LockOptions& options = {});

// Whether the lock file at `path` is stale: its owner has stopped, or, when that cannot be
// told, it is more than 60 seconds old.
bool lock_file_is_stale(fs::FileSystem& fs, const std::filesystem::path& path, const LockOptions& options = {});

// The per-thread registry of working-copy lock takes.
bool lock_held_by_thread(const std::filesystem::path& path);  // raises the count when held
void register_lock(const std::filesystem::path& path);
void release_lock(const std::filesystem::path& path);

}  // namespace workspace

namespace doctor {
// `<entry>/lock` for every readable entry of `<repo_dir>/workspaces/`, whether or not a lock
// file exists there.
std::vector<std::filesystem::path> find_workspace_locks(const std::filesystem::path& workspaces_dir);
}  // namespace doctor

}  // namespace vek
