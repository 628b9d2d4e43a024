#pragma once
// Repository hooks: the owner's programs in `.vek/hooks/<event>`, run in the working-copy
// root with the event's data as one line of JSON on standard input.
//
// Environment of a hook: the command's own environment without VEK_TOKEN (a remote's
// credential is not handed to programs that do not need it) and without inherited
// VEK_EVENT / VEK_ROOT, plus VEK_EVENT = the event name and VEK_ROOT = the working-copy root.
// No other descriptors than its three pipes; default signal handling.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/error.hpp"
#include "core/fs/fs.hpp"
#include "core/hash/hash.hpp"
#include "core/ids/ids.hpp"

namespace vek::hooks {

struct HookRun {
  std::string output;  // standard output, invalid UTF-8 replaced
  bool ran = false;    // false: no hook for the event, or it was skipped
  // Not empty: the hook exists but was not run, and why, for the command to print as a
  // warning: "not running hook {event}: {repository directory} is owned by another user".
  std::string skipped;
};

// Runs `.vek/hooks/<event>` when it is a regular file (following links). Discovery walks up
// from the working directory, so a repository directory owned by another user than the
// effective one may be anyone's: its hooks are skipped, never run. A hook that cannot
// be started fails "running hook {event}: {os text}"; a non-zero exit or a signal fails
// "hook {event} refused: {trimmed standard error, or (no message)}".
[[nodiscard]] Result<HookRun> run(fs::FileSystem& fs, const std::filesystem::path& repo_dir,
                                  const std::filesystem::path& root, std::string_view event, std::string_view payload);
// The same with the payload made only for a hook that runs: a checkout's lists every head, a
// few thousand on a long history, for a hook that is seldom there.
[[nodiscard]] Result<HookRun> run(fs::FileSystem& fs, const std::filesystem::path& repo_dir,
                                  const std::filesystem::path& root, std::string_view event,
                                  const std::function<std::string()>& payload);

struct PathStatus {
  std::string path;
  std::string status;  // the change kind's name, e.g. "Added"
};

struct CandidateDep {
  ChangeId change_id;
  Hash hash;
  std::vector<std::string> paths;
};

struct NamedHeads {
  std::string name;
  std::vector<Hash> heads;
};

// The payloads, one line of compact JSON each.
std::string pre_commit_payload(std::string_view message, std::span<const PathStatus> paths);
std::string semantic_deps_payload(const ChangeId& change_id, std::span<const std::string> touched_paths,
                                  std::span<const CandidateDep> candidates);
std::string post_commit_payload(const ChangeId& change_id, const Hash& hash, std::string_view message);
std::string post_checkout_payload(std::span<const Hash> heads_sorted, std::uint64_t written, std::uint64_t removed);
std::string pre_push_payload(std::string_view remote, std::string_view bookmark, std::span<const Hash> heads);
std::string post_fetch_payload(std::string_view remote, std::span<const NamedHeads> bookmarks);

// The hashes a semantic-deps reply proposes: after the first `"deps"`, every run of exactly
// 64 hex digits (either case) not touching another hex digit, in order, repeats kept.
std::vector<Hash> parse_semantic_deps_reply(std::string_view output);

struct SemanticDeps {
  std::vector<Hash> deps;
  std::string skipped;  // as HookRun::skipped
};

// Runs the semantic-deps hook when `enabled` (`hooks.semantic-deps`); an empty list when it
// is off, when no hook exists or it was skipped, or when the reply proposes nothing.
[[nodiscard]] Result<SemanticDeps> semantic_deps(fs::FileSystem& fs, bool enabled,
                                                 const std::filesystem::path& repo_dir,
                                                 const std::filesystem::path& root, const ChangeId& change_id,
                                                 std::span<const std::string> touched_paths,
                                                 std::span<const CandidateDep> candidates);

}  // namespace vek::hooks
