#pragma once
// Two tests on file texts: how much of one text another keeps (rename pairing), and whether a
// text still holds conflict markers.
#include <cstdint>

#include "core/util/bytes.hpp"

namespace vek::snapshot {

// 0 to 100: bytes of new lines matched one for one with equal old lines, times 100, over the
// larger length. Equal texts score 100; an empty text against another scores 0.
std::uint32_t similarity(ByteView old_text, ByteView new_text);

// Some line begins "<<<<<<< vek conflict", "======= vek conflict" or ">>>>>>> vek conflict".
bool has_conflict_markers(ByteView text);

}  // namespace vek::snapshot
