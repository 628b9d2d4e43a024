// The full change decoder: whatever decodes survives an encode and decode unchanged, and
// encodes to the same bytes the second time.
#include "core/objects/types.hpp"
#include "fuzz/change_fuzz.hpp"
#include "fuzz/fuzz_check.hpp"

namespace {

// Reads text blobs back from what the encoder handed out.
vek::TextBlobSource collected(const std::vector<vek::TextBlobItem>& items) {
  return [&items](const vek::Hash& blob, std::uint32_t count, vek::TextForm form) -> vek::objects::ObjResult<vek::Lines> {
    for (const auto& item : items)
      if (vek::hash::object_id(vek::ObjectKind::Blob, item.blob.encode()) == blob)
        return vek::objects::decode_lines(item.content, count, form);
    return vek::objects::schema_error("not collected");
  };
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vek::fuzzing::MadeUpTexts texts;
  auto change = vek::Change::decode(vek::ByteView(data, size), texts.source());
  if (!change) return 0;
  auto [bytes, items] = change->encode_collecting_texts();
  FUZZ_CHECK(bytes == change->encode());
  auto again = vek::Change::decode(bytes, collected(items));
  FUZZ_CHECK(again);
  FUZZ_CHECK(*again == *change);
  FUZZ_CHECK(again->encode() == bytes);
  return 0;
}
