/*
 * Implements the FileSystem interface on Linux system calls and hands out the one shared instance
 * through posix(). Path-based methods return IoResult, with errors that name the operation and
 * path; handle-based ones, whose names mostly end in _at, _handle or _beneath, return raw
 * descriptors, bools or -1 and leave the reason in errno. Whole-file readers open first and then
 * judge the descriptor by fstat, so the checks and the bytes concern the same file. Results travel
 * as FileBytes, which holds either a mapping it must unmap or an owned buffer. Methods that map
 * after earlier reads compare size and times again, and fail with ESTALE if the file changed
 * meanwhile.
 */
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <memory>

#include "core/fs/files.hpp"
#include "core/fs/fs.hpp"

namespace vek::fs {
namespace {

// Mappings below this size are filled in whole when made: one call instead of a fault every
// few pages, for files read whole anyway (a large tree's cached state file is tens of MB).
// Larger ones, such as the first change of a big tree, are faulted in as they are read.
constexpr std::uint64_t kPopulateBelow = std::uint64_t{64} << 20;

// The path is told here, once; a caller's own context replaces this prefix (see with_context).
IoError named(IoError e, std::string_view op, const Path& path) { return std::move(e).named(op, path.string()); }
IoError failure(int err, std::string_view op, const Path& path) { return IoError::at(err, op, path.string()); }
// Reads errno at the moment of the call, so it has to run before close or any other call that may
// overwrite the value.
IoError last_error(std::string_view op, const Path& path) { return failure(errno, op, path); }

// is_symlink can only come out true for metadata taken without following links, as stat_nofollow
// does; stat and fstat here describe the target. The mode keeps the permission, setuid, setgid and
// sticky bits and drops the file type: 0100644 becomes 0644.
FileInfo info_of(const struct stat& st) {
  FileInfo info;
  info.is_regular = S_ISREG(st.st_mode);
  info.is_dir = S_ISDIR(st.st_mode);
  info.size = static_cast<std::uint64_t>(st.st_size);
  info.mtime = FileTime{st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
  info.inode = static_cast<std::uint64_t>(st.st_ino);
  info.device = static_cast<std::uint64_t>(st.st_dev);
  info.ctime = FileTime{st.st_ctim.tv_sec, static_cast<std::uint32_t>(st.st_ctim.tv_nsec)};
  info.is_symlink = S_ISLNK(st.st_mode);
  info.mode = static_cast<std::uint32_t>(st.st_mode & 07777);
  info.uid = static_cast<std::uint32_t>(st.st_uid);
  return info;
}

// Opens the file for reading and takes its metadata; the descriptor is the caller's to close.
IoResult<int> open_and_stat(const Path& path, struct stat& st) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return io_fail(last_error("open", path));
  if (::fstat(fd, &st) != 0) {
    // The error is built before the close, which could replace errno with its own.
    IoError e = last_error("read", path);
    ::close(fd);
    return io_fail(e);
  }
  return fd;
}

// open_and_stat of a regular file no larger than `max_size`; the descriptor is closed on refusal.
IoResult<int> open_regular_within(const Path& path, std::uint64_t max_size, struct stat& st) {
  // The type and size are tested on the open descriptor, so a rename over the path after the open
  // cannot swap in a file that was not tested. A size equal to the limit passes: with max_size
  // 100, 100 bytes are accepted and 101 give EFBIG.
  auto opened = open_and_stat(path, st);
  if (!opened) return io_fail(opened.error());
  int err = 0;
  if (!S_ISREG(st.st_mode))
    err = S_ISDIR(st.st_mode) ? EISDIR : ENODEV;
  else if (static_cast<std::uint64_t>(st.st_size) > max_size)
    err = EFBIG;
  if (err == 0) return *opened;
  ::close(*opened);
  return io_fail(failure(err, "read", path));
}

// Reads the open file to its end and closes it. The size only sizes the first read; the
// buffer grows with what the file really holds.
IoResult<Bytes> read_to_end(int fd, std::uint64_t size, const Path& path) {
  // The extra byte lets the end be found without growing. A file of 100 bytes gets a buffer of
  // 101: the first read returns 100, the second has one byte of room and returns 0. It also keeps
  // the buffer from being empty when the size is 0, so doubling works from 1 upwards.
  Bytes out(static_cast<std::size_t>(size) + 1);
  std::size_t got = 0;
  for (;;) {
    // A full buffer must grow before the next read: a read into zero bytes returns 0 and would
    // pass for the end of the file.
    if (got == out.size()) out.resize(out.size() * 2);
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      IoError e = last_error("read", path);
      ::close(fd);
      return io_fail(e);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  return out;
}

// Owns the descriptor until close() or the destructor. append() moves the file position and counts
// what it wrote; write_at() patches bytes inside that count without moving the position, so the
// two can be mixed.
class PosixWritable final : public WritableFile {
 public:
  PosixWritable(int fd, Path path) : fd_(fd), path_(std::move(path)) {}
  ~PosixWritable() override {
    if (fd_ >= 0) ::close(fd_);
  }
  IoResult<void> append(ByteView data) override {
    const std::uint8_t* p = data.data();
    std::size_t left = data.size();
    // write may take only part of the buffer, so the loop goes on from where it stopped. An error
    // midway can leave the first part in the file.
    while (left > 0) {
      ssize_t n = ::write(fd_, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return io_fail(last_error("write", path_));
      }
      if (n == 0) return io_fail(named(IoError{EIO, "failed to write whole buffer"}, "write", path_));
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    // Counted only when the whole buffer is written, so after a failed append write_at() and
    // start_writeback() still work with the earlier total.
    appended_ += data.size();
    return {};
  }
  IoResult<void> write_at(std::uint64_t offset, ByteView data) override {
    // Testing the offset first keeps the unsigned subtraction from wrapping, and no sum of offset
    // and size can overflow. With 100 bytes appended, 10 bytes at offset 90 pass and 11 are
    // refused.
    if (offset > appended_ || data.size() > appended_ - offset)
      return io_fail(named(IoError{EINVAL, "write past the end of what was written"}, "write", path_));
    std::size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::pwrite(fd_, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return io_fail(last_error("write", path_));
      }
      if (n == 0) return io_fail(named(IoError{EIO, "failed to write whole buffer"}, "write", path_));
      done += static_cast<std::size_t>(n);
    }
    return {};
  }
  IoResult<void> sync() override {
    while (::fsync(fd_) != 0) {
      if (errno != EINTR) return io_fail(last_error("sync", path_));
    }
    return {};
  }
  IoResult<void> close() override {
    // The field is cleared before closing, so neither a second close() nor the destructor closes
    // the number again, by which time it may belong to another file. EINTR counts as closed, since
    // Linux has released the descriptor by then; a retry could hit someone else's.
    int fd = fd_;
    fd_ = -1;
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return io_fail(last_error("write", path_));
    return {};
  }
  void start_writeback() override {
    // The test for nothing new is needed as well as cheap: sync_file_range takes a length of 0 to
    // mean everything up to the end of the file.
    if (fd_ < 0 || appended_ <= written_back_) return;
    // Asynchronous: the pages are queued for writing, and sync() still waits for them. An
    // error here is one sync() reports.
    (void)::sync_file_range(fd_, static_cast<off_t>(written_back_), static_cast<off_t>(appended_ - written_back_),
                            SYNC_FILE_RANGE_WRITE);
    // Moves on even if the call failed, so each range is started once. Bytes that write_at()
    // changes behind this mark are left for sync() to write.
    written_back_ = appended_;
  }

 private:
  int fd_;
  Path path_;
  std::uint64_t appended_ = 0;
  std::uint64_t written_back_ = 0;  // where the writeback started last ends
};

// Owns the descriptor for its whole life. Reads go through pread, which leaves the file position
// alone, so reads at different offsets do not disturb each other.
class PosixReadable final : public ReadableFile {
 public:
  PosixReadable(int fd, Path path) : fd_(fd), path_(std::move(path)) {}
  ~PosixReadable() override { ::close(fd_); }
  IoResult<void> read_exact_at(std::uint64_t offset, std::span<std::uint8_t> out) const override {
    std::size_t done = 0;
    while (done < out.size()) {
      ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return io_fail(last_error("read", path_));
      }
      // The end of the file before the span is full is an error, not a short result. Asking for 20
      // bytes at offset 90 of a 100-byte file reads 10, then gets 0 and fails, with those 10
      // already in the span.
      if (n == 0) return io_fail(named(IoError{EIO, "failed to fill whole buffer"}, "read", path_));
      done += static_cast<std::size_t>(n);
    }
    return {};
  }
  // Asks the descriptor each time, so growth since the open is seen; PosixMappable::size() instead
  // keeps the size from the open.
  IoResult<std::uint64_t> size() const override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return io_fail(last_error("read", path_));
    return static_cast<std::uint64_t>(st.st_size);
  }

