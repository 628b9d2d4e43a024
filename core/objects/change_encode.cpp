// Writing a change: the change map, with large insert texts moved out into text blobs.

#include "core/chunk/chunk.hpp"
#include "core/error/unreachable.hpp"
#include "core/objects/change_codec.hpp"
#include "core/objects/packed_inserts.hpp"
#include "core/lines/packed_texts.hpp"
#include "core/objects/text_lines.hpp"
#include "core/objects/types.hpp"
#include "core/util/utf8.hpp"
#include "core/util/parallel.hpp"

#include <cstring>
#include <limits>

namespace vek {
namespace {

using objects::ChangeTexts;

using cbor::write_head;
using cbor::write_uint;

void write_hash(Bytes& out, const Hash& h) { cbor::write_bytes(out, h.view()); }

// CBOR text must be UTF-8, and a change whose bytes do not decode could never be read back;
// a message or name with broken bytes is written with U+FFFD in their place.
void write_text(Bytes& out, std::string_view t) {
  if (utf8::is_valid(as_bytes(t)))
    cbor::write_text(out, t);
  else
    cbor::write_text(out, utf8::lossy(t));
}
void write_id(Bytes& out, ByteView id) { cbor::write_bytes(out, id); }

void write_op_id(Bytes& out, const OpId& id) {
  write_head(out, cbor::kArray, 2);
  write_hash(out, id.change);
  write_uint(out, id.index);
}

void write_vertex(Bytes& out, const Vertex& v) {
  switch (v.tag) {
    case Vertex::Tag::Start: write_uint(out, 0); break;
    case Vertex::Tag::End: write_uint(out, 1); break;
    case Vertex::Tag::Atom:
      write_head(out, cbor::kArray, 2);
      write_hash(out, v.atom.change);
      write_uint(out, v.atom.index);
      break;
  }
}

void write_tree_op(Bytes& out, const TreeOp& op) {
  switch (op.tag) {
    case TreeOp::Tag::Create:
      write_head(out, cbor::kMap, 6);
      write_uint(out, 0), write_uint(out, 0);
      write_uint(out, 1), write_id(out, op.node.view());
      write_uint(out, 2), write_uint(out, static_cast<std::uint64_t>(op.kind));
      write_uint(out, 3), write_uint(out, op.mode.bits());
      write_uint(out, 4), write_id(out, op.parent.view());
      write_uint(out, 5), write_text(out, op.name);
      break;
    case TreeOp::Tag::Delete:
      write_head(out, cbor::kMap, 3);
      write_uint(out, 0), write_uint(out, 1);
      write_uint(out, 1), write_id(out, op.node.view());
      write_uint(out, 2), write_op_id(out, op.old);
      break;
    case TreeOp::Tag::Move:
      write_head(out, cbor::kMap, 5);
      write_uint(out, 0), write_uint(out, 2);
      write_uint(out, 1), write_id(out, op.node.view());
      write_uint(out, 2), write_op_id(out, op.old);
      write_uint(out, 4), write_id(out, op.parent.view());
      write_uint(out, 5), write_text(out, op.name);
      break;
    case TreeOp::Tag::SetMode:
      write_head(out, cbor::kMap, 4);
      write_uint(out, 0), write_uint(out, 3);
      write_uint(out, 1), write_id(out, op.node.view());
      write_uint(out, 2), write_op_id(out, op.old);
      write_uint(out, 3), write_uint(out, op.mode.bits());
      break;
  }
}

void write_optional_hash(Bytes& out, const std::optional<Hash>& h) {
  if (h)
    write_hash(out, *h);
  else
    cbor::write_null(out);
}

// An insert holding its lines: everything before the lines themselves, `lines` of them.
void write_inline_insert_head(Bytes& out, const Edit& e, std::size_t lines) {
  write_head(out, cbor::kMap, 5);
  write_uint(out, 0), write_uint(out, 0);
  write_uint(out, 1), write_id(out, e.node.view());
  write_uint(out, 2), write_vertex(out, e.after);
  write_uint(out, 3), write_vertex(out, e.before);
  write_uint(out, 4);
  write_head(out, cbor::kArray, lines);
}

void write_edit(Bytes& out, const Edit& e, const TextRef* text) {
  switch (e.tag) {
    case Edit::Tag::Insert:
      if (text) {
        bool form2 = text->form == TextForm::CborLinesV3;
        write_head(out, cbor::kMap, form2 ? 7 : 6);
        write_uint(out, 0), write_uint(out, 0);
        write_uint(out, 1), write_id(out, e.node.view());
        write_uint(out, 2), write_vertex(out, e.after);
        write_uint(out, 3), write_vertex(out, e.before);
        write_uint(out, 5), write_hash(out, text->hash);
        write_uint(out, 6), write_uint(out, text->line_count);
        if (form2) write_uint(out, 7), write_uint(out, 1);
      } else {
        write_inline_insert_head(out, e, e.lines.len());
        for (std::size_t i = 0; i < e.lines.len(); ++i) cbor::write_bytes(out, e.lines.line(i));
      }
      break;
    case Edit::Tag::Delete:
      write_head(out, cbor::kMap, 3);
      write_uint(out, 0), write_uint(out, 1);
      write_uint(out, 1), write_id(out, e.node.view());
      write_uint(out, 2), write_head(out, cbor::kArray, e.atoms.size());
      for (const auto& r : e.atoms) {
        write_head(out, cbor::kArray, 3);
        write_hash(out, r.change);
        write_uint(out, r.from);
        write_uint(out, r.to);
      }
      break;
    case Edit::Tag::Replace:
      write_head(out, cbor::kMap, 4);
      write_uint(out, 0), write_uint(out, 2);
      write_uint(out, 1), write_id(out, e.node.view());
      write_uint(out, 2), write_optional_hash(out, e.old_content);
      write_uint(out, 3), write_optional_hash(out, e.new_content);
      break;
  }
}

// The content of one text blob in the form its version and lines call for.
// The blob record of an item's content: its length and the ids of its chunks.
void name_chunks(TextBlobItem& item) {
  const ByteView content = item.bytes();
  item.blob.length = content.size();
  for (ByteView piece : chunk::split(content)) item.blob.chunks.push_back(hash::object_id(ObjectKind::Chunk, piece));
}

TextBlobItem build_text(const Lines& lines, std::uint32_t version) {
  TextBlobItem item;
  if (version >= 3 && lines.is_well_formed()) {
    item.form = TextForm::Raw;
    std::size_t total = lines.byte_len();
    item.content.reserve(total);
    for (std::size_t i = 0; i < lines.len(); ++i) append(item.content, lines.line(i));
  } else {
    item.form = version >= 3 ? TextForm::CborLinesV3 : TextForm::CborLines;
    item.content = objects::encode_lines(lines);
  }
  name_chunks(item);
  return item;
}

// The bytes an insert's lines take inline, packed or not.
std::uint64_t inline_lines_size(const Edit& e) {
  if (!e.packed) return objects::encoded_lines_size(e.lines);
  const PackedTexts::Text& t = e.packed->text(e.packed_index);
  return cbor::head_size(t.lines) + t.encoded;
}

// No fewer bytes than the change encodes to, with `texts` naming the inserts that go to text
// blobs: the buffer is taken at once. Grown by doubling, a first commit's change (every small
// file's lines) held its old and new buffers together, up to three times its size; room never
// written to costs no memory.
std::size_t encoded_size_bound(const Change& change, const ChangeTexts& texts) {
  // A head is at most 9 bytes, a hash or an op id 34 and 44, a vertex 45; a text may be
  // written with three bytes for each of its own (U+FFFD in place of a broken byte).
  constexpr std::size_t kHead = 9, kHash = 34, kVertex = 45;
  std::size_t n = 16 * kHead + 2 * kHash + 3 * change.message.size() + change.deps.size() * kHash;
  for (const TreeOp& op : change.tree_ops) n += 8 * kHead + 2 * kHash + kVertex + 3 * op.name.size();
  for (std::size_t i = 0; i < change.edits.size(); ++i) {
    const Edit& e = change.edits[i];
    n += 8 * kHead + 2 * kHash + 2 * kVertex + e.atoms.size() * (kHash + 3 * kHead);
    if (e.tag == Edit::Tag::Insert && !e.stored_text && !texts.find(i)) n += inline_lines_size(e);
  }
  return n;
}

// Writes a change's bytes into `out`; with `emit`, hands them on whenever a megabyte has
// gathered, so that only that much is held at once.
class BodyWriter {
 public:
  static constexpr std::size_t kStretch = std::size_t{1} << 20;
  // `counting`: only the size is wanted, so packed lines are passed over rather than expanded.
  BodyWriter(Bytes& out, const std::function<bool(ByteView)>* emit, bool counting = false)
      : out_(out), emit_(emit), counting_(counting) {}
  Bytes& out() { return out_; }
  bool counting() const { return counting_; }
  // Counts `n` bytes as written, without writing them (counting only).
  bool skip(std::uint64_t n) {
    if (!flush()) return false;
    done_ += n;
    return true;
  }
  std::uint64_t pos() const { return done_ + out_.size(); }
  // After each item: hands on what has gathered. False once `emit` stopped.
  bool passed_item() {
    if (emit_ == nullptr || out_.size() < kStretch) return true;
    return flush();
  }
  bool flush() {
    if (emit_ == nullptr || out_.empty()) return true;
    if (!(*emit_)(ByteView(out_))) return false;
    done_ += out_.size();
    out_.clear();
    return true;
  }

