#pragma once
// Whether a stored object's body is a well-formed record of its kind, for integrity scans.
#include <expected>
#include <optional>
#include <string>

#include "core/hash/hash.hpp"
#include "core/objects/object_error.hpp"

namespace vek::objects {

// Decodes a body fully and throws the result away.
using BodyCheck = std::expected<void, ObjectError> (*)(ByteView body);

// The decoders of records whose codecs live in later modules (changes, operations,
// attestations, policies, receipts) are registered here by those modules. `fallback`, when
// given, is tried after `check` fails (the older operation format); the body passes if it
// succeeds, and otherwise `check`'s error is the problem.
void register_body_check(ObjectKind kind, BodyCheck check, BodyCheck fallback = nullptr);

// None when the body decodes; else the decoder's error text ("schema: ..." or "cbor: ...").
// A kind whose decoder is not part of this build is reported as such, never passed.
std::optional<std::string> check_object(ObjectKind kind, ByteView body);

}  // namespace vek::objects