 private:
  int fd_;
  Path path_;
};

// Keeps the metadata taken at the open as the reference for map(), so a caller can read ranges
// first, map later, and learn whether the file stayed the same in between.
class PosixMappable final : public MappableFile {
 public:
  // The initializers run in the order the members are declared: reader_ copies the path before
  // path_ moves from it. Putting path_ first among the members would hand reader_ a moved-from
  // path.
  PosixMappable(int fd, Path path, const struct stat& st)
      : reader_(fd, path), fd_(fd), st_(st), info_(info_of(st)), path_(std::move(path)) {}
  IoResult<void> read_exact_at(std::uint64_t offset, std::span<std::uint8_t> out) const override {
    return reader_.read_exact_at(offset, out);
  }
  IoResult<std::uint64_t> size() const override { return static_cast<std::uint64_t>(st_.st_size); }
  const FileInfo& info() const override { return info_; }
  IoResult<FileBytes> map() override {
    // The size is never 0 here, because open_to_map refuses empty files and mmap rejects a length
    // of 0.
    const auto size = static_cast<std::size_t>(st_.st_size);
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd_, 0);
    if (p == MAP_FAILED) return io_fail(last_error("map", path()));
    FileBytes out = FileBytes::adopt_mapping(p, size);
    // Taken after the mapping: any write since the file was opened shows in the times.
    struct stat now;
    if (::fstat(fd_, &now) != 0) return io_fail(last_error("read", path()));
    // The change time is compared as well as the modification time: a program can set the latter
    // back after writing, but doing so moves the former.
    if (now.st_size != st_.st_size || now.st_mtim.tv_sec != st_.st_mtim.tv_sec ||
        now.st_mtim.tv_nsec != st_.st_mtim.tv_nsec || now.st_ctim.tv_sec != st_.st_ctim.tv_sec ||
        now.st_ctim.tv_nsec != st_.st_ctim.tv_nsec)
      return io_fail(failure(ESTALE, "read", path()));
    return out;
  }

