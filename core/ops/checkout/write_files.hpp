#pragma once
// Writing into a workspace's files. Every write takes a repository-relative path as the tree
// stores it and refuses a path that would leave the working copy, write into a repository
// directory (".vek" or ".git", at any depth), or pass through a symbolic link.
//
// Files are written in place, not atomically and not synced: the working copy is the user's
// scratch space, and the manifest records what was written. Every call reaches the files
// through a fs::FileSystem (the forms without one take the process's POSIX file system), so
// tests can fail or crash any of them.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/error/error.hpp"
#include "core/fs/fs.hpp"
#include "core/hash/hash.hpp"
#include "core/worktree/scanned_entry.hpp"
#include "core/util/bytes.hpp"

namespace vek {
class Repo;
}

namespace vek::checkout {

// The full path of `path` below `root`, after these checks (nothing is created):
// - an empty, "." or ".." component, a backslash or a NUL byte: "refusing unsafe path {}";
// - a component ".vek" or ".git" (any letter case), at any depth:
//   "refusing to write inside {}: {}" (the component, the path);
// - an existing component before the last that is a symbolic link:
//   "refusing to write through symlink {}" (the full path so far).
[[nodiscard]] Result<std::filesystem::path> safe_path(fs::FileSystem& fs, const std::filesystem::path& root,
                                                     std::string_view path);
[[nodiscard]] Result<std::filesystem::path> safe_path(const std::filesystem::path& root, std::string_view path);

// The syntactic checks of safe_path alone (no file-system access).
[[nodiscard]] Result<void> check_path_syntax(std::string_view path);

// What writing one file did.
struct WriteOutcome {
  bool wrote = false;                 // false: the file already held the bytes
  bool replaced_directory = false;    // a directory stood there and was removed
  bool directory_in_the_way = false;  // a directory stands there and was left (nothing done)
  FileStat stat;                      // of the file as it is now
};

// A content too large to hold whole, handed over a piece at a time.
struct StreamedContent {
  std::uint64_t size = 0;
  // Calls `each` with every piece in order, stopping at the first failure.
  std::function<Result<void>(const std::function<Result<void>(ByteView)>& each)> pieces;
  // True when the open file, read from its start a window at a time, holds exactly the content.
  std::function<bool(int fd)> held_by;
};

// Writes files and links below one working-copy root. It remembers the directories it has
// seen to be real directories, so a checkout of many files looks at each directory once.
// One writer serves one thread.
class Writer {
 public:
  // `exec_bits`: the file system records executable bits (always so on this platform).
  Writer(fs::FileSystem& fs, std::filesystem::path root, bool exec_bits = true);
  explicit Writer(std::filesystem::path root, bool exec_bits = true);

  const std::filesystem::path& root() const { return root_; }

  // safe_path, answered from the writer's knowledge of directories where it can.
  [[nodiscard]] Result<std::filesystem::path> safe_path(std::string_view path);

  // One regular file with these bytes; executable sets the execute bits the umask allows,
  // otherwise they are cleared. A directory or link in the way is removed first (a
  // directory holding a nested repository is refused); missing parents are created.
  [[nodiscard]] Result<void> write_file(std::string_view path, ByteView bytes, bool executable);
  // write_file, unless a regular file there already holds these bytes with this executable
  // state (file_matches); true when it wrote.
  [[nodiscard]] Result<bool> write_file_unless_same(std::string_view path, ByteView bytes, bool executable);
  // write_file_unless_same for a content given in pieces: never more than one piece in memory.
  [[nodiscard]] Result<bool> write_streamed_unless_same(std::string_view path, const StreamedContent& content,
                                                        bool executable);
  // One symbolic link whose target is the bytes as given; anything in the way is removed.
  [[nodiscard]] Result<void> write_symlink(std::string_view path, ByteView target);
  // Unlinks the entry at the path when one exists (never a directory); true when removed.
  [[nodiscard]] Result<bool> remove_file(std::string_view path);

  // The two halves of write_file_unless_same, for writing many files whose bytes were made
  // elsewhere: prepare_parents checks the path and creates its parents; then write_prepared,
  // which touches no state of the writer, writes the file at the full path it returned. With
  // `may_remove_directory` off, a directory in the way is reported instead of removed
  // (removing it would change what the writer knows).
  [[nodiscard]] Result<std::string> prepare_parents(std::string_view path);
  [[nodiscard]] Result<WriteOutcome> write_prepared(const std::string& full, ByteView bytes, bool executable,
                                                    bool unless_same, bool may_remove_directory) const;

