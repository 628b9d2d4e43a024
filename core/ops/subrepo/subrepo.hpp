#pragma once
// Subrepos: nested repositories declared in `.vekmodules` (and `.gitmodules` for the Git
// bridge), and the pin a subrepo node records of a nested repository's position.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error/error.hpp"
#include "core/hash/hash.hpp"
#include "core/ids/ids.hpp"
#include "core/objects/schema.hpp"
#include "core/util/bytes.hpp"
#include "core/worktree/scan.hpp"

namespace vek {

class Repo;

struct SubrepoEntry {
  std::string url;                      // empty when the section has no url
  std::optional<std::string> ref_name;  // a Git branch, or a bookmark of this system
  bool is_git = false;
  bool operator==(const SubrepoEntry&) const = default;
};

// Declarations by repository-relative path, in byte order.
using SubrepoDeclarations = std::map<std::string, SubrepoEntry>;

struct GitPin {
  std::string sha;
  std::string branch;  // "HEAD" when the declaration names none
  bool operator==(const GitPin&) const = default;
};

struct VekPin {
  RepoId repo;
  std::vector<Hash> heads;
  std::string bookmark;
  bool operator==(const VekPin&) const = default;
};

using SubrepoPin = std::variant<VekPin, GitPin>;

// What bringing one nested repository to a pin came to.
struct SubrepoStatus {
  enum class Kind : std::uint8_t {
    Updated,       // cloned, or moved to the pin
    Unchanged,     // present and already at the pin
    NotPresent,    // no repository there, and cloning was not asked for
    Dirty,         // off its pin with uncommitted changes: left alone
    BookmarkKept,  // at the pin, but its bookmark holds newer changes and stays
    Failed,        // could not be brought to the pin; `message` says why
  };
  Kind kind = Kind::Unchanged;
  std::string bookmark;     // BookmarkKept
  std::uint64_t newer = 0;  // BookmarkKept
  std::string message;      // Failed
  bool operator==(const SubrepoStatus&) const = default;

  static SubrepoStatus of(Kind k) { return SubrepoStatus{k, {}, 0, {}}; }
  static SubrepoStatus bookmark_kept(std::string b, std::uint64_t n) {
    return SubrepoStatus{Kind::BookmarkKept, std::move(b), n, {}};
  }
  static SubrepoStatus failed(std::string m) { return SubrepoStatus{Kind::Failed, {}, 0, std::move(m)}; }
};

namespace subrepo {

inline constexpr std::string_view kVekmodules = ".vekmodules";

// Never fail: lines they do not understand are skipped.
SubrepoDeclarations parse_vekmodules(std::string_view text);
std::string write_vekmodules(const SubrepoDeclarations& map);
SubrepoDeclarations parse_gitmodules(std::string_view text);
// Git entries only.
std::string write_gitmodules(const SubrepoDeclarations& map);

// The canonical pin record; heads are sorted and unique, so equal pins give equal bytes.
Bytes encode_pin(const SubrepoPin& pin);
[[nodiscard]] objects::ObjResult<SubrepoPin> decode_pin(ByteView bytes);
// "git BRANCH SHA12" or "vek BOOKMARK HEAD12 HEAD12 ...".
std::string pin_display(const SubrepoPin& pin);

// Runs `git -C dir args...`; its standard output, trimmed.
[[nodiscard]] Result<std::string> run_git(const std::filesystem::path& dir, const std::vector<std::string>& args);

// The position of the nested repository in `dir`: a repository of this system (`.vek`) by
// its id, working-copy dependencies and bookmark; a Git one (`.git`) by its HEAD commit and
// the declared branch `name`.
[[nodiscard]] Result<SubrepoPin> current_pin(const std::filesystem::path& dir, const std::optional<std::string>& name);

// The line a checkout shows for the outcome at `path`; none for Updated and Unchanged.
std::optional<std::string> status_message(const SubrepoStatus& status, std::string_view path);

// Whether the nested repository in `dir` has uncommitted changes. One of this system is
// snapshotted (recording "vek submodule (snapshot)" there when something changed).
[[nodiscard]] Result<bool> git_status_dirty(const std::filesystem::path& dir);

// The declarations of the working copy at `root`; empty when `.vekmodules` cannot be read as
// UTF-8 text.
SubrepoDeclarations read_vekmodules(const std::filesystem::path& root);
// Writes the repository's `.vekmodules` atomically; an empty map removes the file (a failure
// to remove it is ignored).
[[nodiscard]] Result<void> write_vekmodules(Repo& repo, const SubrepoDeclarations& map);

// `.vekmodules` declarations and current pins of nested repositories, for the scan.
SubrepoServices subrepo_services();

// Moves the nested repository at `path` to `pin`; one with uncommitted changes is left
// alone. A missing one is cloned from its `.vekmodules` entry only when `clone` is set.
// What goes wrong with this one subrepo is a Failed status; an Error stops the caller.
[[nodiscard]] Result<SubrepoStatus> update_subrepos(Repo& repo, std::string_view path, const SubrepoPin& pin,
                                                    bool clone);

}  // namespace subrepo

}  // namespace vek
