#pragma once
// The checkout journal: what a checkout is about to do to a workspace's files, written and
// synced before it changes the first one and removed once the files, the operation and the
// manifest all agree again. A journal found by a later command means the checkout was killed
// or failed part-way: the files are a mix of the old state and the target, and the manifest
// still describes the old state, so a look at them would take the target's files for edits.
// Such a command is refused, naming the target, until `vek checkout --finish` completes the
// checkout (it writes only what does not already match the target).
//
// One file, `workspaces/<id>/checkout-journal`, of lines "<key> <value>"; text values have
// "\" and newline escaped.
#include <optional>
#include <string>
#include <vector>

#include "core/error/error.hpp"
#include "core/hash/hash.hpp"

namespace vek {
class Repo;
}

namespace vek::repo {

// One path whose working-copy content a carrying checkout puts back on top of the target.
struct JournalCarry {
  enum class Kind : std::uint8_t { Keep, Remove, File, Executable, Symlink };
  Kind kind = Kind::Keep;
  Hash blob{};  // the stored content (a link's target) of File, Executable and Symlink
  std::string path;
  bool operator==(const JournalCarry&) const = default;
};

struct CheckoutJournal {
  Hash from_op{};                 // the operation the checkout started from
  std::vector<Hash> heads;        // the target, as the command named it
  std::string description;        // the operation it records
  std::optional<std::string> bookmark;  // the bookmark the workspace takes on afterwards
  std::vector<JournalCarry> carried;    // put back after the checkout, in path order
  bool operator==(const CheckoutJournal&) const = default;
};

std::string encode_checkout_journal(const CheckoutJournal& journal);
// A journal that does not parse is an error naming the file: it is never taken for none.
[[nodiscard]] Result<CheckoutJournal> decode_checkout_journal(std::string_view text);

// The journal of the repository's workspace, none when no checkout was interrupted.
[[nodiscard]] Result<std::optional<CheckoutJournal>> read_checkout_journal(Repo& repo);
// Written whole and synced (file and directory) before it returns.
[[nodiscard]] Result<void> write_checkout_journal(Repo& repo, const CheckoutJournal& journal);
// Removed, and the removal synced, so that it cannot come back after a power loss.
[[nodiscard]] Result<void> remove_checkout_journal(Repo& repo);

// "a checkout to <target> was interrupted; run `vek checkout --finish` to complete it".
std::string interrupted_checkout_message(const CheckoutJournal& journal);
// Refused with that message while the workspace has a journal, unless `repo.finishing_checkout`.
[[nodiscard]] Result<void> refuse_interrupted_checkout(Repo& repo);

}  // namespace vek::repo
