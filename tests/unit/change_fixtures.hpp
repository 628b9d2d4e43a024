#pragma once
// Sample changes and a text-blob source over collected items, shared by the change codec tests.
#include <map>
#include <string>

#include "core/hash/hash.hpp"
#include "core/objects/text_lines.hpp"
#include "core/objects/types.hpp"

namespace vek::testing {

inline Hash filled_hash(std::uint8_t fill) {
  Hash h;
  h.bytes.fill(fill);
  return h;
}

inline NodeId filled_node(std::uint8_t fill) {
  NodeId n;
  n.bytes.fill(fill);
  return n;
}

// `count` lines of `width` bytes each (newline included), numbered so none repeats.
inline Lines numbered_lines(std::size_t count, std::size_t width = 40, bool last_newline = true) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    std::string line = "line " + std::to_string(i) + " ";
    line.resize(width - 1, 'x');
    text += line;
    if (i + 1 < count || last_newline) text += '\n';
  }
  return Lines::from_bytes(as_bytes(text));
}

inline Lines lines_of(std::initializer_list<std::string_view> items) {
  std::vector<ByteView> views;
  for (auto s : items) views.push_back(as_bytes(s));
  return Lines::from_slices(std::span<const ByteView>(views));
}

// A change holding every tree op and edit variant, and for versions 2 and 3 two large inserts:
// one of well-formed lines and one that holds an empty line.
inline Change sample_change(std::uint32_t version) {
  Change c;
  c.version = version;
  c.change_id.bytes.fill(0x11);
  c.deps = {filled_hash(0x01), filled_hash(0x02)};
  c.author = filled_hash(0xaa);
  c.hlc = {1'700'000'000'123ULL, 7};
  c.message = "add things\n\nwith a body";
  c.kind = ChangeKind::Resolution;
  OpId own{Hash::zero(), 0}, other{filled_hash(0x03), 4};
  c.tree_ops = {
      TreeOp::create(filled_node(1), NodeKind::Dir, Mode{}, filled_node(0), "src"),
      TreeOp::create(filled_node(2), NodeKind::File, Mode{true, false}, filled_node(1), "main.c"),
      TreeOp::create(filled_node(3), NodeKind::Symlink, Mode{false, true}, filled_node(1), ".link"),
      TreeOp::create(filled_node(4), NodeKind::Subrepo, Mode{true, true}, filled_node(1), "vendor"),
      TreeOp::remove(filled_node(5), other),
      TreeOp::move(filled_node(6), own, filled_node(1), "renamed"),
      TreeOp::set_mode(filled_node(2), OpId{Hash::zero(), 1}, Mode{true, false}),
  };
  c.edits = {
      Edit::insert(filled_node(2), Vertex::start(), Vertex::end(), lines_of({"int main() {\n", "}\n"})),
      Edit::insert(filled_node(2), Vertex::at(Hash::zero(), 0), Vertex::at(filled_hash(4), 9), lines_of({"no newline"})),
      Edit::remove(filled_node(2), {AtomRange{filled_hash(4), 0, 3}, AtomRange{Hash::zero(), 5, 6}}),
      Edit::replace(filled_node(3), filled_hash(7), std::nullopt),
      Edit::replace(filled_node(3), std::nullopt, filled_hash(8)),
      Edit::replace(filled_node(3), filled_hash(7), filled_hash(8)),
  };
  // Large inserts: inline in version 1, text blobs from version 2 on.
  c.edits.push_back(Edit::insert(filled_node(2), Vertex::start(), Vertex::end(), numbered_lines(200)));
  c.edits.push_back(Edit::insert(filled_node(2), Vertex::end(), Vertex::start(),
                                 lines_of({std::string(3000, 'a') + "\n", "", std::string(2000, 'b')})));
  return c;
}

// Reads text blobs back from the items an encoder handed out, as a store would.
struct CollectedTexts {
  std::map<Hash, Bytes> contents;
  int asked = 0;

  void add(const std::vector<TextBlobItem>& items) {
    for (const auto& item : items) contents[hash::object_id(ObjectKind::Blob, item.blob.encode())] = item.content;
  }
  TextBlobSource source() {
    return [this](const Hash& blob, std::uint32_t count, TextForm form) -> objects::ObjResult<Lines> {
      ++asked;
      auto it = contents.find(blob);
      if (it == contents.end()) return objects::schema_error("no such text blob " + blob.to_hex_prefix(12));
      return objects::decode_lines(it->second, count, form);
    };
  }
};

}  // namespace vek::testing