  // write_prepared for the content of an open regular file of `size` bytes, read from its start
  // a window at a time and never held whole. `expected` is the BLAKE3 its bytes should have: a
  // file there that already holds `size` bytes with that digest is left (under `unless_same`).
  // `digest` gets the BLAKE3 of what the file holds afterwards, for the caller to compare.
  [[nodiscard]] Result<WriteOutcome> write_prepared_from(const std::string& full, int source, std::uint64_t size,
                                                         const Hash& expected, bool executable, bool unless_same,
                                                         bool may_remove_directory, Hash& digest) const;
  // Moves the file at `source` (on the same file system) to `full`, where nothing stands, with
  // the mode write_prepared gives a file it makes there.
  [[nodiscard]] Result<WriteOutcome> move_prepared(const std::string& full, const std::string& source,
                                                   bool executable) const;

  // Forget what is known about directories (after removing directories behind its back).
  void forget_directories() { dirs_.clear(); }

 private:
  // Checks the path and creates the missing directories above its last component.
  [[nodiscard]] Result<std::string> prepare(std::string_view path, bool create_parents);
  [[nodiscard]] Result<bool> write(std::string_view path, ByteView bytes, bool executable, bool unless_same);
  void forget_below(std::string_view rel);
  // What is written, however it is held: its length, whether the file at a full path holds it
  // already, and the writing of it into an open file from its start.
  struct Body {
    std::uint64_t size = 0;
    std::function<bool(const std::string& full)> same;
    std::function<Result<void>(int fd)> write;
  };
  [[nodiscard]] Result<WriteOutcome> write_body(const std::string& full, const Body& body, bool executable,
                                                bool unless_same, bool may_remove_directory) const;
  [[nodiscard]] Result<WriteOutcome> write_open(int fd, const Body& body, bool executable, mode_t mode,
                                                WriteOutcome out) const;

  fs::FileSystem* fs_;
  std::filesystem::path root_;
  std::string root_text_;
  mode_t umask_;
  bool exec_bits_;
  std::unordered_set<std::string> dirs_;  // relative paths known to be real directories
};

[[nodiscard]] Result<void> write_file(const std::filesystem::path& root, std::string_view path, ByteView bytes,
                                      bool executable);
[[nodiscard]] Result<void> write_symlink(const std::filesystem::path& root, std::string_view path, ByteView target);

// True when the entry at `full` is a regular file (links not followed) holding exactly these
// bytes and, when the repository records executable bits, with this executable state.
bool file_matches(const Repo& repo, const std::filesystem::path& full, ByteView bytes, bool executable);
bool file_matches(bool exec_bits, const std::filesystem::path& full, ByteView bytes, bool executable);
bool file_matches(fs::FileSystem& fs, bool exec_bits, const std::filesystem::path& full, ByteView bytes,
                  bool executable);

// The target of the link at `full`, as bytes.
[[nodiscard]] std::expected<Bytes, IoError> read_link(const std::filesystem::path& full);
[[nodiscard]] std::expected<Bytes, IoError> read_link(fs::FileSystem& fs, const std::filesystem::path& full);
// True when the link could be read and its target equals the bytes.
bool link_target_equals(const std::expected<Bytes, IoError>& link, ByteView target);

// True when the directory at `full` holds a ".vek" or ".git" entry (any letter case) at any
// depth; links are not followed.
bool holds_nested_repository(fs::FileSystem& fs, const std::filesystem::path& full);

// Removes the directory and everything in it, links not followed. Everything is looked at
// before anything goes: a nested repository is refused ("refusing to remove {}: it holds a
// nested repository") and an unreadable directory is an Io error, with nothing removed.
[[nodiscard]] Result<void> remove_tree(const std::filesystem::path& full, std::string_view shown);
[[nodiscard]] Result<void> remove_tree(fs::FileSystem& fs, const std::filesystem::path& full, std::string_view shown);

// An entry of a directory listing; `is_dir` for a real directory (a link to one is not).
struct ListedEntry {
  std::string name;
  bool is_dir = false;
};
// The entries of the directory at `full` but "." and "..", in the order the system lists them;
// the errno when it cannot be listed whole.
[[nodiscard]] std::expected<std::vector<ListedEntry>, int> list_entries(fs::FileSystem& fs, const std::string& full);

}  // namespace vek::checkout
