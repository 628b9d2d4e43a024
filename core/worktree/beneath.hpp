#pragma once
// Reaching a tracked path below the working-copy root through no symbolic link: a tracked
// "a/b" whose "a" became a link to elsewhere must never be read (or statted) outside.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error/error.hpp"
#include "core/fs/fs.hpp"
#include "core/hash/hash.hpp"
#include "core/util/bytes.hpp"

namespace vek::repo {

// An owned file descriptor.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd; }
  void reset();  // closes the file, if one is open
};

// The rest of an open file, read through `fs`.
[[nodiscard]] Result<Bytes> read_fd(fs::FileSystem& fs, int fd);
// The same for a regular file expected to hold `size` bytes (from its metadata): a file of
// that size takes one read call. A short read is taken as its end, as regular files give.
[[nodiscard]] Result<Bytes> read_fd_sized(fs::FileSystem& fs, int fd, std::uint64_t size);

// The plain BLAKE3 of the rest of an open file and its length, read a window at a time: the
// digest a manifest records, without holding the content.
struct FileDigest {
  Hash digest{};
  std::uint64_t length = 0;
};
[[nodiscard]] Result<FileDigest> digest_fd(fs::FileSystem& fs, int fd);

// The directory that holds `rel` below the directory `root_fd`, reached through no symbolic
// link and no "..". None when it is gone or reachable only through a link. `name` gets the
// last component.
std::optional<Fd> open_parent_beneath(fs::FileSystem& fs, int root_fd, std::string_view rel, std::string& name);

// The paths of one working copy, each reached as open_parent_beneath does, through `fs`.
class Beneath {
 public:
  Beneath(fs::FileSystem& fs, const std::filesystem::path& root);
  bool ok() const { return root_.fd >= 0; }
  // Metadata without following the last component; false (errno set) when unreachable.
  bool lstat(std::string_view rel, struct ::stat& st) const;
  // The file opened for reading, not following a link at the end either.
  [[nodiscard]] Result<Fd> open(std::string_view rel) const;
  // The whole content of a regular file, opened as `open` does.
  [[nodiscard]] Result<Bytes> read(std::string_view rel) const;
  // digest_fd of the same file: its content never held whole.
  [[nodiscard]] Result<FileDigest> digest(std::string_view rel) const;
  [[nodiscard]] Result<std::string> read_link(std::string_view rel) const;

 private:
  fs::FileSystem* fs_;
  Fd root_;
};

}  // namespace vek::repo
