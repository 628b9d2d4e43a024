#pragma once
// The callbacks through which the change codec hands out the texts of large inserts
// (TextBlobSink) and gets them back (TextBlobSource), and where an unread insert text lies
// (TextRef).
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "core/hash/hash.hpp"
#include "core/lines/lines.hpp"
#include "core/objects/blob.hpp"
#include "core/objects/schema.hpp"

namespace vek {

// How the lines of an insert are held in a text blob: 0 the CBOR array of the lines (version
// 2), 1 the lines' bytes themselves (version 3, well-formed lines), 2 the CBOR array again
// (version 3, lines that are not well-formed).
enum class TextForm : std::uint8_t { CborLines = 0, Raw = 1, CborLinesV3 = 2 };

// One text blob as the encoder hands it out: its Blob record, the content and the form.
struct TextBlobItem {
  Blob blob;
  Bytes content;
  TextForm form = TextForm::CborLines;
  // The content when it is a text's bytes as they were read (`content` is then empty): a
  // generated header of tens of megabytes is stored without a copy of it beside it.
  std::shared_ptr<const Bytes> shared;

  ByteView bytes() const { return shared ? ByteView(*shared) : ByteView(content); }
};

// Receives one batch of at most 256 items; returns false to stop the encoder. The sink may
// move the items' contents out of the batch.
using TextBlobSink = std::function<bool(std::span<TextBlobItem> batch)>;

// Given a text blob's hash, the insert's line count and the form, returns the insert's lines.
using TextBlobSource =
    std::function<objects::ObjResult<Lines>(const Hash& blob, std::uint32_t line_count, TextForm form)>;

// Where the lines of an insert that was not fully read lie.
struct TextRef {
  enum class Kind : std::uint8_t { Blob, Inline };
  Kind kind = Kind::Blob;
  TextForm form = TextForm::CborLines;  // Blob
  Hash hash{};                          // Blob: the text blob; Inline: the change's own hash
  std::uint32_t line_count = 0;         // Blob
  std::uint32_t start = 0, end = 0;     // Inline: the lines array's byte range in the change

  static TextRef blob_ref(TextForm form, const Hash& blob, std::uint32_t line_count) {
    return {Kind::Blob, form, blob, line_count, 0, 0};
  }
  static TextRef inline_ref(const Hash& change, std::uint32_t start, std::uint32_t end) {
    return {Kind::Inline, TextForm::CborLines, change, 0, start, end};
  }
  bool operator==(const TextRef&) const = default;
};

namespace objects {

// Appends every item to `out` (owned by the caller) and goes on.
TextBlobSink collecting_sink(std::vector<TextBlobItem>& out);
// Drops the items and goes on: for when only the change's bytes or hash are needed.
TextBlobSink hash_only_sink();
// Fails every request with "text blob {12 hex digits} needs a store to read it from".
TextBlobSource no_source();
// Appends a TextRef::Blob to `out` (owned by the caller) and hands back an empty line table.
TextBlobSource recording_source(std::vector<TextRef>& out);

}  // namespace objects
}  // namespace vek
