#include "core/objects/direct_read.hpp"

#include "core/objects/exact_reader.hpp"

namespace vek::objects {

namespace {

// An inline insert's lines take at most this many bytes in a version 2 or 3 change.
constexpr std::size_t kMaxInlineBytes = 4095;
constexpr std::uint64_t kMaxU32 = 0xffffffffULL;

// Each step takes one item in the encoder's form and moves past it, or fails (the caller puts
// the reader back where the record part started).

std::optional<std::vector<AtomRange>> atoms_of(ExactReader& x) {
  std::uint64_t n = 0;
  // Every range takes at least 37 bytes: never more room than the bytes left could fill.
  if (!x.head(cbor::kArray, n) || n == 0 || n > (x.b.size() - x.pos) / 37) return std::nullopt;
  std::vector<AtomRange> atoms(n);
  for (AtomRange& a : atoms) {
    std::uint64_t three = 0;
    if (!x.head(cbor::kArray, three) || three != 3 || !x.hash(a.change) || !x.index(a.from) || !x.index(a.to) ||
        a.from >= a.to)
      return std::nullopt;
  }
  return atoms;
}

// A replace's content hash: null or 32 bytes.
bool content_of(ExactReader& x, std::optional<Hash>& out) {
  if (x.null()) return true;
  Hash h;
  if (!x.hash(h)) return false;
  out = h;
  return true;
}

std::optional<std::vector<Hash>> sorted_hashes(ExactReader& x) {
  std::uint64_t n = 0;
  // Each takes 34 bytes: never more room than the bytes left could fill.
  if (!x.head(cbor::kArray, n) || n > (x.b.size() - x.pos) / 34) return std::nullopt;
  std::vector<Hash> out(n);
  for (std::size_t i = 0; i < out.size(); ++i)
    if (!x.hash(out[i]) || (i > 0 && !(out[i - 1] < out[i]))) return std::nullopt;
  return out;
}

std::optional<Edit> read(ExactReader& x, std::uint64_t version, const Hash& own_hash, const TextBlobSource& recorder,
                         std::vector<TextRef>& texts) {
  std::uint64_t fields = 0, tag = 0;
  ByteView node_bytes;
  if (!x.head(cbor::kMap, fields) || !x.key(0) || !x.head(cbor::kUint, tag) || !x.key(1) || !x.bytes(node_bytes) ||
      node_bytes.size() != 16)
    return std::nullopt;
  Id16Bytes id{};
  std::copy(node_bytes.begin(), node_bytes.end(), id.begin());
  const NodeId node = NodeId::from(id);
  switch (tag) {
    case 0: {
      Vertex after, before;
      if (!x.key(2) || !x.vertex(after) || !x.key(3) || !x.vertex(before) || x.at_end()) return std::nullopt;
      if (fields == 5 && x.key(4)) {
        const std::size_t start = x.pos;
        std::uint64_t count = 0;
        if (!x.head(cbor::kArray, count) || count == 0 || count > x.b.size() - x.pos) return std::nullopt;
        ByteView line;
        for (std::uint64_t i = 0; i < count; ++i)
          if (!x.bytes(line)) return std::nullopt;
        const std::size_t end = x.pos;
        if (end > kMaxU32 || (version >= 2 && end - start > kMaxInlineBytes)) return std::nullopt;
        texts.push_back(TextRef::inline_ref(own_hash, static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end)));
        return Edit::insert(node, after, before, Lines::empty());
      }
      Hash blob;
      std::uint32_t count = 0;
      if ((fields != 6 && fields != 7) || version < 2 || !x.key(5) || !x.hash(blob) || !x.key(6) || !x.index(count) ||
          count == 0)
        return std::nullopt;
      TextForm form = version == 2 ? TextForm::CborLines : TextForm::Raw;
      if (fields == 7) {
        std::uint64_t one = 0;
        if (version != 3 || !x.key(7) || !x.head(cbor::kUint, one) || one != 1) return std::nullopt;
        form = TextForm::CborLinesV3;
      }
      // The recorder notes the reference only now that nothing can send the edit back.
      auto lines = recorder(blob, count, form);
      if (!lines) return std::nullopt;
      return Edit::insert(node, after, before, std::move(*lines));
    }
    case 1: {
      if (fields != 3 || !x.key(2)) return std::nullopt;
      auto atoms = atoms_of(x);
      if (!atoms) return std::nullopt;
      return Edit::remove(node, std::move(*atoms));
    }
    case 2: {
      std::optional<Hash> old_content, new_content;
      if (fields != 4 || !x.key(2) || !content_of(x, old_content) || !x.key(3) || !content_of(x, new_content))
        return std::nullopt;
      return Edit::replace(node, old_content, new_content);
    }
    default: return std::nullopt;
  }
}

}  // namespace

std::optional<std::vector<Hash>> read_sorted_hashes(cbor::Reader& r) {
  ExactReader x{r.input, r.pos};
  auto hashes = sorted_hashes(x);
  if (hashes) r.pos = x.pos;
  return hashes;
}

std::optional<Edit> read_edit_direct(cbor::Reader& r, std::uint64_t version, const Hash& own_hash,
                                     const TextBlobSource& recorder, std::vector<TextRef>& texts) {
  ExactReader x{r.input, r.pos};
  auto edit = read(x, version, own_hash, recorder, texts);
  if (edit) r.pos = x.pos;
  return edit;
}

}  // namespace vek::objects
