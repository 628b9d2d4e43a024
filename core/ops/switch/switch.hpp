#pragma once
// Switching a workspace to another bookmark, carrying uncommitted edits onto another state,
// and merging another bookmark into the current one, and what these operations return.
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/ops/checkout/check_out.hpp"
#include "core/error/error.hpp"
#include "core/hash/hash.hpp"
#include "core/util/bytes.hpp"

namespace vek {

using CheckoutReport = CheckoutOutcome;

// What carrying edits did: the checkout onto the target, and the repository paths whose
// working-copy content was carried over it, in path order.
struct CarryOutcome {
  CheckoutReport report;
  std::vector<std::string> carried;
};

// One path's working-copy content, saved before the checkout and put back after it.
struct CarriedEntry {
  struct Keep {};    // a subrepo: the checkout leaves it where it is
  struct Remove {};  // absent from the working copy: removed again after the checkout
  struct File {
    Bytes bytes;
    bool executable = false;
  };
  struct Symlink {
    std::string target;  // invalid UTF-8 replaced
  };

  std::string path;
  std::variant<Keep, Remove, File, Symlink> content;
};

struct MergeOutcome {
  std::vector<Hash> heads;  // the merged heads, sorted
  bool changed = false;     // the current bookmark moved
  bool updated = false;     // the merged state was written into the working copy
  bool conflicted = false;  // updated, and the merged state has conflicts
};

class Repo;

// Each holds the working-copy lock throughout.
namespace switching {

// Checks the bookmark's state out ("vek bookmark switch NAME"), then makes it the
// workspace's current bookmark, in its bookmark file and in the repository handle.
[[nodiscard]] Result<CheckoutOutcome> switch_bookmark(Repo& repo, std::string_view name, bool discard);
// The same, carrying the uncommitted edits onto the bookmark's state (merge_carry).
[[nodiscard]] Result<CarryOutcome> switch_bookmark_carrying(Repo& repo, std::string_view name);
// Records the edits, refuses when the heads' state holds other versions of the changed paths
// (naming `label`), checks the heads out and puts the edits back on top.
// With a bookmark, the workspace takes it on once the edits are back.
// The edits are stored, and named in the checkout's journal, before any file changes: a carry
// killed at any point is finished, edits included, by finish_checkout.
[[nodiscard]] Result<CarryOutcome> merge_carry(Repo& repo, const std::vector<Hash>& heads, std::string_view label,
                                               std::string_view op_name,
                                               std::optional<std::string> bookmark = std::nullopt);
// Completes the checkout a journal says was interrupted ("vek checkout --finish"): the files
// that do not match its target yet are written, its operation recorded unless it was, its
// carried edits put back and its bookmark taken on.
[[nodiscard]] Result<CarryOutcome> finish_checkout(Repo& repo);
// The workspace works on the bookmark from now on: its bookmark file, then the open handle.
[[nodiscard]] Result<void> adopt_bookmark(Repo& repo, std::string_view name);
// Points the current bookmark at the heads of everything it and the named bookmark hold
// ("vek merge NAME"); a clean working copy is checked out onto them.
[[nodiscard]] Result<MergeOutcome> merge(Repo& repo, std::string_view name);

}  // namespace switching

namespace carry {

// How many conflicting paths the carry refusal names before ", …".
inline constexpr std::size_t kNamedPaths = 10;

// "{label} has other versions of a file/files you changed (p1, p2, …); commit first, or drop
// the changes with --discard".
std::string conflict_refusal(std::string_view label, const std::vector<std::string>& paths);

// Writes the journal's carried entries back from the store, every one even when an earlier
// one fails; their paths. A failure names every path that could not be written.
[[nodiscard]] Result<std::vector<std::string>> put_back(Repo& repo, const std::vector<repo::JournalCarry>& carried);

}  // namespace carry
}  // namespace vek