 private:
  Bytes& out_;
  const std::function<bool(ByteView)>* emit_;
  std::uint64_t done_ = 0;
  bool counting_ = false;
};

// An insert whose lines are packed, as write_edit writes it with the lines themselves.
bool write_packed_insert(BodyWriter& w, const Edit& e, objects::PackReader& reader) {
  Bytes& out = w.out();
  const PackedTexts::Text& t = e.packed->text(e.packed_index);
  write_inline_insert_head(out, e, t.lines);
  if (w.counting()) return w.skip(t.encoded);
  // The packed lines are their bytes cut after each newline.
  const ByteView text = reader.text(e);
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto* nl = static_cast<const std::uint8_t*>(std::memchr(text.data() + pos, '\n', text.size() - pos));
    const std::size_t end = nl == nullptr ? text.size() : static_cast<std::size_t>(nl - text.data()) + 1;
    cbor::write_bytes(out, text.subspan(pos, end - pos));
    pos = end;
  }
  return true;
}

// The one writer of a change's bytes, whole or in stretches: both ways give the same bytes.
// With `refs`, where each insert's lines lie, as insert_text_refs notes them, with an all-zero
// hash for the change's own.
bool write_body(const Change& change, const ChangeTexts& texts, BodyWriter& w, std::vector<TextRef>* refs) {
  Bytes& out = w.out();
  write_head(out, cbor::kMap, 10);
  write_uint(out, 0), write_uint(out, change.version);
  write_uint(out, 1), write_id(out, change.change_id.view());
  write_uint(out, 2), write_head(out, cbor::kArray, change.deps.size());
  for (const auto& d : change.deps) write_hash(out, d);
  write_uint(out, 3), write_hash(out, change.author);
  write_uint(out, 4), write_head(out, cbor::kMap, 2);
  write_uint(out, 0), write_uint(out, change.hlc.wall_ms);
  write_uint(out, 1), write_uint(out, change.hlc.logical);
  write_uint(out, 5), write_text(out, change.message);
  write_uint(out, 6), write_head(out, cbor::kArray, change.tree_ops.size());
  for (const auto& op : change.tree_ops) {
    write_tree_op(out, op);
    if (!w.passed_item()) return false;
  }
  write_uint(out, 7), write_head(out, cbor::kArray, change.edits.size());
  objects::PackReader packs;
  for (std::size_t i = 0; i < change.edits.size(); ++i) {
    const Edit& e = change.edits[i];
    const TextRef* text = texts.find(i);
    if (e.stored_text) {
      // Stored by the snapshot that let go of its lines, in the form this version writes.
      const TextRef& ref = *e.stored_text;
      if (e.tag != Edit::Tag::Insert || ref.kind != TextRef::Kind::Blob || change.version < 3 ||
          ref.form == TextForm::CborLines)
        VEK_UNREACHABLE("an edit's stored text does not fit the change it is encoded in");
      text = &ref;
    }
    if (e.packed && text == nullptr) {
      if (!write_packed_insert(w, e, packs)) return false;
    } else {
      write_edit(out, e, text);
    }
    if (refs != nullptr && e.tag == Edit::Tag::Insert) {
      if (text != nullptr) {
        refs->push_back(TextRef::blob_ref(text->form, text->hash, text->line_count));
      } else {
        const std::uint64_t end = w.pos();
        const std::uint64_t start = end - inline_lines_size(e);
        constexpr std::uint64_t kMax32 = std::numeric_limits<std::uint32_t>::max();
        // The reader refuses such a change too (it could not name where the lines lie).
        if (end > kMax32) VEK_UNREACHABLE("a change too large to name its inline lines");
        refs->push_back(TextRef::inline_ref(Hash{}, static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end)));
      }
    }
    if (!w.passed_item()) return false;
  }
  write_uint(out, 8), write_uint(out, static_cast<std::uint64_t>(change.kind));
  write_uint(out, 9), write_head(out, cbor::kMap, 0);
  return w.flush();
}

