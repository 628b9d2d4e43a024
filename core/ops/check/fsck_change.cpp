#include "core/ops/check/fsck_change.hpp"

#include "core/cbor/cbor.hpp"
#include "core/objects/text_blob.hpp"

namespace vek::check {

ChangeSummary summarize(const StreamedChange& streamed) {
  ChangeSummary s;
  s.deps = streamed.change.deps;
  s.author = streamed.change.author;
  for (const TextRef& text : streamed.texts)
    if (text.kind == TextRef::Kind::Blob) s.text_blobs.push_back(text.hash);
  for (const Edit& edit : streamed.change.edits)
    if (edit.tag == Edit::Tag::Replace) s.replaced.emplace_back(edit.old_content, edit.new_content);
  return s;
}

namespace {

// Whether the lines array at [start, end) of the body decodes as the full decoder takes it: an
// array whose items are all byte strings (decode_line_list refuses anything else). The array
// head, its count, the span's canonical form, its size limit and that it is not empty are the
// streamed reader's checks already.
bool inline_lines_decode(ByteView body, std::uint32_t start, std::uint32_t end) {
  if (start > end || end > body.size()) return false;
  cbor::Reader r(body.subspan(start, end - start));
  auto head = cbor::read_head(r);
  if (!head || head->major != cbor::kArray) return false;
  for (std::uint64_t i = 0; i < head->arg; ++i) {
    // A simple value or float is no line; read_head refuses those bytes too.
    auto item = cbor::read_head(r);
    if (!item || item->major != cbor::kBytes) return false;
    if (!cbor::read_string_body(r, item->arg)) return false;
  }
  return r.at_end();
}

}  // namespace

std::optional<StreamedChange> streamed_if_decodes(ByteView body, const Hash& id) {
  auto streamed = Change::decode_streamed(body, id);
  if (!streamed) return std::nullopt;
  for (const TextRef& text : streamed->texts)
    if (text.kind == TextRef::Kind::Inline && !inline_lines_decode(body, text.start, text.end)) return std::nullopt;
  return std::move(*streamed);
}

}  // namespace vek::check
