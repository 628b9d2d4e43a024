#pragma once
// A file system for tests: passes everything to another one, fails chosen operations on chosen
// paths, can skip fsync to keep tests that write thousands of files fast, and can crash.
//
// A crash (crash_after) happens at a chosen write, sync, rename or other change: from then on
// every operation fails, as if the process had died there, and what a machine losing power at
// that moment could lose is taken back on disk:
// - a file written through `create` keeps only what was synced (an unsynced one ends up empty);
// - a file created, renamed or removed since its directory was last synced is back as it was
//   before (a rename over a file brings the old file back, the moved one to its old name);
// - lock files are gone: their holder died with the process.
// Directories made by create_dirs stay. Writes that do not pass through this file system are
// not taken back, nor are the working copy's changes made through the directory-relative calls
// (create_at, write_handle, rename_at, ...): the working copy is never synced, so a crash
// there is the process dying, not the machine; what it had written stays.
#include <cerrno>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <functional>

#include "core/fs/fs.hpp"

namespace vek::fs {

class FaultyFs final : public FileSystem {
 public:
  enum class Op { Create, Write, Sync, Rename, SyncDir, CreateDirs, Remove, Read, Stat, Lock, Link };
  struct Fault {
    Op op;
    std::string path_part;  // the fault applies to paths containing this text ("" = any)
    int skip = 0;           // matching operations let through before the first failure
    int times = -1;         // failures before the fault is spent; -1 = forever
    int err = EIO;
  };

  explicit FaultyFs(FileSystem& inner = posix()) : inner_(inner) {}

  void inject(Fault f);
  void clear();
  // When set, file and directory syncs succeed without reaching the disk.
  void set_skip_sync(bool skip) { skip_sync_ = skip; }
  int failures() const;  // how many operations were failed so far
  std::string last_failed_path() const;  // the path of the last operation failed

  // Lets `changes` changing operations through, then crashes at the next one. `backup_dir`
  // (on the same file system as the files written) keeps what a crash may have to bring back.
  void crash_after(int changes, const Path& backup_dir);
  bool crashed() const;
  int changes() const;  // changing operations let through so far

  // Every operation checked from now on, in the order they came (a rename's `other` is its
  // target), for tests of what a caller does in which order.
  struct Logged {
    Op op;
    std::string path, other;
  };
  void start_log();
  std::vector<Logged> logged() const;
  // Each early writeback a file asked for (WritableFile::start_writeback): its path and how
  // much it had written then, in the order asked.
  std::vector<std::pair<std::string, std::uint64_t>> writebacks() const;
  // Run before each rename reaches the disk (another process acting in between), or none.
  void before_rename(std::function<void(const Path& from, const Path& to)> act) { before_rename_ = std::move(act); }

