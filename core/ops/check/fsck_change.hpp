#pragma once
// What fsck needs of a change, read once in the object scan and kept for the walk of the
// references, and the cheap proof that a change body decodes.
#include <optional>
#include <utility>
#include <vector>

#include "core/hash/hash.hpp"
#include "core/objects/types.hpp"

namespace vek::check {

// The parts of a change the reference walk looks at, in the order it looks at them.
struct ChangeSummary {
  std::vector<Hash> deps;
  KeyId author{};
  std::vector<Hash> text_blobs;  // inserts kept as text blobs, in edit order
  std::vector<std::pair<std::optional<Hash>, std::optional<Hash>>> replaced;  // old, new content
};

ChangeSummary summarize(const StreamedChange& streamed);

// The streamed reading of a change body when it shows the body decodes in full (as
// Change::decode would, with every line of every inline insert) without building its value
// tree: the streamed reading, plus a check that each inline line is a byte string. None when
// that is not shown; the full decoder then tells why, or finds it sound after all.
std::optional<StreamedChange> streamed_if_decodes(ByteView body, const Hash& id);

}  // namespace vek::check
