#pragma once
// One line of blame: which change inserted it, and who and when.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/error.hpp"
#include "core/hash/hash.hpp"
#include "core/ids/ids.hpp"
#include "core/util/bytes.hpp"

namespace vek {

struct BlameLine {
  std::uint64_t line = 0;  // from 1
  Bytes text;              // as stored, with its line end
  Hash hash{};             // the inserting change
  std::uint32_t index = 0;  // the line's atom index within that change
  ChangeId change_id{};     // all zero when the change is not in the state
  std::string author;
  std::uint64_t when_ms = 0;  // 0 when the change is not in the state
  bool operator==(const BlameLine&) const = default;
};

class Repo;
class State;

namespace history {

// Per-line attribution in the working copy's base, in the heads' state, or in a loaded state;
// `context` names the state in messages.
[[nodiscard]] Result<std::vector<BlameLine>> blame(Repo& repo, std::string_view path);
[[nodiscard]] Result<std::vector<BlameLine>> blame_in_state(Repo& repo, std::string_view path,
                                                            const std::vector<Hash>& heads, std::string_view context);
[[nodiscard]] Result<std::vector<BlameLine>> blame_lines(Repo& repo, std::string_view path, State& state,
                                                         std::string_view context);

// The name in the first "Git-Author: " trailer line of a message (up to "<", trimmed), or
// "unknown" when there is none: the label of changes made without a key.
std::string git_author_label(std::string_view message);

}  // namespace history
}  // namespace vek