 private:
  const Path& path() const { return path_; }

  PosixReadable reader_;  // owns and closes the descriptor
  // The same descriptor that reader_ closes, kept for mmap and fstat; closing it here too would
  // close it twice.
  int fd_;
  struct stat st_;
  FileInfo info_;
  Path path_;
};

class PosixFs final : public FileSystem {
 public:
  IoResult<std::unique_ptr<WritableFile>> create(const Path& path, mode_t mode, bool exclusive) override {
    // With exclusive an existing name fails with EEXIST; otherwise an existing file is emptied.
    // The mode applies only to a file made by this call, and the umask still trims it.
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
    int fd;
    do {
      fd = ::open(path.c_str(), flags, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return io_fail(last_error("create", path));
    return std::make_unique<PosixWritable>(fd, path);
  }

  IoResult<std::unique_ptr<ReadableFile>> open_read(const Path& path) override {
    int fd;
    do {
      fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return io_fail(last_error("open", path));
    return std::make_unique<PosixReadable>(fd, path);
  }

  IoResult<std::unique_ptr<ReadableFile>> open_read_regular(const Path& path) override {
    int fd;
    do {
      // O_NONBLOCK keeps the open of a named pipe from waiting for a writer, so the type test
      // below is reached. O_NOFOLLOW refuses a link as the last component only; links in the
      // directories before it are followed.
      fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return io_fail(last_error("open", path));
    // The object takes the descriptor before the checks, so the error returns below close it
    // through its destructor.
    auto file = std::make_unique<PosixReadable>(fd, path);
    struct stat st;
    if (::fstat(fd, &st) != 0) return io_fail(last_error("read", path));
    if (!S_ISREG(st.st_mode)) return io_fail(failure(ENODEV, "open", path));
    return file;
  }

  IoResult<Bytes> read_file(const Path& path) override {
    struct stat st;
    auto opened = open_and_stat(path, st);
    if (!opened) return io_fail(opened.error());
    const int fd = *opened;
    // Only directories are refused. Pipes and files that report a size of 0 but hold data are
    // still read, as read_to_end goes by what read returns.
    if (S_ISDIR(st.st_mode)) {
      ::close(fd);
      return io_fail(failure(EISDIR, "read", path));
    }
    return read_to_end(fd, static_cast<std::uint64_t>(st.st_size), path);
  }

  IoResult<void> rename(const Path& from, const Path& to) override {
    // An existing target is replaced in one step, where link() below fails with EEXIST instead.
    // Both paths go into the error, as either may be the cause.
    if (::rename(from.c_str(), to.c_str()) != 0) return io_fail(last_error("rename", from.string() + " to " + to.string()));
    return {};
  }

  IoResult<void> link(const Path& from, const Path& to) override {
    if (::link(from.c_str(), to.c_str()) != 0) return io_fail(last_error("link", from.string() + " to " + to.string()));
    return {};
  }

  IoResult<void> sync_dir(const Path& dir) override {
    // An empty path stands for the current directory, which is what parent_path() of a bare file
    // name gives. Syncing the directory makes the names created or renamed in it durable; syncing
    // the file alone need not.
    const char* p = dir.empty() ? "." : dir.c_str();
    int fd;
    do {
      fd = ::open(p, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return io_fail(last_error("sync", p));
    while (::fsync(fd) != 0) {
      if (errno != EINTR) {
        IoError e = last_error("sync", p);
        ::close(fd);
        return io_fail(e);
      }
    }
    ::close(fd);
    return {};
  }

  // Tries the full path first and climbs only on ENOENT. For a/b/c with only a present, mkdir
  // fails, the call for a/b succeeds, and the second mkdir makes c. Each directory made on the way
  // gets the same mode.
  IoResult<void> create_dirs(const Path& dir, mode_t mode) override {
    if (dir.empty()) return {};
    if (::mkdir(dir.c_str(), mode) == 0) return {};
    int err = errno;
    if (err == EEXIST) {
      struct stat st;
      // stat follows links, so a link to a directory counts as the directory; a file under that
      // name is still an error.
      if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
      return io_fail(failure(EEXIST, "create directory", dir));
    }
    if (err != ENOENT) return io_fail(failure(err, "create directory", dir));
    Path parent = dir.parent_path();
    // Stops the recursion where no shorter parent is left, as with a single relative name or the
    // root.
    if (parent.empty() || parent == dir) return io_fail(failure(err, "create directory", dir));
    if (auto r = create_dirs(parent, mode); !r) return r;
    // EEXIST is success here, since another process may have made the directory after the first
    // attempt.
    if (::mkdir(dir.c_str(), mode) == 0 || errno == EEXIST) return {};
    return io_fail(last_error("create directory", dir));
  }

  IoResult<std::vector<DirEntry>> list_dir(const Path& dir) override {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return io_fail(last_error("list", dir));
    std::vector<DirEntry> out;
    for (;;) {
      // readdir returns null both at the end and on failure, and leaves errno alone at the end.
      // Clearing it before each call is what tells the two apart; the fstatat below may have set
      // it.
      errno = 0;
      dirent* e = ::readdir(d);
      if (!e) {
        if (errno != 0) {
          IoError err = last_error("list", dir);
          ::closedir(d);
          return io_fail(err);
        }
        break;
      }
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      bool is_dir;
      // Some file systems do not report a type, and a link has to be judged by its target. Flags
      // of 0 make fstatat follow it, so a link to a directory is listed as one, while a dangling
      // link is listed as not a directory.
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
    if (::unlink(path.c_str()) != 0) return io_fail(last_error("remove", path));
    return {};
  }

  IoResult<void> remove_dir(const Path& dir) override {
    if (::rmdir(dir.c_str()) != 0) return io_fail(last_error("remove", dir));
    return {};
  }

  IoResult<FileInfo> stat(const Path& path) override {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return io_fail(last_error("read metadata of", path));
    return info_of(st);
  }

  IoResult<FileInfo> stat_nofollow(const Path& path) override {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return io_fail(last_error("read metadata of", path));
    return info_of(st);
  }

  IoResult<void> set_mode(const Path& path, mode_t mode) override {
    if (::chmod(path.c_str(), mode) != 0) return io_fail(last_error("change the mode of", path));
    return {};
  }

  IoResult<void> touch(const Path& path) override {
    // Null times set both access and modification time to now. A missing file is an error and is
    // not created.
    if (::utimensat(AT_FDCWD, path.c_str(), nullptr, 0) != 0) return io_fail(last_error("touch", path));
    return {};
  }

  IoResult<FileBytes> map_file(const Path& path, std::uint64_t map_at_least) override {
    FileInfo info;
    return map_file_within(path, map_at_least, std::numeric_limits<std::uint64_t>::max(), info);
  }

  // Files of at least map_at_least bytes are mapped and smaller ones are read into memory. info is
  // filled once the open and its checks succeed, so it may be set even if the mapping or reading
  // then fails.
  IoResult<FileBytes> map_file_within(const Path& path, std::uint64_t map_at_least, std::uint64_t max_size,
                                      FileInfo& info) override {
    struct stat st;
    auto opened = open_regular_within(path, max_size, st);
    if (!opened) return io_fail(opened.error());
    const int fd = *opened;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    info = info_of(st);
    // An empty file cannot be mapped.
    if (size > 0 && size >= map_at_least) {
      // A very large file is faulted in as it is used, not all at once: a reader of a few
      // ranges of it never holds it all.
      const int populate = size < kPopulateBelow ? MAP_POPULATE : 0;
      // The mapping keeps its own hold on the file, so the descriptor can be closed right after
      // it.
      void* p = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_PRIVATE | populate, fd, 0);
      if (p == MAP_FAILED) {
        IoError e = last_error("map", path);
        ::close(fd);
        return io_fail(e);
      }
      ::close(fd);
      return FileBytes::adopt_mapping(p, static_cast<std::size_t>(size));
    }
    auto read = read_to_end(fd, size, path);
    if (!read) return io_fail(read.error());
    return FileBytes::from_bytes(std::move(*read));
  }

  // Feeds the contents to the callback in order, then returns them. In the mapped case the
  // callback runs before the file is known to have held still, so on any error the caller must
  // throw away what it computed from the pieces.
  IoResult<FileBytes> read_then_map(const Path& path, std::uint64_t map_at_least, std::uint64_t max_size,
                                    FileInfo& info, const std::function<void(ByteView)>& read) override {
    struct stat st;
    auto opened = open_regular_within(path, max_size, st);
    if (!opened) return io_fail(opened.error());
    const int fd = *opened;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    info = info_of(st);
    // read_to_end closes the descriptor itself, so this branch has to finish before the closing
    // guard below exists.
    if (size == 0 || size < map_at_least) {
      auto bytes = read_to_end(fd, size, path);
      if (!bytes) return io_fail(bytes.error());
      read(ByteView(*bytes));
      return FileBytes::from_bytes(std::move(*bytes));
    }
    struct Closing {
      int fd;
      ~Closing() { ::close(fd); }
    } closing{fd};
    const IoError changed = failure(ESTALE, "read", path);
    // Small enough to stay in the processor's cache between the read and the hash, and left
    // unfilled: zeroing a buffer of a megabyte faulted in every page of it for nothing.
    constexpr std::uint64_t kPiece = 256u << 10;
    const auto piece = static_cast<std::size_t>(std::min(size, kPiece));
    const std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[piece]);
    for (std::uint64_t at = 0; at < size;) {
      // The last piece is cut to what is left: 600000 bytes are asked for as 262144, 262144 and
      // 75712. Bytes added past the first size are not read here, but show in the comparison at
      // the end.
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(piece, size - at));
      const ssize_t n = ::pread(fd, buf.get(), want, static_cast<off_t>(at));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return io_fail(last_error("read", path));
      if (n == 0) return io_fail(changed);  // shorter than it was a moment ago
      read(ByteView(buf.get(), static_cast<std::size_t>(n)));
      at += static_cast<std::uint64_t>(n);
    }
    void* p = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) return io_fail(last_error("map", path));
    FileBytes out = FileBytes::adopt_mapping(p, static_cast<std::size_t>(size));
    // Taken after the mapping: any write since the first look shows in the times.
    struct stat now;
    if (::fstat(fd, &now) != 0) return io_fail(last_error("read", path));
    if (now.st_size != st.st_size || now.st_mtim.tv_sec != st.st_mtim.tv_sec ||
        now.st_mtim.tv_nsec != st.st_mtim.tv_nsec || now.st_ctim.tv_sec != st.st_ctim.tv_sec ||
        now.st_ctim.tv_nsec != st.st_ctim.tv_nsec)
      return io_fail(changed);
    return out;
  }

  IoResult<std::unique_ptr<MappableFile>> open_to_map(const Path& path, std::uint64_t max_size) override {
    struct stat st;
    auto opened = open_regular_within(path, max_size, st);
    if (!opened) return io_fail(opened.error());
    // Mapping zero bytes is an error in mmap, so an empty file is refused here rather than later
    // in map(). On success the returned object owns the descriptor.
    if (st.st_size == 0) {
      ::close(*opened);
      return io_fail(failure(EINVAL, "map", path));
    }
    return std::unique_ptr<MappableFile>(std::make_unique<PosixMappable>(*opened, path, st));
  }

  // Returns true if the lock was made and false if the name already exists; errors are for
  // everything else. The link step decides between rivals, as it never replaces an existing name.
  IoResult<bool> create_lock(const Path& path, std::string_view text) override {
    // The file appears with its text already in it (written to an unnamed file, then linked
    // to its name), so a holder killed at any point never leaves an empty lock that nobody
    // can tell is stale.
    Path dir = path.parent_path().empty() ? Path(".") : path.parent_path();
    int fd;
    do fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      // These are the errors given where the kernel or the file system has no unnamed files; any
      // other error is real and is reported.
      if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return io_fail(last_error("create", path));
      return create_lock_named(path, text);
    }
    if (!repo::write_all(fd, as_bytes(text))) {
      IoError e = last_error("write", path);
      ::close(fd);
      return io_fail(e);
    }
    // The unnamed file is reached through its entry in /proc. AT_SYMLINK_FOLLOW makes linkat link
    // the file behind that entry and not the entry itself. If the link fails, the file vanishes
    // with the close.
    std::string self = "/proc/self/fd/" + std::to_string(fd);
    int linked = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW);
    int err = linked == 0 ? 0 : errno;
    ::close(fd);
    if (err == EEXIST) return false;
    // ENOENT can mean a missing target directory or a missing /proc; only the second is worth
    // another try by name.
    if (err == ENOENT && !std::filesystem::exists("/proc/self/fd")) return create_lock_named(path, text);
    if (err != 0) return io_fail(failure(err, "create", path));
    return true;
  }

  // create_lock through a named temporary, hard-linked to the lock's name.
  IoResult<bool> create_lock_named(const Path& path, std::string_view text) {
    Path named = path;
    // The process id keeps rival processes off each other's temporary: lock becomes lock.new.1234
    // for process 1234. O_TRUNC below clears one left by an earlier process with the same id.
    named += ".new." + std::to_string(::getpid());
    int fd;
    do fd = ::open(named.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return io_fail(last_error("create", named));
    int err = repo::write_all(fd, as_bytes(text)) ? 0 : errno;
    ::close(fd);
    const char* op = err != 0 ? "write" : "create";
    // link and not rename: rename would replace a lock someone else holds. The temporary name is
    // removed whatever the outcome, and its errno is not looked at, since err already holds the
    // result.
    if (err == 0 && ::link(named.c_str(), path.c_str()) != 0) err = errno;
    ::unlink(named.c_str());
    if (err == EEXIST) return false;
    if (err != 0) return io_fail(failure(err, op, path));
    return true;
  }

  // Metadata and text are reported separately, and either can be absent. The text is left unset if
  // the read failed or the file is longer than kLockTextMax; an empty file gives an empty text.
  IoResult<LockLook> look_at_lock(const Path& path) override {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return io_fail(last_error("open", path));
    LockLook look;
    struct stat st;
    if (::fstat(fd, &st) == 0) {
      look.have_stat = true;
      look.dev = static_cast<std::uint64_t>(st.st_dev);
      look.ino = static_cast<std::uint64_t>(st.st_ino);
      look.mtime = FileTime{st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
    }
    char buf[kLockTextMax];
    ssize_t n;
    do n = ::read(fd, buf, sizeof buf);
    while (n < 0 && errno == EINTR);
    // A longer file cannot hold a process id; read one more byte to tell.
    char extra;
    bool longer = n == static_cast<ssize_t>(sizeof buf) && ::read(fd, &extra, 1) > 0;
    ::close(fd);
    if (n >= 0 && !longer) look.text.emplace(buf, static_cast<std::size_t>(n));
    return look;
  }

  void remove_if_same(const Path& path, std::uint64_t dev, std::uint64_t ino) override {
    struct stat st;
    // Device and inode together identify a file, so a lock found to be a different file under the
    // same name is left in place. lstat looks at the name itself, not at a link's target.
    if (::lstat(path.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_dev) == dev &&
        static_cast<std::uint64_t>(st.st_ino) == ino)
      ::unlink(path.c_str());
  }

  void remove_quietly(const Path& path) override { ::unlink(path.c_str()); }

  // An O_PATH descriptor serves as a base for the _at and _beneath calls but cannot be read;
  // open_dir_listing gives one that list_batch can use.
  int open_dir_handle(const Path& dir) override { return ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); }

  // Splits rel at its last slash and returns a descriptor of the parent for the caller to close:
  // a/b/c.txt gives the name c.txt and opens a/b. With no slash it duplicates root_fd, so closing
  // the result leaves the root open. Returns -1 if the name is unusable or the parent cannot be
  // reached without links.
  int open_parent_beneath(int root_fd, std::string_view rel, std::string& name) override {
    auto slash = rel.rfind('/');
    name = std::string(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
    if (name.empty() || name == "." || name == "..") return -1;
    if (slash == std::string_view::npos) return ::dup(root_fd);
    std::string parent(rel.substr(0, slash));
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd = ::syscall(SYS_openat2, root_fd, parent.c_str(), &how, sizeof how);
    if (fd < 0 && (errno == ENOSYS || errno == EPERM)) {
      // Without openat2, test each component for a link by hand.
      int cur = ::dup(root_fd);
      std::size_t start = 0;
      // The comparison includes the end so that a trailing slash shows up as an empty part and is
      // refused. For a/b, start goes 0, 2, 4 and the loop ends after b.
      while (start <= parent.size()) {
        std::size_t end = parent.find('/', start);
        if (end == std::string::npos) end = parent.size();
        std::string part = parent.substr(start, end - start);
        if (part.empty() || part == "..") {
          ::close(cur);
          return -1;
        }
        // O_NOFOLLOW together with O_DIRECTORY makes a link fail here. Since .. is refused above,
        // each step can only go down from root_fd.
        int next = ::openat(cur, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(cur);
        if (next < 0) return -1;
        cur = next;
        start = end + 1;
      }
      return cur;
    }
    if (fd < 0) return -1;
    return static_cast<int>(fd);
  }

  bool stat_at(int dir_fd, const char* name, struct ::stat& st) override {
    return ::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
  }

  int open_read_at(int dir_fd, const char* name) override {
    return ::openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  }

  std::optional<std::string> read_link_at(int dir_fd, const char* name, int& err) override {
    // readlinkat cuts a long target without saying so and adds no terminator, so only a result
    // shorter than the buffer is known to be whole. A target of 255 bytes fits at once; one of 256
    // fills the buffer and is read again with 512.
    std::string buf(256, '\0');
    while (true) {
      ssize_t n = ::readlinkat(dir_fd, name, buf.data(), buf.size());
      if (n < 0) {
        err = errno;
        return std::nullopt;
      }
      if (static_cast<std::size_t>(n) < buf.size()) {
        buf.resize(static_cast<std::size_t>(n));
        return buf;
      }
      buf.resize(buf.size() * 2);
    }
  }

  // Unlike the other _beneath calls, this follows links as long as they stay under root_fd, and it
  // has no fallback by hand. A caller sees ENOSYS whether the call is absent or refused, so one
  // test covers both.
  int locate_beneath(int root_fd, const char* rel) override {
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long fd = ::syscall(SYS_openat2, root_fd, rel, &how, sizeof how);
    if (fd < 0 && errno == EPERM) errno = ENOSYS;  // a sandbox that refuses the call
    return static_cast<int>(fd);
  }

  bool exists_at(int dir_fd, const char* name) override {
    struct stat st;
    // Follows links, so a dangling one counts as absent, where stat_at would find it. Any other
    // failure also gives false.
    return ::fstatat(dir_fd, name, &st, 0) == 0;
  }

  int open_dir_listing(const Path& dir) override { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

  int open_dir_beneath(int root_fd, const char* rel) override {
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW;
    // Once openat2 has been found unusable, later calls go straight to the walk. Relaxed order is
    // enough because the flag guards no other data: a thread that misses it only makes one more
    // failing call.
    if (!no_openat2_.load(std::memory_order_relaxed)) {
      open_how how{};
      how.flags = kFlags;
      how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
      long fd = ::syscall(SYS_openat2, root_fd, rel, &how, sizeof how);
      if (fd >= 0) return static_cast<int>(fd);
      if (errno != ENOSYS && errno != EPERM) return -1;
      no_openat2_.store(true, std::memory_order_relaxed);
    }
    // Without openat2: one component at a time, none of them a link.
    std::string_view left(rel);
    int cur = ::dup(root_fd);
    while (cur >= 0) {
      const auto slash = left.find('/');
      std::string part(left.substr(0, slash));
      if (part.empty() || part == "..") {
        ::close(cur);
        errno = ENOENT;
        return -1;
      }
      // Directories on the way are opened only as a base for the next step; the last one gets
      // kFlags, so it can be listed. For a/b, a is opened with O_PATH and b for reading.
      int next = ::openat(cur, part.c_str(), slash == std::string_view::npos ? kFlags : O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      const int err = errno;
      ::close(cur);
      // Restored because the close may change errno, and the caller reads it to learn why the open
      // failed.
      errno = err;
      if (slash == std::string_view::npos) return next;
      cur = next;
      left.remove_prefix(slash + 1);
    }
    return -1;
  }

  // Fills buf with raw kernel directory records and returns their length in bytes, 0 at the end or
  // -1 on error. Unlike list_dir, it leaves the . and .. entries in.
  long list_batch(int dir_fd, std::span<char> buf) override {
    for (;;) {
      const ssize_t got = ::getdents64(dir_fd, buf.data(), buf.size());
      if (got >= 0 || errno != EINTR) return static_cast<long>(got);
    }
  }

  bool stat_handle(int fd, struct ::stat& st) override { return ::fstat(fd, &st) == 0; }

  // One read, which may return less than asked; 0 is the end of the file. Only an interrupted call
  // is repeated.
  long read_handle(int fd, std::span<std::uint8_t> out) override {
    for (;;) {
      const ssize_t n = ::read(fd, out.data(), out.size());
      if (n >= 0 || errno != EINTR) return static_cast<long>(n);
    }
  }

  long read_handle_at(int fd, std::span<std::uint8_t> out, std::uint64_t offset) override {
    for (;;) {
      const ssize_t n = ::pread(fd, out.data(), out.size(), static_cast<off_t>(offset));
      if (n >= 0 || errno != EINTR) return static_cast<long>(n);
    }
  }

  int create_at(int dir_fd, const char* name, mode_t mode) override {
    // O_EXCL fails on any existing name, even a dangling link, so a descriptor returned here is
    // for a file this call made.
    return ::openat(dir_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  }

  int open_write_at(int dir_fd, const char* name, bool truncate) override {
    // Creates the file if it is missing. O_NONBLOCK makes a named pipe without a reader fail at
    // once where it would otherwise wait.
    return ::openat(dir_fd, name, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (truncate ? O_TRUNC : 0),
                    0666);
  }

  bool write_handle(int fd, ByteView data) override { return repo::write_all(fd, data); }

  std::int64_t handle_position(int fd) override { return ::lseek(fd, 0, SEEK_CUR); }

  bool rewind_handle(int fd) override { return ::lseek(fd, 0, SEEK_SET) == 0; }

  // The file position does not move. A writer starting over after cutting to 0 also needs
  // rewind_handle, or its next write leaves a gap of zeros before it.
  bool truncate_handle(int fd, std::uint64_t size) override { return ::ftruncate(fd, static_cast<off_t>(size)) == 0; }

  bool set_mode_handle(int fd, mode_t mode) override { return ::fchmod(fd, mode) == 0; }

  bool close_handle(int fd) override { return ::close(fd) == 0; }

  bool make_dir_at(int dir_fd, const char* name, mode_t mode) override { return ::mkdirat(dir_fd, name, mode) == 0; }

  bool remove_at(int dir_fd, const char* name, bool dir) override {
    // unlinkat refuses a directory without AT_REMOVEDIR and a file with it, so dir must match what
    // the name is.
    return ::unlinkat(dir_fd, name, dir ? AT_REMOVEDIR : 0) == 0;
  }

  bool rename_at(int from_dir, const char* from, int to_dir, const char* to) override {
    return ::renameat(from_dir, from, to_dir, to) == 0;
  }

  bool symlink_at(const char* target, int dir_fd, const char* name) override {
    return ::symlinkat(target, dir_fd, name) == 0;
  }

  bool set_mode_at(int dir_fd, const char* name, mode_t mode) override {
    // Flags of 0 follow a link, so the target's mode is changed, not the link's.
    return ::fchmodat(dir_fd, name, mode, 0) == 0;
  }

 private:
  // Goes from false to true only, and is shared by all threads that use the instance.
  std::atomic<bool> no_openat2_{false};
};

}  // namespace

// The old mapping is released before the new one is taken, and the source is left without one, so
// each mapping is unmapped once. Without the self test, an object assigned to itself would unmap
// its own data.
FileBytes& FileBytes::operator=(FileBytes&& o) noexcept {
  if (this != &o) {
    release();
    map_ = std::exchange(o.map_, nullptr);
    map_len_ = std::exchange(o.map_len_, 0);
    owned_ = std::move(o.owned_);
  }
  return *this;
}

// Takes over the mapping: the caller must not unmap it, and len must be the length given to mmap,
// as release() passes it to munmap.
FileBytes FileBytes::adopt_mapping(void* map, std::size_t len) {
  FileBytes b;
  b.map_ = map;
  b.map_len_ = len;
  return b;
}

FileBytes FileBytes::from_bytes(Bytes bytes) {
  FileBytes b;
  b.owned_ = std::move(bytes);
  return b;
}

// Clearing the fields makes a second call do nothing. The owned buffer is not touched.
void FileBytes::release() {
  if (map_ != nullptr) ::munmap(map_, map_len_);
  map_ = nullptr;
  map_len_ = 0;
}

// Any failure of stat gives false, so a false answer does not prove that the path is absent. Links
// are followed where stat follows them.
bool FileSystem::is_regular_file(const Path& path) {
  auto st = stat(path);
  return st && st->is_regular;
}

bool FileSystem::is_directory(const Path& path) {
  auto st = stat(path);
  return st && st->is_dir;
}

FileSystem& posix() {
  // Made on the first call, which C++ keeps to one thread at a time, and shared from then on, so
  // what it learned about openat2 holds for the whole process.
  static PosixFs fs;
  return fs;
}

// named_prefix is the length of the text to cut and must not exceed the message, or substr throws.
// With the message "open /a: reason" and a prefix of 9, the context "state file" gives "state
// file: reason"; a prefix of 0 keeps the whole message.
IoError with_context(const IoError& e, const std::string& context) {
  // The context names the file in the caller's terms: it takes the place of the file system's
  // own "op PATH: " prefix, so the path and the reason are each told once.
  return IoError{e.code, context + ": " + e.message.substr(e.named_prefix)};
}

}  // namespace vek::fs
