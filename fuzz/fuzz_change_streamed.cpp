// The streamed change decoder: where the full decoder succeeds it agrees with it on every
// field, and its text references find the same lines.
#include "core/objects/types.hpp"
#include "fuzz/change_fuzz.hpp"
#include "fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vek::ByteView input(data, size);
  vek::Hash own = vek::hash::object_id(vek::ObjectKind::Change, input);
  auto streamed = vek::Change::decode_streamed(input, own);
  vek::fuzzing::MadeUpTexts texts;
  auto full = vek::Change::decode(input, texts.source());
  if (!full) return 0;
  if (!streamed) {
    // The one edit shape the full decoder passes over and the streamed one refuses: inline
    // lines on an edit that is not an insert.
    FUZZ_CHECK(streamed.error().message == "only an insert has inline lines, and not with a text blob");
    return 0;
  }
  FUZZ_CHECK(streamed->change == vek::fuzzing::without_lines(*full));
  std::size_t inserts = 0, asked = 0;
  for (const auto& e : full->edits) {
    if (e.tag != vek::Edit::Tag::Insert) continue;
    FUZZ_CHECK(inserts < streamed->texts.size());
    const vek::TextRef& ref = streamed->texts[inserts++];
    if (ref.kind == vek::TextRef::Kind::Blob) {
      FUZZ_CHECK(asked < texts.asked.size() && texts.asked[asked++] == ref);
      continue;
    }
    FUZZ_CHECK(ref.hash == own && ref.start < ref.end && ref.end <= size);
    auto lines = vek::objects::decode_text_blob_lines(input.subspan(ref.start, ref.end - ref.start));
    FUZZ_CHECK(lines);
    FUZZ_CHECK(vek::Edit::insert({}, {}, {}, *lines) == vek::Edit::insert({}, {}, {}, e.lines));
  }
  FUZZ_CHECK(inserts == streamed->texts.size() && asked == texts.asked.size());
  return 0;
}
