#pragma once
// Naming the working copy for a build: the nearest tag, how many changes lie beyond it, the
// change it sits on, and whether it has uncommitted work.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error/error.hpp"
#include "core/hash/hash.hpp"
#include "core/ids/ids.hpp"
#include "core/objects/types.hpp"
#include "core/repo/tags.hpp"

namespace vek {

class Repo;
class State;

struct WorkingCopyName {
  std::string bookmark;
  std::optional<std::string> tag;
  std::uint64_t distance = 0;  // 0 when the tag names exactly the base, and without a tag
  ChangeId change_id{};        // the newest change the working copy sits on
  Hash hash{};
  bool dirty = false;
};

namespace inspect {

// The name of a working copy in its (snapshotted) base state, among the repository's tags.
[[nodiscard]] Result<WorkingCopyName> name_working_copy(Repo& repo, const State& base, const Change& working_copy,
                                                        bool dirty);
// Snapshots the working copy ("vek describe") and names it.
[[nodiscard]] Result<WorkingCopyName> describe_working_copy(Repo& repo);

// The name of a working copy whose change depends on `deps`, in its history-only base state,
// among the given tags (in name order).
[[nodiscard]] Result<WorkingCopyName> name_working_copy(const State& base, std::span<const Hash> deps,
                                                        std::span<const TagRecord> tags, std::string bookmark,
                                                        bool dirty);

// "rel-1.2", "rel-1.2-3-1a2b3c4d", "main-1a2b3c4d", each with "-dirty" when dirty.
std::string describe_label(const WorkingCopyName& name);

}  // namespace inspect
}  // namespace vek
