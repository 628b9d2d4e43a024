#pragma once
// Subrepos as a checkout meets them: what bringing one to its pin came to, whether one has
// uncommitted changes, and the repository's `.vekmodules` file.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error/error.hpp"
#include "core/ops/snapshot/subrepo_pins.hpp"

namespace vek {

class Repo;
struct OpenOptions;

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
  std::string hint;         // Failed: how the user can let it work, when there is a way; else empty
  bool operator==(const SubrepoStatus&) const = default;

  static SubrepoStatus of(Kind k) { return SubrepoStatus{k, {}, 0, {}, {}}; }
  static SubrepoStatus bookmark_kept(std::string b, std::uint64_t n) {
    return SubrepoStatus{Kind::BookmarkKept, std::move(b), n, {}, {}};
  }
  static SubrepoStatus failed(std::string m, std::string hint = {}) {
    return SubrepoStatus{Kind::Failed, {}, 0, std::move(m), std::move(hint)};
  }
};

namespace subrepo {

// The line a checkout shows for the outcome at `path`; none for Updated and Unchanged.
std::optional<std::string> status_message(const SubrepoStatus& status, std::string_view path);

// Whether the nested repository in `dir` has uncommitted changes. One of this system is
// snapshotted (recording "vek submodule (snapshot)" there when something changed), opened with
// `options` (the outer repository's).
[[nodiscard]] Result<bool> git_status_dirty(const std::filesystem::path& dir, const OpenOptions& options);

// Writes the repository's `.vekmodules` atomically; an empty map removes the file (a failure
// to remove it is ignored).
[[nodiscard]] Result<void> write_vekmodules(Repo& repo, const SubrepoDeclarations& map);

// A declared URL that may be handed to a clone: not empty, nothing git could read as an option
// ("-" first), no control character.
[[nodiscard]] Result<void> check_url(std::string_view url);

// A relative path URL taken from the working-copy root, never from the current directory;
// "scheme://" URLs, ssh "host:path" addresses and absolute paths as they are.
std::string resolve_url(const std::filesystem::path& root, std::string_view url);

// Who gave a URL to clone: the user on the command line, or a `.vekmodules` declaration.
enum class UrlFrom : std::uint8_t { User, Declaration };

// What a `git clone` came to: whether it succeeded and, for a declared URL, git's own account
// of a failure (its error lines, "fatal: " dropped, joined by "; ").
struct GitClone {
  bool ok = false;
  std::string git_says;
};

// `git clone -q [--branch=B] -- URL DIR`, run as every git child is (process::git_command). A
// URL the user typed gets our standard streams; for a declared URL, transports that git allows
// only on the user's own say are refused (GIT_PROTOCOL_FROM_USER=0), and git's standard error
// is kept to be told on the subrepo's own line. The system's error text when git could not be
// run.
[[nodiscard]] std::expected<GitClone, std::string> git_clone(std::string_view url, const std::filesystem::path& dir,
                                                             const std::optional<std::string>& branch, UrlFrom from);

// The hint for a clone git refused because a declared URL is a local path: git's own rule,
// which the user may lift. None for any other refusal.
std::optional<std::string> file_transport_hint(std::string_view git_says);

}  // namespace subrepo

}  // namespace vek
