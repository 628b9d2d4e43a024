#include "core/objects/direct_read.hpp"

#include <limits>

namespace vek::objects {

namespace {

using cbor::Reader;

constexpr std::uint64_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint8_t kNull = 0xf6;
// An inline insert's lines take at most this many bytes in a version 2 or 3 change.
constexpr std::size_t kMaxInlineBytes = 4095;

// Each reader below takes one item in the encoder's form and moves past it, or answers none
// (the caller puts the reader back where the edit started).

std::optional<std::uint64_t> head_of(Reader& r, std::uint8_t major) {
  if (r.at_end() || (r.input[r.pos] >> 5) != major) return std::nullopt;
  auto head = cbor::read_head(r);
  if (!head) return std::nullopt;
  return head->arg;
}

bool key(Reader& r, std::uint64_t expected) {
  auto k = head_of(r, cbor::kUint);
  return k && *k == expected;
}

std::optional<ByteView> bytes_of(Reader& r, std::size_t size) {
  auto len = head_of(r, cbor::kBytes);
  if (!len || *len != size) return std::nullopt;
  auto body = cbor::read_string_body(r, *len);
  if (!body) return std::nullopt;
  return *body;
}

std::optional<Hash> hash_of(Reader& r) {
  auto b = bytes_of(r, 32);
  if (!b) return std::nullopt;
  return Hash::from(*b);
}

std::optional<std::uint32_t> u32_of(Reader& r) {
  auto v = head_of(r, cbor::kUint);
  if (!v || *v > kMaxU32) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

std::optional<Vertex> vertex_of(Reader& r) {
  if (!r.at_end() && (r.input[r.pos] >> 5) == cbor::kUint) {
    auto v = head_of(r, cbor::kUint);
    if (v && *v == 0) return Vertex::start();
    if (v && *v == 1) return Vertex::end();
    return std::nullopt;
  }
  auto n = head_of(r, cbor::kArray);
  if (!n || *n != 2) return std::nullopt;
  auto change = hash_of(r);
  if (!change) return std::nullopt;
  auto index = u32_of(r);
  if (!index) return std::nullopt;
  return Vertex::at(*change, *index);
}

// A replace's content hash: null or 32 bytes.
std::optional<std::optional<Hash>> content_of(Reader& r) {
  if (!r.at_end() && r.input[r.pos] == kNull) {
    ++r.pos;
    return std::optional<Hash>();
  }
  auto h = hash_of(r);
  if (!h) return std::nullopt;
  return std::optional<Hash>(*h);
}

std::optional<std::vector<AtomRange>> atoms_of(Reader& r) {
  auto n = head_of(r, cbor::kArray);
  // Every range takes at least 37 bytes: never more room than the bytes left could fill.
  if (!n || *n == 0 || *n > r.remaining() / 37) return std::nullopt;
  std::vector<AtomRange> atoms;
  atoms.reserve(*n);
  for (std::uint64_t i = 0; i < *n; ++i) {
    auto three = head_of(r, cbor::kArray);
    if (!three || *three != 3) return std::nullopt;
    auto change = hash_of(r);
    if (!change) return std::nullopt;
    auto from = u32_of(r);
    if (!from) return std::nullopt;
    auto to = u32_of(r);
    if (!to || *from >= *to) return std::nullopt;
    atoms.push_back(AtomRange{*change, *from, *to});
  }
  return atoms;
}

struct Insert {
  Vertex after, before;
};

std::optional<Insert> sides_of(Reader& r) {
  if (!key(r, 2)) return std::nullopt;
  auto after = vertex_of(r);
  if (!after || !key(r, 3)) return std::nullopt;
  auto before = vertex_of(r);
  if (!before) return std::nullopt;
  return Insert{*after, *before};
}

std::optional<std::vector<Hash>> sorted_hashes(Reader& r) {
  auto n = head_of(r, cbor::kArray);
  // Each takes 34 bytes: never more room than the bytes left could fill.
  if (!n || *n > r.remaining() / 34) return std::nullopt;
  std::vector<Hash> out;
  out.reserve(*n);
  for (std::uint64_t i = 0; i < *n; ++i) {
    auto h = hash_of(r);
    if (!h || (!out.empty() && !(out.back() < *h))) return std::nullopt;
    out.push_back(*h);
  }
  return out;
}

std::optional<Edit> read(Reader& r, std::uint64_t version, const Hash& own_hash, const TextBlobSource& recorder,
                         std::vector<TextRef>& texts) {
  auto fields = head_of(r, cbor::kMap);
  if (!fields || !key(r, 0)) return std::nullopt;
  auto tag = head_of(r, cbor::kUint);
  if (!tag || !key(r, 1)) return std::nullopt;
  auto node_bytes = bytes_of(r, 16);
  if (!node_bytes) return std::nullopt;
  Id16Bytes id{};
  std::copy(node_bytes->begin(), node_bytes->end(), id.begin());
  const NodeId node = NodeId::from(id);
  switch (*tag) {
    case 0: {
      auto sides = sides_of(r);
      if (!sides || r.at_end()) return std::nullopt;
      if (*fields == 5 && key(r, 4)) {
        const std::size_t start = r.pos;
        auto count = head_of(r, cbor::kArray);
        if (!count || *count == 0 || *count > r.remaining()) return std::nullopt;
        for (std::uint64_t i = 0; i < *count; ++i) {
          auto len = head_of(r, cbor::kBytes);
          if (!len || !cbor::read_string_body(r, *len)) return std::nullopt;
        }
        const std::size_t end = r.pos;
        if (end > kMaxU32 || (version >= 2 && end - start > kMaxInlineBytes)) return std::nullopt;
        texts.push_back(TextRef::inline_ref(own_hash, static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end)));
        return Edit::insert(node, sides->after, sides->before, Lines::empty());
      }
      if ((*fields != 6 && *fields != 7) || version < 2 || !key(r, 5)) return std::nullopt;
      auto blob = hash_of(r);
      if (!blob || !key(r, 6)) return std::nullopt;
      auto count = u32_of(r);
      if (!count || *count == 0) return std::nullopt;
      TextForm form = version == 2 ? TextForm::CborLines : TextForm::Raw;
      if (*fields == 7) {
        if (version != 3 || !key(r, 7)) return std::nullopt;
        auto one = head_of(r, cbor::kUint);
        if (!one || *one != 1) return std::nullopt;
        form = TextForm::CborLinesV3;
      }
      // The recorder notes the reference only now that nothing can send the edit back.
      auto lines = recorder(*blob, *count, form);
      if (!lines) return std::nullopt;
      return Edit::insert(node, sides->after, sides->before, std::move(*lines));
    }
    case 1: {
      if (*fields != 3 || !key(r, 2)) return std::nullopt;
      auto atoms = atoms_of(r);
      if (!atoms) return std::nullopt;
      return Edit::remove(node, std::move(*atoms));
    }
    case 2: {
      if (*fields != 4 || !key(r, 2)) return std::nullopt;
      auto old_content = content_of(r);
      if (!old_content || !key(r, 3)) return std::nullopt;
      auto new_content = content_of(r);
      if (!new_content) return std::nullopt;
      return Edit::replace(node, *old_content, *new_content);
    }
    default: return std::nullopt;
  }
}

}  // namespace

std::optional<std::vector<Hash>> read_sorted_hashes(Reader& r) {
  const std::size_t start = r.pos;
  auto hashes = sorted_hashes(r);
  if (!hashes) r.pos = start;
  return hashes;
}

std::optional<Edit> read_edit_direct(Reader& r, std::uint64_t version, const Hash& own_hash,
                                     const TextBlobSource& recorder, std::vector<TextRef>& texts) {
  const std::size_t start = r.pos;
  auto edit = read(r, version, own_hash, recorder, texts);
  if (!edit) r.pos = start;
  return edit;
}

}  // namespace vek::objects
