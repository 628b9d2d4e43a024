#pragma once
// A change read for what it names (dependencies, author, text blobs, replaced contents) without
// building its inline lines: garbage collection reads every change of the history, and the
// lines were most of that work.
#include "core/objects/types.hpp"

namespace vek::objects {

// The streamed decoding of `bytes`, each inline line list checked item by item as the full
// decoder checks it (a canonical byte string) but not built. Accepts only what `Change::decode`
// accepts; the messages of its errors are not the full decoder's, so a caller that reports one
// decodes in full first.
[[nodiscard]] ObjResult<StreamedChange> decode_checked_streamed(ByteView bytes, const Hash& own_hash);

}  // namespace vek::objects
