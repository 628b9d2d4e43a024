/*
 * Converts lines to a CBOR array and back, and rebuilds an insert's lines from a text blob. Both
 * decode_lines overloads build the lines as the form demands, then pass them through the same
 * checks. The owning overload hands CBOR forms to the view overload, and for raw text takes over
 * the buffer.
 */
#include "core/objects/text_lines.hpp"

#include "core/objects/fields.hpp"
#include "core/objects/lists.hpp"

namespace vek::objects {

Bytes encode_lines(const Lines& lines) {
  Bytes out;
  out.reserve(encoded_lines_size(lines));
  cbor::write_head(out, cbor::kArray, lines.len());
  for (std::size_t i = 0; i < lines.len(); ++i) cbor::write_bytes(out, lines.line(i));
  return out;
}

std::uint64_t encoded_lines_size(const Lines& lines) {
  return cbor::head_size(lines.len()) + lines.encoded_len(0, lines.len());
}

namespace {

// One canonical CBOR array of byte strings, one line each.
ObjResult<Lines> decode_cbor_lines(ByteView bytes) {
  auto v = cbor::decode(bytes);
  if (!v) return cbor_error(v.error());
  VEK_TRY(auto items, as_array(*v, "lines"));
  VEK_TRY(auto views, lines::decode_line_list(*items));
  // The views borrow the byte strings held by `v`, which therefore has to live until this call is
  // done.
  return Lines::from_slices(std::span<const ByteView>(views));
}

}  // namespace

namespace {

// The checks every decoded text blob passes; `size` is the blob's.
ObjResult<Lines> checked_lines(Lines lines, std::size_t size, std::uint32_t expected_count, TextForm form) {
  // Measured as CBOR even for raw text, so the inline limit does not depend on the form. One line
  // of 4091 bytes takes 1 + 3 + 4091 = 4095 and is refused; one of 4092 passes.
  if (encoded_lines_size(lines) <= kMaxInlineLinesSize)
    return schema_error("a text blob of " + std::to_string(size) + " bytes is short enough to be inline");
  if (form == TextForm::CborLinesV3 && lines.is_well_formed())
    return schema_error("these lines are stored as their bytes in a version 3 change");
  if (lines.len() != expected_count)
    return schema_error("a text blob holds " + std::to_string(lines.len()) + " lines, the insert says " +
                        std::to_string(expected_count));
  return lines;
}

}  // namespace

ObjResult<Lines> decode_lines(ByteView content, std::uint32_t expected_count, TextForm form) {
  Lines lines;
  if (form == TextForm::Raw) {
    lines = Lines::from_bytes(content);
  } else {
    VEK_TRY(lines, decode_cbor_lines(content));
  }
  return checked_lines(std::move(lines), content.size(), expected_count, form);
}

ObjResult<Lines> decode_lines(Bytes&& content, std::uint32_t expected_count, TextForm form) {
  if (form != TextForm::Raw) {
    auto lines = decode_lines(ByteView(content), expected_count, form);
    // An rvalue reference alone would leave the buffer with the caller; the swap frees it here,
    // whether or not the decode succeeded.
    Bytes().swap(content);
    return lines;
  }
  // Read before the swap, after which `content` is empty, because the error message quotes it.
  const std::size_t size = content.size();
  Bytes taken;
  taken.swap(content);
  return checked_lines(Lines::make(std::make_shared<const Bytes>(std::move(taken))), size, expected_count, form);
}

ObjResult<Lines> decode_text_blob_lines(ByteView bytes) {
  VEK_TRY(auto lines, decode_cbor_lines(bytes));
  if (lines.len() == 0) return schema_error("insert with no lines");
  return lines;
}

}  // namespace vek::objects
