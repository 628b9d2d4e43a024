// Text blob contents: the first byte picks the form and the next four the expected count.
#include "core/objects/text_lines.hpp"
#include "fuzz/fuzz_check.hpp"

// Feeds arbitrary content to two decoders: decode_lines, which is told a count and a form, and
// decode_text_blob_lines, which gets the content alone. Lines that decode_lines accepts must match
// the count and be too large for inline storage. Outside the raw form, accepted content must
// encode back to the same bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 5) return 0;
  auto form = static_cast<vek::TextForm>(data[0] % 3);
  // Little-endian: the bytes 01 02 00 00 give 513.
  std::uint32_t count = data[1] | data[2] << 8 | data[3] << 16 | static_cast<std::uint32_t>(data[4]) << 24;
  vek::ByteView content(data + 5, size - 5);
  auto lines = vek::objects::decode_lines(content, count, form);
  if (lines) {
    FUZZ_CHECK(lines->len() == count);
    FUZZ_CHECK(vek::objects::encoded_lines_size(*lines) > vek::objects::kMaxInlineLinesSize);
    if (form == vek::TextForm::CborLinesV3) FUZZ_CHECK(!lines->is_well_formed());
    if (form != vek::TextForm::Raw) FUZZ_CHECK(vek::objects::encode_lines(*lines) == vek::Bytes(content.begin(), content.end()));
  }
  auto listed = vek::objects::decode_text_blob_lines(content);
  if (listed) {
    FUZZ_CHECK(listed->len() > 0);
    FUZZ_CHECK(vek::objects::encode_lines(*listed) == vek::Bytes(content.begin(), content.end()));
  }
  return 0;
}
