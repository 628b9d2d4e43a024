#include "core/objects/change_marking.hpp"

#include "core/cbor/cbor.hpp"

namespace vek::objects {

namespace {

// Whether the lines array at `ref` holds only canonical byte strings and ends where the
// streamed decoder found its end.
bool lines_are_byte_strings(ByteView bytes, const TextRef& ref) {
  if (ref.start >= ref.end || ref.end > bytes.size()) return false;
  cbor::Reader r(bytes.first(ref.end));
  r.pos = ref.start;
  auto list = cbor::read_head(r);
  if (!list || list->major != cbor::kArray) return false;
  for (std::uint64_t i = 0; i < list->arg; ++i) {
    auto line = cbor::read_head(r);
    if (!line || line->major != cbor::kBytes || !cbor::read_string_body(r, line->arg)) return false;
  }
  return r.pos == ref.end;
}

}  // namespace

ObjResult<StreamedChange> decode_checked_streamed(ByteView bytes, const Hash& own_hash) {
  auto streamed = Change::decode_streamed(bytes, own_hash);
  if (!streamed) return streamed;
  for (const TextRef& ref : streamed->texts)
    if (ref.kind == TextRef::Kind::Inline && !lines_are_byte_strings(bytes, ref))
      return schema_error("line: expected byte string");
  return streamed;
}

}  // namespace vek::objects
