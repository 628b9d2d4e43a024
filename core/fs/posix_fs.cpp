#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/fs/fs.hpp"

namespace vek::fs {
namespace {

IoError last_error() { return IoError::from_errno(errno); }

class PosixWritable final : public WritableFile {
 public:
  explicit PosixWritable(int fd) : fd_(fd) {}
  ~PosixWritable() override {
    if (fd_ >= 0) ::close(fd_);
  }
  IoResult<void> append(ByteView data) override {
    const std::uint8_t* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
      ssize_t n = ::write(fd_, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return io_fail(last_error());
      }
      if (n == 0) return io_fail(IoError{EIO, "failed to write whole buffer"});
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    return {};
  }
  IoResult<void> sync() override {
    while (::fsync(fd_) != 0) {
      if (errno != EINTR) return io_fail(last_error());
    }
    return {};
  }
  IoResult<void> close() override {
    int fd = fd_;
    fd_ = -1;
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return io_fail(last_error());
    return {};
  }

 private:
  int fd_;
};

class PosixReadable final : public ReadableFile {
 public:
  explicit PosixReadable(int fd) : fd_(fd) {}
  ~PosixReadable() override { ::close(fd_); }
  IoResult<void> read_exact_at(std::uint64_t offset, std::span<std::uint8_t> out) const override {
    std::size_t done = 0;
    while (done < out.size()) {
      ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return io_fail(last_error());
      }
      if (n == 0) return io_fail(IoError{EIO, "failed to fill whole buffer"});
      done += static_cast<std::size_t>(n);
    }
    return {};
  }
  IoResult<std::uint64_t> size() const override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return io_fail(last_error());
    return static_cast<std::uint64_t>(st.st_size);
  }

 private:
  int fd_;
};

class PosixFs final : public FileSystem {
 public:
  IoResult<std::unique_ptr<WritableFile>> create(const Path& path, mode_t mode, bool exclusive) override {
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
    int fd;
    do {
      fd = ::open(path.c_str(), flags, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return io_fail(last_error());
    return std::make_unique<PosixWritable>(fd);
  }

  IoResult<std::unique_ptr<ReadableFile>> open_read(const Path& path) override {
    int fd;
    do {
      fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return io_fail(last_error());
    return std::make_unique<PosixReadable>(fd);
  }

  IoResult<Bytes> read_file(const Path& path) override {
    int fd;
    do {
      fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return io_fail(last_error());
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      IoError e = last_error();
      ::close(fd);
      return io_fail(e);
    }
    if (S_ISDIR(st.st_mode)) {
      ::close(fd);
      return errno_fail(EISDIR);
    }
    // The size only sizes the first read; the buffer grows with what the file really holds.
    Bytes out;
    out.resize(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t len = 0;
    for (;;) {
      if (len == out.size()) out.resize(out.size() * 2);
      ssize_t n = ::read(fd, out.data() + len, out.size() - len);
      if (n < 0) {
        if (errno == EINTR) continue;
        IoError e = last_error();
        ::close(fd);
        return io_fail(e);
      }
      if (n == 0) break;
      len += static_cast<std::size_t>(n);
    }
    ::close(fd);
    out.resize(len);
    return out;
  }

  IoResult<void> rename(const Path& from, const Path& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return io_fail(last_error());
    return {};
  }

  IoResult<void> sync_dir(const Path& dir) override {
    const char* p = dir.empty() ? "." : dir.c_str();
    int fd;
    do {
      fd = ::open(p, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return io_fail(last_error());
    while (::fsync(fd) != 0) {
      if (errno != EINTR) {
        IoError e = last_error();
        ::close(fd);
        return io_fail(e);
      }
    }
    ::close(fd);
    return {};
  }

  IoResult<void> create_dirs(const Path& dir, mode_t mode) override {
    if (dir.empty()) return {};
    if (::mkdir(dir.c_str(), mode) == 0) return {};
    int err = errno;
    if (err == EEXIST) {
      struct stat st;
      if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
      return errno_fail(EEXIST);
    }
    if (err != ENOENT) return errno_fail(err);
    Path parent = dir.parent_path();
    if (parent.empty() || parent == dir) return errno_fail(err);
    if (auto r = create_dirs(parent, mode); !r) return r;
    if (::mkdir(dir.c_str(), mode) == 0 || errno == EEXIST) return {};
    return io_fail(last_error());
  }

  IoResult<std::vector<DirEntry>> list_dir(const Path& dir) override {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return io_fail(last_error());
    std::vector<DirEntry> out;
    for (;;) {
      errno = 0;
      dirent* e = ::readdir(d);
      if (!e) {
        if (errno != 0) {
          IoError err = last_error();
          ::closedir(d);
          return io_fail(err);
        }
        break;
      }
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      bool is_dir;
      if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {
        struct stat st;
        is_dir = ::fstatat(dirfd(d), e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
      } else {
        is_dir = e->d_type == DT_DIR;
      }
      out.push_back({std::string(name), is_dir});
    }
    ::closedir(d);
    return out;
  }

  IoResult<void> remove_file(const Path& path) override {
    if (::unlink(path.c_str()) != 0) return io_fail(last_error());
    return {};
  }

  IoResult<void> remove_dir(const Path& dir) override {
    if (::rmdir(dir.c_str()) != 0) return io_fail(last_error());
    return {};
  }

  IoResult<FileInfo> stat(const Path& path) override {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return io_fail(last_error());
    FileInfo info;
    info.is_regular = S_ISREG(st.st_mode);
    info.is_dir = S_ISDIR(st.st_mode);
    info.size = static_cast<std::uint64_t>(st.st_size);
    info.mtime = FileTime{st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
    info.inode = static_cast<std::uint64_t>(st.st_ino);
    return info;
  }

  IoResult<void> touch(const Path& path) override {
    if (::utimensat(AT_FDCWD, path.c_str(), nullptr, 0) != 0) return io_fail(last_error());
    return {};
  }
};

}  // namespace

bool FileSystem::is_regular_file(const Path& path) {
  auto st = stat(path);
  return st && st->is_regular;
}

bool FileSystem::is_directory(const Path& path) {
  auto st = stat(path);
  return st && st->is_dir;
}

FileSystem& posix() {
  static PosixFs fs;
  return fs;
}

IoError with_context(const IoError& e, const std::string& context) {
  return IoError{e.code, context + ": " + e.message};
}

}  // namespace vek::fs
