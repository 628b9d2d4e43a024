#pragma once
// Reading a Git repository through git itself: the commits of a branch, the files of a commit,
// object contents from one long-lived `git cat-file --batch`, and each commit's changed paths
// from one long-lived `git diff-tree --stdin` fed by a thread of its own.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/error/error.hpp"
#include "core/ids/ids.hpp"
#include "core/process/child.hpp"
#include "core/util/bytes.hpp"

namespace vek::git {

struct GitLogEntry {
  std::string sha;
  std::string tree;                  // the commit's root tree
  std::vector<std::string> parents;  // Git's order; the first parent first
  std::uint64_t time = 0;            // author time, seconds since the epoch
  std::string author;                // "NAME <EMAIL>"
  std::string body;                  // the message, trailing white space removed
};

// Path → (mode, object id). Paths are Git's bytes as they are, which need not be UTF-8.
using GitTreeListing = std::map<std::string, std::pair<std::string, std::string>>;

// The commits of REV, oldest first, each after its parents: the list from `git rev-list`, which
// holds object names only, checked against `git rev-list --count`, and each commit's fields read
// from its raw object, so no message can make up or hide a commit, and every message imports.
[[nodiscard]] Result<std::vector<GitLogEntry>> log(const std::filesystem::path& dir, std::string_view rev);

// REV names a commit of DIR; else an error that says so plainly: DIR is no Git repository, or
// has no such branch, with the branches it has.
[[nodiscard]] Result<void> require_branch(const std::filesystem::path& dir, std::string_view rev);

struct GitRevision {
  std::string sha;
  std::vector<std::string> parents;
};
// The lines of `git rev-list --parents`; an error when one is anything but object names.
[[nodiscard]] Result<std::vector<GitRevision>> parse_rev_list(std::string_view output);
// A time of an identity line: digits with one optional "+"; anything else is 0.
std::uint64_t parse_log_time(std::string_view text);

[[nodiscard]] Result<GitTreeListing> ls_tree(const std::filesystem::path& dir, std::string_view commit);
GitTreeListing parse_ls_tree(std::string_view output);

struct CatFileBatch {
  process::Child child;
};
[[nodiscard]] Result<CatFileBatch> cat_file_start(const std::filesystem::path& dir);
[[nodiscard]] Result<Bytes> cat_file_read(CatFileBatch& batch, std::string_view sha);
// Several objects, in order: the requests go out a group at a time, each group small enough to
// sit in the pipe whole, so git never waits for us to read while we wait for it to take more.
// With a TYPE, an object of another type is an error.
[[nodiscard]] Result<std::vector<Bytes>> cat_file_read_many(CatFileBatch& batch, const std::vector<std::string>& shas,
                                                            std::string_view type = {});

struct DiffTreeEntry {
  std::string path;
  std::optional<std::pair<std::string, std::string>> change;  // (new mode, new sha); none: deleted
  bool tree = false;  // a tree (a directory) on either side: listed so that it can be checked
};

class DiffTreeStream {
 public:
  DiffTreeStream() = default;
  DiffTreeStream(DiffTreeStream&&) = default;
  DiffTreeStream& operator=(DiffTreeStream&&) = delete;
  DiffTreeStream(const DiffTreeStream&) = delete;
  ~DiffTreeStream();

  process::Child child;
  std::optional<std::string> pending;  // the next commit's id, read ahead
  std::thread feeder;
};

// (commit, first parent) pairs in the order they will be read.
using DiffTreePairs = std::vector<std::pair<std::string, std::string>>;
[[nodiscard]] Result<std::unique_ptr<DiffTreeStream>> diff_tree_start(const std::filesystem::path& dir,
                                                                      DiffTreePairs pairs);
// The changed paths of the next pair, whose commit must be `expected`.
[[nodiscard]] Result<std::vector<DiffTreeEntry>> diff_tree_read(DiffTreeStream& stream, std::string_view expected);

// The change id of an imported commit: a valid "Change-Id:" line of the message's trailer
// block, else one derived from the commit id alone.
ChangeId import_change_id(std::string_view sha, std::string_view message);
// The id derived from the commit id alone.
ChangeId derived_change_id(std::string_view sha);
// The "Change-Id:" of the message's last paragraph, when it holds a valid one.
std::optional<ChangeId> trailer_change_id(std::string_view message);

// Bytes shown in a message: valid UTF-8 as it is, other bytes as \xNN, quoted.
std::string escaped_bytes(std::string_view text);

}  // namespace vek::git
