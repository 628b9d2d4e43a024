/*
 * Takes and releases advisory locks on working files by pairing a marker in the repository's
 * `locks` directory with the file's write bits. Locking checks the path and its lockable attribute
 * before it changes anything, then writes the marker and adds write bits; unlocking removes the
 * marker and clears them. Both end in the same permission change, which resolves the path beneath
 * the root before touching the mode. No state is kept in memory: the marker alone answers whether
 * a path is locked.
 */
#include "core/worktree/path_locks.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "core/fs/files.hpp"
#include "core/worktree/attributes.hpp"
#include "core/worktree/working_tree.hpp"
#include "core/store/atomic.hpp"

namespace vek::repo {

namespace {

namespace stdfs = std::filesystem;

// A plain relative path: no empty, "." or ".." component, not absolute, not inside `.vek`.
bool plain_relative(std::string_view rel) {
  if (rel.empty() || rel.front() == '/') return false;
  std::size_t start = 0;
  bool first = true;
  // Runs once more when `start` equals the size, so a trailing slash yields an empty last part and
  // "a/" is refused.
  while (start <= rel.size()) {
    std::size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    std::string_view part = rel.substr(start, end - start);
    if (part.empty() || part == "." || part == ".." || (first && part == ".vek")) return false;
    // The path is later passed on as a C string, which would end at the NUL and name another file.
    if (part.find('\0') != std::string_view::npos) return false;
    first = false;
    start = end + 1;
  }
  return true;
}

Error outside(std::string_view rel) { return Error::msg(std::string(rel) + " is not a path inside the working copy"); }

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::string escape_path_marker(std::string_view path) {
  std::string out;
  for (char c : path) {
    if (c == '%') out += "%25";
    else if (c == '/') out += "%2F";
    else out += c;
  }
  return out;
}

std::string unescape_path_marker(std::string_view name) {
  std::string out;
  // One pass that never rescans its output: "%252F" gives "%" for "%25", then copies "2F", ending
  // as "%2F" and not "/".
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '%' && name.substr(i, 3) == "%2F") {
      out += '/';
      i += 2;
    } else if (name[i] == '%' && name.substr(i, 3) == "%25") {
      out += '%';
      i += 2;
    } else {
      out += name[i];
    }
  }
  return out;
}

mode_t current_umask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Umask:")) {
      try {
        // The field is octal: "0022" parses to 18, which is 022.
        return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
      } catch (...) {
        break;
      }
    }
  }
  mode_t m = ::umask(022);  // no /proc: read it by setting it, then put it back
  ::umask(m);
  return m;
}

Result<void> set_writable(const stdfs::path& root, std::string_view rel, bool writable, fs::FileSystem& fs) {
  if (!plain_relative(rel)) return std::unexpected(outside(rel));
  Fd root_fd{fs.open_dir_handle(root)};
  if (root_fd.fd < 0) return std::unexpected(Error::from_errno(errno));
  // The file's own failures name it once, as the command was given it.
  auto failed = [&](int err) {
    return std::unexpected(io_error(writable ? "lock" : "unlock", stdfs::path(std::string(rel)), err));
  };
  std::string rel_s(rel);
  Fd file{fs.locate_beneath(root_fd.fd, rel_s.c_str())};
  stdfs::path target;
  if (file.fd < 0) {
    // A resolution that leaves the root is reported as EXDEV, so it is told as a bad path and not
    // as an I/O failure.
    if (errno == EXDEV) return std::unexpected(outside(rel));
    if (errno != ENOSYS) return failed(errno);
    // No openat2: resolve the whole path and check that it stays below the root.
    std::error_code ec;
    stdfs::path real = stdfs::canonical(root / rel_s, ec);
    if (ec) return failed(ec.value());
    stdfs::path real_root = stdfs::canonical(root, ec);
    if (ec) return std::unexpected(Error::from_errno(ec.value()));
    auto r = real.lexically_relative(real_root);
    if (r.empty() || *r.begin() == "..") return std::unexpected(outside(rel));
    target = real;
  } else {
    // The descriptor's /proc link names the file already resolved, so the calls below still reach
    // it if the path changes meanwhile; `file` must stay open until the mode is set.
    target = "/proc/self/fd/" + std::to_string(file.fd);
  }
  auto info = fs.stat(target);
  if (!info) return failed(info.error().code);
  mode_t mode = info->mode;
  // With umask 022 the added bits are 0200, so 0444 becomes 0644; clearing turns 0644 back into
  // 0444.
  mode = writable ? (mode | (0222 & ~current_umask())) : (mode & ~mode_t{0222});
  if (auto set = fs.set_mode(target, mode); !set) return failed(set.error().code);
  return {};
}

Result<void> lock_path(const stdfs::path& root, const stdfs::path& repo_dir, std::string_view path,
                       fs::FileSystem& fs) {
  if (!plain_relative(path)) return std::unexpected(outside(path));
  AttributeRules rules = walk_working_tree(root, fs);
  if (!Attributes::for_path(rules, path).lockable)
    return fail_msg(std::string(path) + " is not marked lockable in .vekattributes");
  stdfs::path locks = repo_dir / "locks";
  if (auto made = fs.create_dirs(locks, store::kDirMode); !made) return std::unexpected(Error::from_io(made.error()));
  auto written = store::write_atomic(locks / escape_path_marker(path), std::to_string(::getpid()), store::kFileMode, fs);
  if (!written) return std::unexpected(Error::from_io(written.error()));
  return set_writable(root, path, true, fs);
}

Result<void> unlock_path(const stdfs::path& root, const stdfs::path& repo_dir, std::string_view path,
                         fs::FileSystem& fs) {
  if (!plain_relative(path)) return std::unexpected(outside(path));
  fs.remove_quietly(repo_dir / "locks" / escape_path_marker(path));
  auto r = set_writable(root, path, false, fs);
  // The marker has been removed by now, so a missing working file leaves no write bits to clear.
  if (!r && r.error().kind == Error::Kind::Io && r.error().io().not_found()) return {};
  return r;
}

bool is_path_locked(const stdfs::path& repo_dir, std::string_view path, fs::FileSystem& fs) {
  // Only presence counts: the process id inside is not read, so a lock outlasts the process that
  // took it.
  return fs.stat_nofollow(repo_dir / "locks" / escape_path_marker(path)).has_value();
}

}  // namespace vek::repo
