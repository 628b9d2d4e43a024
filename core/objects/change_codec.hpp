#pragma once
// The pieces of the change codec shared by the full, header-only and streamed decoders and
// the encoder. Callers use the members of Change; these are for the codec and its tests.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "core/objects/types.hpp"

namespace vek::objects {

// Positions of the inserts whose lines go to text blobs: none in version 1, else every insert
// whose lines encode to more than 4095 bytes.
std::vector<std::size_t> large_inserts(const Change& change);

// A batch of texts handed to the sink holds at most 256 of them, and stops short of this many
// bytes of text unless it holds one: a tree's large generated headers lie side by side, and a
// batch of them would be held whole, with its copies, at once.
inline constexpr std::size_t kTextBatch = 256;
inline constexpr std::uint64_t kTextBatchBytes = 16u << 20;

struct EncodedChange {
  Bytes bytes;
  bool sink_stopped = false;  // the bytes are then not to be used
};
EncodedChange encode_change(const Change& change, const TextBlobSink& sink);

// The text blobs made for a change's large inserts, by edit position.
class ChangeTexts {
 public:
  // Positions come in ascending order.
  void add(std::size_t edit, const TextRef& ref) { items_.emplace_back(edit, ref); }
  const TextRef* find(std::size_t edit) const {
    auto it = std::lower_bound(items_.begin(), items_.end(), edit,
                               [](const auto& item, std::size_t e) { return item.first < e; });
    return it != items_.end() && it->first == edit ? &it->second : nullptr;
  }

 private:
  std::vector<std::pair<std::size_t, TextRef>> items_;
};

// A change encoded a stretch at a time, for one too large to hold encoded beside its edits (a
// first commit's holds every small file's lines): the same bytes as encode_change, handed out
// about a megabyte at a time, as often as asked.
class ChangeStretches {
 public:
  // The change's text blobs handed to `sink` as encode_change hands them, and its size
  // counted; none when the sink stopped. `change` must outlive the result.
  [[nodiscard]] static std::optional<ChangeStretches> prepare(const Change& change, const TextBlobSink& sink);
  std::uint64_t size() const { return size_; }
  // The bytes in order; false when `emit` stopped. With `refs`, one reference per insert in
  // edit order, as insert_text_refs would note them from the bytes, but with an all-zero hash
  // in place of the change's own (not known until its bytes are).
  [[nodiscard]] bool write(const std::function<bool(ByteView)>& emit, std::vector<TextRef>* refs = nullptr) const;
  // All of them in one buffer.
  Bytes joined() const;

 private:
  ChangeStretches() = default;
  const Change* change_ = nullptr;
  ChangeTexts texts_;
  std::uint64_t size_ = 0;
};

// Whether an insert's lines go to a text blob in a change of this version (large_inserts).
bool is_large_insert(const Edit& edit, std::uint32_t version);
// The text blob of an insert's lines as the encoder makes it for a change of this version, and
// the reference the change then holds; the item goes to the store before the change does.
std::pair<TextBlobItem, TextRef> text_blob_of(const Lines& lines, std::uint32_t version);

// Field decoders with the full decoder's messages.
[[nodiscard]] ObjResult<Vertex> vertex_field(const cbor::Map& m, std::uint64_t key, std::string_view name);
[[nodiscard]] ObjResult<TreeOp> decode_tree_op(const cbor::Value& v);
[[nodiscard]] ObjResult<Edit> decode_edit(const cbor::Value& v, std::uint64_t version, const TextBlobSource& source);
// Refuses an edit map holding a key its tag does not use: the decoder would drop it.
[[nodiscard]] ObjResult<void> check_edit_keys(const cbor::Map& m);
[[nodiscard]] ObjResult<Edit> decode_edit_map(const cbor::Map& m, std::uint64_t version,
                                              const TextBlobSource& source);

// Change::decode for a change whose deps are in the encoder's exact form (sorted 32-byte
// strings, none zero) and whose other bytes are well-formed CBOR: its deps read straight into
// the list instead of as one value each. None for any other bytes, which the caller then
// decodes the general way; whatever this returns, that way returns too.
[[nodiscard]] std::optional<ObjResult<Change>> decode_with_direct_deps(ByteView bytes, const TextBlobSource& source);

}  // namespace vek::objects