// Builds the text blobs of the change's large inserts a batch at a time, notes their
// references and hands each batch to `sink`; false when the sink stopped.
bool store_texts(const Change& change, const TextBlobSink& sink, ChangeTexts& texts) {
  std::vector<std::size_t> large = objects::large_inserts(change);
  // Only one batch is held in memory at a time (kTextBatch, kTextBatchBytes).
  for (std::size_t first = 0, n = 0; first < large.size(); first += n) {
    std::uint64_t bytes = 0;
    for (n = 0; first + n < large.size() && n < objects::kTextBatch; ++n) {
      const Lines& lines = change.edits[large[first + n]].lines;
      const std::uint64_t size = lines.byte_len();
      if (n > 0 && bytes + size > objects::kTextBatchBytes) break;
      bytes += size;
    }
    std::vector<TextBlobItem> batch(n);
    util::parallel_for(std::size_t{0}, n, [&](std::size_t k) {
      batch[k] = build_text(change.edits[large[first + k]].lines, change.version);
    });
    for (std::size_t k = 0; k < n; ++k) {
      const Edit& e = change.edits[large[first + k]];
      Hash id = hash::object_id(ObjectKind::Blob, batch[k].blob.encode());
      texts.add(large[first + k], TextRef::blob_ref(batch[k].form, id, static_cast<std::uint32_t>(e.lines.len())));
    }
    if (!sink(std::span<TextBlobItem>(batch))) return false;
  }
  return true;
}

}  // namespace

