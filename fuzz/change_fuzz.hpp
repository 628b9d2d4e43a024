#pragma once
// A text-blob source for fuzzing the change decoders: it makes up the lines of any blob it is
// asked for (at most 64, so a hostile count allocates nothing) and notes what it was asked.
#include <string>
#include <vector>

#include "core/objects/text_lines.hpp"
#include "core/objects/types.hpp"

namespace vek::fuzzing {

struct MadeUpTexts {
  std::vector<TextRef> asked;

  TextBlobSource source() {
    return [this](const Hash& blob, std::uint32_t count, TextForm form) -> objects::ObjResult<Lines> {
      asked.push_back(TextRef::blob_ref(form, blob, count));
      if (count > 64) return objects::schema_error("too many lines to make up");
      std::string text;
      for (std::uint32_t i = 0; i < count; ++i) text += "line " + std::to_string(i) + " of " + blob.to_hex() + "\n";
      return Lines::from_bytes(as_bytes(text));
    };
  }
};

// The same change without its content, and with empty line tables in its inserts.
inline Change header_of(Change c) {
  c.tree_ops.clear();
  c.edits.clear();
  return c;
}
inline Change without_lines(Change c) {
  for (auto& e : c.edits)
    if (e.tag == Edit::Tag::Insert) e.lines = Lines::empty();
  return c;
}

}  // namespace vek::fuzzing
