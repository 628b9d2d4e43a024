#pragma once
// The heads `vek bookmark create` and `vek bookmark set` give a bookmark when CHANGE... is
// named: a move that would silently leave out changes recorded before the newest target is
// refused unless --upto or --only says which state is meant.
#include <expected>
#include <functional>
#include <vector>

#include "cli/records.hpp"
#include "core/error/report.hpp"
#include "core/hash/hash.hpp"

namespace vek {
class Repo;
}

namespace vek::cli {

enum class BookmarkMove { Create, Set };

struct MoveRequest {
  BookmarkMove move = BookmarkMove::Create;
  const Text* name = nullptr;
  const TextList* changes = nullptr;  // not empty
  bool upto = false;
  bool only = false;
};

// What the bookmark (set) or the working copy (create) holds now; asked for once CHANGE...
// has resolved.
using BaseHeads = std::function<std::expected<std::vector<Hash>, Report>()>;

[[nodiscard]] std::expected<std::vector<Hash>, Report> choose_bookmark_heads(Repo& repo, const MoveRequest& request,
                                                                             const BaseHeads& base);

}  // namespace vek::cli
