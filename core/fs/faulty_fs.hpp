#pragma once
// A file system for tests: passes everything to another one, fails chosen operations on chosen
// paths, and can skip fsync to keep tests that write thousands of files fast.
#include <mutex>
#include <string>
#include <vector>

#include "core/fs/fs.hpp"

namespace vek::fs {

class FaultyFs final : public FileSystem {
 public:
  enum class Op { Create, Write, Sync, Rename, SyncDir, CreateDirs, Remove };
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

  IoResult<std::unique_ptr<WritableFile>> create(const Path& path, mode_t mode, bool exclusive) override;
  IoResult<std::unique_ptr<ReadableFile>> open_read(const Path& path) override { return inner_.open_read(path); }
  IoResult<Bytes> read_file(const Path& path) override { return inner_.read_file(path); }
  IoResult<void> rename(const Path& from, const Path& to) override;
  IoResult<void> sync_dir(const Path& dir) override;
  IoResult<void> create_dirs(const Path& dir, mode_t mode) override;
  IoResult<std::vector<DirEntry>> list_dir(const Path& dir) override { return inner_.list_dir(dir); }
  IoResult<void> remove_file(const Path& path) override;
  IoResult<void> remove_dir(const Path& dir) override { return inner_.remove_dir(dir); }
  IoResult<FileInfo> stat(const Path& path) override { return inner_.stat(path); }
  IoResult<void> touch(const Path& path) override { return inner_.touch(path); }

  // Whether the operation on this path (or either path of a rename) is to fail now; counts it.
  std::optional<IoError> check(Op op, const std::string& path, const std::string& other = "");
  bool skip_sync() const { return skip_sync_; }

 private:
  FileSystem& inner_;
  mutable std::mutex mu_;
  std::vector<Fault> faults_;
  int failures_ = 0;
  bool skip_sync_ = false;
};

}  // namespace vek::fs
