// Reading a change: every field checked, in a fixed order, with the first failure reported.
#include <algorithm>

#include "core/objects/change_codec.hpp"
#include "core/objects/fields.hpp"
#include "core/objects/lists.hpp"
#include "core/objects/text_lines.hpp"

namespace vek {
namespace objects {
namespace {

std::string num(std::uint64_t n) { return std::to_string(n); }

// A key this version does not know would be dropped by the decoder and lost from the
// re-encoding, giving the change a second name; such a map is refused instead. Checking the
// keys here costs a walk of a few entries, where comparing with a re-encoding would cost a
// second encode on every read.
ObjResult<void> known_keys(const cbor::Map& m, std::initializer_list<std::uint64_t> keys, std::string_view what) {
  // Only surplus keys are refused here; a missing key is left to the reader of that field.
  for (const auto& [key, value] : m)
    if (std::find(keys.begin(), keys.end(), key) == keys.end())
      return schema_error("change is not in canonical form: unknown key " + num(key) + " in " + std::string(what));
  return {};
}

// The array must hold exactly two items, since a third would be dropped and lost on re-encoding,
// just like an unknown key.
ObjResult<OpId> op_id_field(const cbor::Map& m, std::uint64_t key, std::string_view name) {
  VEK_TRY(auto v, field(m, key, name));
  VEK_TRY(auto a, as_array(*v, name));
  if (a->size() != 2) return schema_error(std::string(name) + ": expected [hash, index]");
  VEK_TRY(auto change, as_hash((*a)[0], name));
  VEK_TRY(auto index, as_u32((*a)[1], name));
  return OpId{change, index};
}

// Create and Move both keep the name under key 5, so both go through the same name check.
ObjResult<std::string> placement_name_field(const cbor::Map& m) {
  VEK_TRY(auto name, text_field(m, 5, "name"));
  VEK_CHECK(check_placement_name(*name));
  return *name;
}

ObjResult<Mode> mode_field(const cbor::Map& m) {
  VEK_TRY(auto bits, u64_field(m, 3, "mode"));
  return Mode::from_bits(bits);
}

ObjResult<AtomRange> atom_range(const cbor::Value& v) {
  if (!v.is_array()) return schema_error("atom range: expected array");
  const auto& a = v.as_array();
  if (a.size() != 3) return schema_error("atom range: expected [hash, from, to]");
  VEK_TRY(auto change, as_hash(a[0], "range.change"));
  VEK_TRY(auto from, as_u32(a[1], "range.from"));
  VEK_TRY(auto to, as_u32(a[2], "range.to"));
  // `to` is exclusive: 3 to 5 covers atoms 3 and 4, and 3 to 3 is refused as empty.
  if (from >= to) return schema_error("atom range: empty or inverted");
  return AtomRange{change, from, to};
}

ObjResult<std::optional<Hash>> optional_hash_field(const cbor::Map& m, std::uint64_t key, std::string_view name) {
  VEK_TRY(auto v, field(m, key, name));
  // Null means no content on that side of a replace; the encoder writes it out rather than leaving
  // the key away.
  if (v->is_null()) return std::optional<Hash>();
  VEK_TRY(auto h, as_hash(*v, name));
  return std::optional<Hash>(h);
}

const char* const kInsertEitherOr = "an insert has either its lines or, in a version 2 change, a text blob";

// Takes an insert's lines from key 4, or has `source` supply them from the blob named under key 5;
// exactly one of the two keys must be present. Version 1 allows only inline lines. For a blob,
// version 2 means CborLines and version 3 means Raw, unless key 7 marks CborLinesV3.
ObjResult<Lines> insert_lines(const cbor::Map& m, std::uint64_t version, const TextBlobSource& source) {
  bool has_lines = m.contains(4), has_text = m.contains(5);
  if (has_lines && has_text) return schema_error(kInsertEitherOr);
  if (has_lines) {
    VEK_TRY(auto items, array_field(m, 4, "lines"));
    VEK_TRY(auto views, lines::decode_line_list(*items));
    Lines lines = Lines::from_slices(std::span<const ByteView>(views));
    // The encoder moves lines above this limit into a blob, so accepting them inline would give
    // one change two encodings. Lines encoding to exactly the limit stay inline, and version 1 is
    // exempt because it has no blobs.
    if (version >= 2 && encoded_lines_size(lines) > kMaxInlineLinesSize)
      return schema_error("an insert this large is stored as a text blob in a version 2 change");
    if (lines.len() == 0) return schema_error("insert with no lines");
    return lines;
  }
  if (!has_text || version == 1) return schema_error(kInsertEitherOr);
  VEK_TRY(auto blob, hash_field(m, 5, "insert text"));
  VEK_TRY(auto count, u32_field(m, 6, "insert line count"));
  if (count == 0) return schema_error("insert with no lines");
  TextForm form = version == 2 ? TextForm::CborLines : TextForm::Raw;
  // The encoder leaves key 7 out for the other forms, so when present it must be 1 in a version 3
  // change; even a 0 is refused.
  if (auto it = m.find(7); it != m.end()) {
    if (version != 3 || !it->second.is_uint() || it->second.as_uint() != 1)
      return schema_error("unknown text blob form");
    form = TextForm::CborLinesV3;
  }
  // The line count comes from the change, not from the blob, so `source` is given it along with
  // the form.
  return source(blob, count, form);
}

}  // namespace

// Reads what write_vertex writes: 0 for the start, 1 for the end, or [hash, index] for an atom.
// Any other integer, such as 2, falls through to the error.
ObjResult<Vertex> vertex_field(const cbor::Map& m, std::uint64_t key, std::string_view name) {
  VEK_TRY(auto v, field(m, key, name));
  if (v->is_uint() && v->as_uint() == 0) return Vertex::start();
  if (v->is_uint() && v->as_uint() == 1) return Vertex::end();
  if (v->is_array() && v->as_array().size() == 2) {
    VEK_TRY(auto change, as_hash(v->as_array()[0], name));
    VEK_TRY(auto index, as_u32(v->as_array()[1], name));
    return Vertex::at(change, index);
  }
  return schema_error(std::string(name) + ": expected atom reference");
}

ObjResult<TreeOp> decode_tree_op(const cbor::Value& v) {
  VEK_TRY(auto m, as_map(v, "tree_op"));
  VEK_TRY(auto tag, u64_field(*m, 0, "tree_op tag"));
  VEK_TRY(auto node_bytes, id16_field(*m, 1, "tree_op.node"));
  NodeId node = NodeId::from(node_bytes);
  // Must come before the cast below: the switch has no default, so an unknown tag would leave `op`
  // as it was constructed.
  if (tag > 3) return schema_error("unknown tree op tag " + num(tag));
  TreeOp op;
  // Each tag has its own set of keys, checked before its other fields. A mode under key 3 is fine
  // in Create and SetMode but refused in Move, which skips from 2 to 4.
  switch (static_cast<TreeOp::Tag>(tag)) {
    case TreeOp::Tag::Create: {
      VEK_CHECK(known_keys(*m, {0, 1, 2, 3, 4, 5}, "a tree op"));
      VEK_TRY(auto name, placement_name_field(*m));
      VEK_TRY(auto kind, u64_field(*m, 2, "kind"));
      // Checked as a plain number first, so that the cast to NodeKind only sees 0 to 3.
      if (kind > 3) return schema_error("unknown node kind " + num(kind));
      VEK_TRY(auto mode, mode_field(*m));
      VEK_TRY(auto parent, id16_field(*m, 4, "parent"));
      op = TreeOp::create(node, static_cast<NodeKind>(kind), mode, NodeId::from(parent), std::move(name));
      break;
    }
    case TreeOp::Tag::Delete: {
      VEK_CHECK(known_keys(*m, {0, 1, 2}, "a tree op"));
      VEK_TRY(auto placement, op_id_field(*m, 2, "placement"));
      op = TreeOp::remove(node, placement);
      break;
    }
    case TreeOp::Tag::Move: {
      VEK_CHECK(known_keys(*m, {0, 1, 2, 4, 5}, "a tree op"));
      VEK_TRY(auto name, placement_name_field(*m));
      VEK_TRY(auto old, op_id_field(*m, 2, "old"));
      VEK_TRY(auto parent, id16_field(*m, 4, "parent"));
      op = TreeOp::move(node, old, NodeId::from(parent), std::move(name));
      break;
    }
    case TreeOp::Tag::SetMode: {
      VEK_CHECK(known_keys(*m, {0, 1, 2, 3}, "a tree op"));
      VEK_TRY(auto old, op_id_field(*m, 2, "old"));
      VEK_TRY(auto mode, mode_field(*m));
      op = TreeOp::set_mode(node, old, mode);
      break;
    }
  }
  // The all-zero id is the root, which no op may touch. Tested last, so a bad field in the op is
  // reported ahead of this.
  if (node.is_zero()) return schema_error("tree op on the root node");
  return op;
}

ObjResult<void> check_edit_keys(const cbor::Map& m) {
  auto tag = m.find(0);
  // A missing or non-integer tag is mapped to 3, which lands in the default case with the unknown
  // tags.
  std::uint64_t kind = tag != m.end() && tag->second.is_uint() ? tag->second.as_uint() : 3;
  switch (kind) {
    case 0:
      // Inline lines arrive under key 4, or (for the streamed decoder) have been taken out.
      if (m.contains(5)) return known_keys(m, {0, 1, 2, 3, 5, 6, 7}, "an edit");
      // Without key 5, the blob's count and form keys 6 and 7 count as unknown; with it, key 4
      // does.
      return known_keys(m, {0, 1, 2, 3, 4}, "an edit");
    case 1: return known_keys(m, {0, 1, 2}, "an edit");
    case 2: return known_keys(m, {0, 1, 2, 3}, "an edit");
    default: return {};  // the tag itself is refused with its own message
  }
}

ObjResult<Edit> decode_edit_map(const cbor::Map& m, std::uint64_t version, const TextBlobSource& source) {
  VEK_TRY(auto tag, u64_field(m, 0, "edit tag"));
  VEK_TRY(auto node_bytes, id16_field(m, 1, "edit.node"));
  NodeId node = NodeId::from(node_bytes);
  switch (tag) {
    case 0: {
      // The lines are read before the keys are checked, so an insert with both keys 4 and 5 gets
      // the either-or message rather than an unknown key one. Delete and Replace check their keys
      // first.
      VEK_TRY(auto lines, insert_lines(m, version, source));
      VEK_CHECK(check_edit_keys(m));
      VEK_TRY(auto after, vertex_field(m, 2, "after"));
      VEK_TRY(auto before, vertex_field(m, 3, "before"));
      return Edit::insert(node, after, before, std::move(lines));
    }
    case 1: {
      VEK_CHECK(check_edit_keys(m));
      VEK_TRY(auto items, array_field(m, 2, "atoms"));
      std::vector<AtomRange> atoms;
      atoms.reserve(items->size());
      for (const auto& item : *items) {
        VEK_TRY(auto range, atom_range(item));
        atoms.push_back(range);
      }
      // An empty array is well-formed CBOR but would make an edit that deletes nothing.
      if (atoms.empty()) return schema_error("delete with no atoms");
      return Edit::remove(node, std::move(atoms));
    }
    case 2: {
      VEK_CHECK(check_edit_keys(m));
      // Either hash may be null, and the two are not compared with each other here.
      VEK_TRY(auto old_content, optional_hash_field(m, 2, "old"));
      VEK_TRY(auto new_content, optional_hash_field(m, 3, "new"));
      return Edit::replace(node, old_content, new_content);
    }
    default: return schema_error("unknown edit tag " + num(tag));
  }
}

ObjResult<Edit> decode_edit(const cbor::Value& v, std::uint64_t version, const TextBlobSource& source) {
  VEK_TRY(auto m, as_map(v, "edit"));
  return decode_edit_map(*m, version, source);
}

}  // namespace objects

// Builds the change field by field and returns at the first failure, so the order of the reads
// decides which message a change with several faults gets. decode_with_direct_deps promises the
// same result as this route, so a change of order or message here has to be matched there.
objects::ObjResult<Change> Change::from_value(const cbor::Value& v, const TextBlobSource& source) {
  using namespace objects;
  VEK_TRY(auto m, as_map(v, "change"));
  VEK_CHECK(known_keys(*m, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, "the change"));
  Change c;
  VEK_TRY(auto version, u64_field(*m, 0, "version"));
  // Settled before the edits are read, because the version decides how each insert may hold its
  // lines.
  if (version < 1 || version > 3) return schema_error("unsupported change format version " + std::to_string(version));
  c.version = static_cast<std::uint32_t>(version);

  VEK_TRY(auto id, id16_field(*m, 1, "change_id"));
  c.change_id = ChangeId::from(id);

  VEK_TRY(auto dep_items, array_field(*m, 2, "deps"));
  VEK_TRY(c.deps, decode_dep_list(*dep_items));
  // Looks for a neighbour pair whose left hash is greater than or equal to the right one, which
  // catches disorder and duplicates in one pass: a, c, b stops at c, b, and a, b, b at b, b. An
  // empty or single-item list passes.
  if (std::adjacent_find(c.deps.begin(), c.deps.end(), std::greater_equal<Hash>()) != c.deps.end())
    return schema_error("deps must be sorted and unique");
  if (std::any_of(c.deps.begin(), c.deps.end(), [](const Hash& h) { return h.is_zero(); }))
    return schema_error("deps may not contain the self reference");

  VEK_TRY(auto extra, map_field(*m, 9, "extra"));
  // Applies to each version accepted above, not just the first; the encoder writes an empty map
  // here whatever the version.
  if (!extra->empty()) return schema_error("extra must be empty in format version 1");

  VEK_TRY(c.author, hash_field(*m, 3, "author"));
  VEK_TRY(auto hlc, field(*m, 4, "hlc"));
  // Only a map has keys to check; a clock of another type goes straight to Hlc::from_value.
  if (hlc->is_map()) {
    VEK_CHECK(known_keys(hlc->as_map(), {0, 1}, "the clock"));
  }
  VEK_TRY(c.hlc, Hlc::from_value(*hlc));
  VEK_TRY(auto message, text_field(*m, 5, "message"));
  c.message = *message;

  VEK_TRY(auto ops, array_field(*m, 6, "tree_ops"));
  c.tree_ops.reserve(ops->size());
  for (const auto& item : *ops) {
    VEK_TRY(auto op, decode_tree_op(item));
    c.tree_ops.push_back(std::move(op));
  }

  VEK_TRY(auto edits, array_field(*m, 7, "edits"));
  c.edits.reserve(edits->size());
  for (const auto& item : *edits) {
    // May call `source` for a text blob, one edit after another in order, so a failure there ends
    // the decoding at that edit.
    VEK_TRY(auto edit, decode_edit(item, c.version, source));
    c.edits.push_back(std::move(edit));
  }

  VEK_TRY(auto kind, u64_field(*m, 8, "kind"));
  // Read after the edits, so `source` may already have been called for a change that is then
  // refused here.
  if (kind > 2) return schema_error("unknown change kind " + std::to_string(kind));
  c.kind = static_cast<ChangeKind>(kind);
  return c;
}

objects::ObjResult<Change> Change::decode(ByteView bytes, const TextBlobSource& source) {
  // A working-copy change depends on every head of its bookmark: thousands of hashes, which
  // as values would cost an allocation each.
  if (auto direct = objects::decode_with_direct_deps(bytes, source)) return std::move(*direct);
  // Reached only when the direct route gave none; a result from it, even an error, was returned as
  // final. Malformed CBOR is reported as such before a field is looked at.
  auto v = cbor::decode(bytes);
  if (!v) return objects::cbor_error(v.error());
  return from_value(*v, source);
}

}  // namespace vek
