#pragma once
// Where the inserts of an encoded change find their lines, read without decoding the rest.
#include <vector>

#include "core/hash/hash.hpp"
#include "core/objects/schema.hpp"
#include "core/objects/text_blob.hpp"
#include "core/util/bytes.hpp"

namespace vek::objects {

// One reference per insert, in edit order, exactly as `Change::decode_streamed` notes them (its
// own lines inside `bytes`, or its text blob); the tree ops and the other fields are only passed
// over. For a writer that holds the change's edits already and needs only what a reader of the
// stored change would take in place of their lines.
[[nodiscard]] ObjResult<std::vector<TextRef>> insert_text_refs(ByteView bytes, const Hash& own_hash);

}  // namespace vek::objects