namespace objects {

bool is_large_insert(const Edit& e, std::uint32_t version) {
  return version >= 2 && e.tag == Edit::Tag::Insert && !e.stored_text &&
         encoded_lines_size(e.lines) > kMaxInlineLinesSize;
}

std::vector<std::size_t> large_inserts(const Change& change) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < change.edits.size(); ++i)
    if (is_large_insert(change.edits[i], change.version)) out.push_back(i);
  return out;
}

std::pair<TextBlobItem, TextRef> text_blob_of(const Lines& lines, std::uint32_t version) {
  TextBlobItem item;
  const Lines::Buffer& text = lines.text();
  if (version >= 3 && text && lines.byte_len() == text->size() && lines.is_well_formed()) {
    // Raw lines are the bytes they were made from, from the first line's start to the last
    // one's end: the blob takes that buffer as it is instead of a copy of it.
    item.form = TextForm::Raw;
    item.shared = text;
    name_chunks(item);
  } else {
    item = build_text(lines, version);
  }
  const Hash id = hash::object_id(ObjectKind::Blob, item.blob.encode());
  const TextForm form = item.form;
  return {std::move(item), TextRef::blob_ref(form, id, static_cast<std::uint32_t>(lines.len()))};
}

EncodedChange encode_change(const Change& change, const TextBlobSink& sink) {
  // Build the text blobs first: the edits need their hashes.
  ChangeTexts texts;
  const bool stopped = !store_texts(change, sink, texts);
  Bytes out;
  out.reserve(encoded_size_bound(change, texts));
  BodyWriter w(out, nullptr);
  (void)write_body(change, texts, w, nullptr);
  return {std::move(out), stopped};
}

std::optional<ChangeStretches> ChangeStretches::prepare(const Change& change, const TextBlobSink& sink) {
  ChangeStretches out;
  out.change_ = &change;
  if (!store_texts(change, sink, out.texts_)) return std::nullopt;
  // Counted by writing it once: the size comes first in the object's header.
  Bytes scratch;
  scratch.reserve(BodyWriter::kStretch + (BodyWriter::kStretch >> 2));
  const std::function<bool(ByteView)> drop = [](ByteView) { return true; };
  BodyWriter w(scratch, &drop, /*counting=*/true);
  (void)write_body(change, out.texts_, w, nullptr);
  out.size_ = w.pos();
  return out;
}

bool ChangeStretches::write(const std::function<bool(ByteView)>& emit, std::vector<TextRef>* refs) const {
  Bytes scratch;
  scratch.reserve(BodyWriter::kStretch + (BodyWriter::kStretch >> 2));
  BodyWriter w(scratch, &emit);
  return write_body(*change_, texts_, w, refs);
}

Bytes ChangeStretches::joined() const {
  Bytes out;
  out.reserve(size_);
  BodyWriter w(out, nullptr);
  (void)write_body(*change_, texts_, w, nullptr);
  return out;
}

}  // namespace objects

cbor::Value Change::to_value(const TextBlobSink& sink) const {
  auto encoded = objects::encode_change(*this, sink);
  auto v = cbor::decode(encoded.bytes);
  // The encoder writes only canonical items.
  if (!v) VEK_UNREACHABLE("a change encoded into bytes that do not decode");
  return std::move(*v);
}

Bytes Change::encode() const { return objects::encode_change(*this, objects::hash_only_sink()).bytes; }

std::optional<Bytes> Change::encode_through(const TextBlobSink& sink) const {
  auto encoded = objects::encode_change(*this, sink);
  if (encoded.sink_stopped) return std::nullopt;
  return std::move(encoded.bytes);
}

std::pair<Bytes, std::vector<TextBlobItem>> Change::encode_collecting_texts() const {
  std::vector<TextBlobItem> items;
  Bytes bytes = objects::encode_change(*this, objects::collecting_sink(items)).bytes;
  return {std::move(bytes), std::move(items)};
}

}  // namespace vek
