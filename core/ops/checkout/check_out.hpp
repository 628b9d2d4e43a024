#pragma once
// Checkout: moving a workspace's working copy to the state of a list of heads. It refuses to
// overwrite uncommitted work unless asked to discard it, writes only what differs from the
// target, leaves nested repositories alone, and records one operation that points the
// workspace at a new, empty working-copy change on the target's heads.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error/error.hpp"
#include "core/hash/hash.hpp"
#include "core/ops/subrepo/subrepo.hpp"
#include "core/repo/checkout_journal.hpp"
#include "core/worktree/manifest.hpp"

namespace vek {

namespace repo {
struct CachedState;
}

struct CheckoutOutcome {
  std::vector<std::string> notices;  // for the user, in the order they arose
  std::uint64_t written = 0;         // files and links written, subrepos brought to their pins
  std::uint64_t removed = 0;         // files removed
  std::uint64_t left_behind = 0;     // changes of the old base the target does not contain
  bool conflicted = false;           // the target has conflicts
};

class Repo;

namespace checkout {

// Moves the working copy to the state of the heads; uncommitted work is refused unless
// `discard`. Records one operation with the description.
[[nodiscard]] Result<CheckoutOutcome> check_out(Repo& repo, const std::vector<Hash>& heads, bool discard,
                                                std::string_view description);
// The same, leaving the subrepos at the carried paths alone (their caller writes them).
[[nodiscard]] Result<CheckoutOutcome> check_out_carrying(Repo& repo, const std::vector<Hash>& heads, bool discard,
                                                         std::string_view description,
                                                         const std::set<std::string, std::less<>>& carried);

// Another working copy of the same repository, whose files may give the checkout their text
// instead of a graph built from history: a file is taken only where the donor's manifest
// records the graph key the target has, and the bytes read hash to the digest it records
// (the manifest keeps a key only for a file that is exactly its graph's text).
struct ContentDonor {
  std::filesystem::path root;
  Manifest manifest;
};

// What a caller adds to the checkout's journal, for the command that finishes an interrupted
// one: the bookmark to take on and the paths to put back. With `caller_removes` the journal
// stays when the checkout returns, for the caller to remove once its own part is done.
struct JournalExtras {
  std::optional<std::string> bookmark;
  std::vector<repo::JournalCarry> carried;
  bool caller_removes = false;
  // Untracked, ignored files in the way are refused even with `discard`: a carry discards
  // only the edits it saved.
  bool keep_ignored = false;
  // Not journaled: where texts may be taken from instead of rendered.
  const ContentDonor* donor = nullptr;
  // Not journaled: a sparse filter to take on once the working copy's edits are known. They
  // are looked for under the filter the files were recorded with; under the new one, the
  // files it leaves out would drop out of the manifest and never be removed.
  std::optional<std::string> filter;
  // Not journaled: the target's state for history only, which the caller loaded for these
  // heads (as the checkout would: from the workspace's cache, or else in full). The first pass
  // takes it instead of loading the target again.
  repo::CachedState* target = nullptr;
  // Not journaled: with `discard`, the paths the caller's snapshot just found changed (sorted).
  // While every file is still as the manifest that snapshot wrote says, they stand and the
  // working copy is not recorded a second time.
  const std::vector<std::string>* just_recorded = nullptr;
  // Not journaled: with `discard`, uncommitted work is refused all the same, with this message.
  // A command that only checks the same heads out again under a new filter (sparse) must not
  // drop edits, and the checkout's own look at the files then serves as its check.
  std::optional<std::string> refuse_changes;
};

// Marks the repository as finishing the checkout it journals while in scope: the caller
// holds the working-copy lock and owns the journal.
class FinishingScope {
 public:
  explicit FinishingScope(Repo& repo);
  ~FinishingScope();
  FinishingScope(const FinishingScope&) = delete;
  FinishingScope& operator=(const FinishingScope&) = delete;

 private:
  Repo& repo_;
  bool was_;
};

// check_out_carrying, recording the extras in the journal. An interrupted checkout (a journal
// left behind) is refused unless `discard` or the repository is finishing it; then its files
// are not snapshotted, and its operation is not recorded twice.
[[nodiscard]] Result<CheckoutOutcome> check_out_journaled(Repo& repo, const std::vector<Hash>& heads, bool discard,
                                                          std::string_view description,
                                                          const std::set<std::string, std::less<>>& carried,
                                                          const JournalExtras& extras);

// Moves the nested repository at `path` to `pin`; one with uncommitted changes is left
// alone. A missing one is cloned from its `.vekmodules` entry only when `clone` is set.
// What goes wrong with this one subrepo is a Failed status; an Error stops the caller.
[[nodiscard]] Result<SubrepoStatus> update_subrepos(Repo& repo, std::string_view path, const SubrepoPin& pin,
                                                    bool clone);

// Texts are rendered and written in chunks, their graphs built for one chunk at a time: a
// chunk holds at most kRenderChunk files and, past its first, at most kRenderChunkBytes of
// expected text. A graph takes many times its text's size, so the bytes bound the memory
// however large the files are; small files still go to the pool in large batches.
inline constexpr std::size_t kRenderChunk = 2048;
inline constexpr std::uint64_t kRenderChunkBytes = std::uint64_t{2} << 20;
// The size expected of a file whose size is not known beforehand.
inline constexpr std::uint64_t kUnknownTextSize = 2048;

// The chunks of the jobs [from, sizes.size()) as [begin, end) ranges in order, from each
// job's expected text size.
std::vector<std::pair<std::size_t, std::size_t>> render_chunks(std::span<const std::uint64_t> sizes, std::size_t from);
inline constexpr std::size_t kNamedChanges = 8;

// "the working copy has changes (...); commit them, ...", from items such as "modified a.txt":
// the first eight, then ", …" when there are more.
std::string changes_refusal(std::span<const std::string> items);

// The path's bytes with "\r" put before every "\n" that does not already follow one.
std::string to_crlf(std::string_view text);

// The name of the n-th version (counted from 1) of a conflicting opaque file.
std::string conflict_name(std::string_view path, std::size_t position);

}  // namespace checkout
}  // namespace vek
