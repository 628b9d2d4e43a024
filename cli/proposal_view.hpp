#pragma once
// What the proposal commands print, from the hub's document: kept apart from the handlers so
// that each line can be checked without a hub.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "core/hash/hash.hpp"
#include "core/ops/proposal/document.hpp"
#include "core/ops/proposal/land.hpp"

namespace vek::cli {

// The document again as one line of JSON: object keys in sorted order, no blanks. The hub's own
// white space and escapes are not kept.
std::string proposal_json(const proposal::Json& doc);

// `vek proposal show`'s text: header, state, target, author, the changes, then conflicts,
// blockers and approvals. Every text of the hub's is shown with terminal controls escaped.
std::string proposal_text(const proposal::Json& doc);

// "  {hash} {subject}\n" for a change about to be sealed or pushed.
std::string change_line(const Hash& hash, std::string_view message);

// "Sealed N change(s) of the proposal and pushed the seal to REMOTE".
std::string sealed_line(std::size_t count, std::string_view remote);
// {"sealed":[...],"pushed":true}
std::string sealed_json(std::span<const Hash> hashes);

// A push result of landing: "Pushed REMOTE/BOOKMARK - landed proposal", or "Rejected ... - REASON".
std::string landed_line(std::string_view remote, std::string_view bookmark, bool ok, std::string_view reason);
// What landing did to the working copy, as pull says it: a line when the target is this
// workspace's bookmark, else nothing.
std::string landed_copy_line(std::string_view bookmark, proposal::LandedCopy copy);

}  // namespace vek::cli
