#pragma once
// Reading parts of stored records straight from their bytes, for parts that are exactly as the
// encoders write them: no intermediate CBOR values are built. Anything else is left to the
// general decoders, which tell what is wrong.
#include <cstdint>
#include <optional>
#include <vector>

#include "core/cbor/cbor.hpp"
#include "core/objects/text_blob.hpp"
#include "core/objects/types.hpp"

namespace vek::objects {

// The edit at the reader, as the streamed decoder makes it (an insert's inline lines left where
// they lie and noted in `texts`, a text-blob insert handed to `recorder`), with the reader past
// it. None, with the reader, `texts` and the recorder untouched, when the edit is not in the
// encoder's exact form: the caller then decodes it the general way.
std::optional<Edit> read_edit_direct(cbor::Reader& r, std::uint64_t version, const Hash& own_hash,
                                     const TextBlobSource& recorder, std::vector<TextRef>& texts);

// An array of 32-byte strings in strictly increasing order (a change's deps, a state's heads),
// with the reader past it; none, with the reader where it was, for anything else.
std::optional<std::vector<Hash>> read_sorted_hashes(cbor::Reader& r);

}  // namespace vek::objects