  IoResult<std::unique_ptr<WritableFile>> create(const Path& path, mode_t mode, bool exclusive) override;
  IoResult<std::unique_ptr<ReadableFile>> open_read(const Path& path) override;
  IoResult<std::unique_ptr<ReadableFile>> open_read_regular(const Path& path) override;
  IoResult<void> link(const Path& from, const Path& to) override;
  IoResult<Bytes> read_file(const Path& path) override;
  IoResult<void> rename(const Path& from, const Path& to) override;
  IoResult<void> sync_dir(const Path& dir) override;
  IoResult<void> create_dirs(const Path& dir, mode_t mode) override;
  IoResult<std::vector<DirEntry>> list_dir(const Path& dir) override;
  IoResult<void> remove_file(const Path& path) override;
  IoResult<void> remove_dir(const Path& dir) override;
  IoResult<FileInfo> stat(const Path& path) override;
  IoResult<void> touch(const Path& path) override;
  IoResult<FileBytes> map_file(const Path& path, std::uint64_t map_at_least) override;
  IoResult<FileBytes> map_file_within(const Path& path, std::uint64_t map_at_least, std::uint64_t max_size,
                                      FileInfo& info) override;
  IoResult<FileBytes> read_then_map(const Path& path, std::uint64_t map_at_least, std::uint64_t max_size,
                                    FileInfo& info, const std::function<void(ByteView)>& read) override;
  IoResult<std::unique_ptr<MappableFile>> open_to_map(const Path& path, std::uint64_t max_size) override;
  IoResult<bool> create_lock(const Path& path, std::string_view text) override;
  IoResult<LockLook> look_at_lock(const Path& path) override;
  void remove_if_same(const Path& path, std::uint64_t dev, std::uint64_t ino) override;
  void remove_quietly(const Path& path) override;
  int open_dir_handle(const Path& dir) override { return inner_.open_dir_handle(dir); }
  int open_parent_beneath(int root_fd, std::string_view rel, std::string& name) override {
    return inner_.open_parent_beneath(root_fd, rel, name);
  }
  bool stat_at(int dir_fd, const char* name, struct ::stat& st) override;
  int open_read_at(int dir_fd, const char* name) override;
  std::optional<std::string> read_link_at(int dir_fd, const char* name, int& err) override;
  IoResult<FileInfo> stat_nofollow(const Path& path) override;
  IoResult<void> set_mode(const Path& path, mode_t mode) override;
  int locate_beneath(int root_fd, const char* rel) override { return inner_.locate_beneath(root_fd, rel); }
  // Handles are named by the file they are open on, so a fault's path applies to them too.
  bool exists_at(int dir_fd, const char* name) override;
  int open_dir_listing(const Path& dir) override;
  int open_dir_beneath(int root_fd, const char* rel) override;
  long list_batch(int dir_fd, std::span<char> buf) override;
  bool stat_handle(int fd, struct ::stat& st) override;
  long read_handle(int fd, std::span<std::uint8_t> out) override;
  long read_handle_at(int fd, std::span<std::uint8_t> out, std::uint64_t offset) override;
  // The working copy's changes: failed as Create (create_at, open_write_at, symlink_at), Write
  // (write_handle, truncate_handle, set_mode_handle, set_mode_at, close_handle), CreateDirs
  // (make_dir_at), Remove (remove_at) and Rename (rename_at), each a change a crash stops at.
  int create_at(int dir_fd, const char* name, mode_t mode) override;
  int open_write_at(int dir_fd, const char* name, bool truncate) override;
  bool write_handle(int fd, ByteView data) override;
  std::int64_t handle_position(int fd) override;
  bool rewind_handle(int fd) override;
  bool truncate_handle(int fd, std::uint64_t size) override;
  bool set_mode_handle(int fd, mode_t mode) override;
  bool close_handle(int fd) override;
  bool make_dir_at(int dir_fd, const char* name, mode_t mode) override;
  bool remove_at(int dir_fd, const char* name, bool dir) override;
  bool rename_at(int from_dir, const char* from, int to_dir, const char* to) override;
  bool symlink_at(const char* target, int dir_fd, const char* name) override;
  bool set_mode_at(int dir_fd, const char* name, mode_t mode) override;

  // Whether the operation on this path (or either path of a rename) is to fail now; counts it.
  std::optional<IoError> check(Op op, const std::string& path, const std::string& other = "");
  // The same for the file a handle is open on (its entry `name`, when given); the path is
  // asked of the system only while a fault is set or after a crash.
  std::optional<IoError> check_handle(Op op, int fd, const char* name = nullptr);
  // check_handle for a working-copy change, then the change itself counted (false with errno
  // set when it is failed or the process has crashed).
  bool pass_handle_change(Op op, int fd, const char* name = nullptr);
  bool skip_sync() const { return skip_sync_; }

  // For the files it hands out: the next changing operation (false once crashed), and what
  // a file has written so far and synced.
  [[nodiscard]] bool pass_change();
  [[nodiscard]] bool pass_change_locked();  // the same with mu_ held
  void note_synced(const std::string& path, std::uint64_t len);
  void note_writeback(const std::string& path, std::uint64_t len);

 private:
  std::function<void(const Path&, const Path&)> before_rename_;
  std::vector<std::pair<std::string, std::uint64_t>> writebacks_;  // under mu_
  // A directory entry changed since its directory was last synced.
  struct EntryChange {
    enum class Kind { Created, Renamed, Removed } kind;
    std::string path;    // created, removed, or renamed to
    std::string from;    // renamed from
    std::string backup;  // the file that stood at `path` before, kept aside; "" = none
  };

  bool dead() const;
  std::string keep_aside(const std::string& path);  // under mu_
  void crash();                                     // under mu_

  FileSystem& inner_;
  mutable std::mutex mu_;
  std::vector<Fault> faults_;
  bool logging_ = false;
  std::vector<Logged> log_;
  int failures_ = 0;
  std::string last_failed_;
  bool skip_sync_ = false;

  bool tracking_ = false;
  int changes_left_ = -1;  // -1: no crash planned
  int changes_ = 0;
  bool crashed_ = false;
  std::string backup_dir_;
  int backups_ = 0;
  std::map<std::string, std::uint64_t> unsynced_;  // file: bytes synced so far
  std::vector<EntryChange> entries_;
  std::set<std::string> locks_;
};

}  // namespace vek::fs
