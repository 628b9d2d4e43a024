// Reading a change without all of its content: the header only, or every edit with the
// inserts' lines left where they are.
#include <algorithm>
#include <limits>

#include "core/objects/change_codec.hpp"
#include "core/objects/change_texts.hpp"
#include "core/objects/direct_read.hpp"
#include "core/objects/fields.hpp"

namespace vek {
namespace objects {
namespace {

using cbor::Reader;

// The item at the cursor must start with a head of `major`; its argument is returned. When it
// is another item, that item is still decoded, so bytes that are not canonical CBOR report
// their CBOR error before the schema message `wrong_kind`.
ObjResult<std::uint64_t> expect_head(Reader& r, std::uint8_t major, const char* wrong_kind) {
  if (!r.at_end() && (r.input[r.pos] >> 5) == major) {
    auto head = cbor::read_head(r);
    if (!head) return cbor_error(head.error());
    return head->arg;
  }
  auto v = cbor::decode_value(r);
  if (!v) return cbor_error(v.error());
  return schema_error(wrong_kind);
}

// The whole input must be one map; the same check for the top level, which must also end
// the input.
ObjResult<std::uint64_t> change_map_head(Reader& r) {
  if (!r.at_end() && (r.input[r.pos] >> 5) == cbor::kMap) {
    auto head = cbor::read_head(r);
    if (!head) return cbor_error(head.error());
    return head->arg;
  }
  auto v = cbor::decode(r.input);
  if (!v) return cbor_error(v.error());
  return schema_error("change: expected map");
}

// Reads the next map key; keys are unsigned and strictly increasing.
ObjResult<std::uint64_t> next_key(Reader& r, std::uint64_t i, std::uint64_t prev) {
  auto key = cbor::read_map_key(r, i, prev);
  if (!key) return cbor_error(key.error());
  return *key;
}

ObjResult<cbor::Value> value_at_depth(Reader& r, std::uint32_t depth) {
  r.depth = depth;
  auto v = cbor::decode_value(r);
  if (!v) return cbor_error(v.error());
  return std::move(*v);
}

ObjResult<Change> finish(Reader& r, cbor::Map entries) {
  if (!r.at_end()) return cbor_error({cbor::DecodeError::Kind::TrailingBytes});
  return Change::from_value(cbor::Value::map(std::move(entries)), no_source());
}

// Depths as the full decoder counts them: the change map is 1, its values 2, an edit map 3.
constexpr std::uint32_t kChangeDepth = 1, kEditsDepth = 2, kEditDepth = 3;
// Fewer bytes than any edit's encoding: its map head, tag and 16-byte node alone take 21.
constexpr std::uint64_t kMinEditBytes = 21;

// One edit of the streamed decoder; an insert's inline lines are passed over and noted.
ObjResult<Edit> streamed_edit(Reader& r, std::uint64_t version, const Hash& own_hash, const TextBlobSource& recorder,
                              std::vector<TextRef>& texts) {
  if (auto direct = read_edit_direct(r, version, own_hash, recorder, texts)) return std::move(*direct);
  VEK_TRY(auto count, expect_head(r, cbor::kMap, "edit: expected map"));
  cbor::Map m;
  std::optional<std::pair<std::size_t, std::size_t>> lines_span;
  std::uint64_t lines_count = 0, prev = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    VEK_TRY(auto key, next_key(r, i, prev));
    prev = key;
    if (key == 4) {
      std::size_t start = r.pos;
      VEK_TRY(lines_count, expect_head(r, cbor::kArray, "lines: expected array"));
      for (std::uint64_t k = 0; k < lines_count; ++k)
        if (auto ok = cbor::skip_value(r); !ok) return cbor_error(ok.error());
      lines_span.emplace(start, r.pos);
    } else {
      VEK_TRY(auto v, value_at_depth(r, kEditDepth));
      m.emplace_hint(m.end(), key, std::move(v));
    }
  }
  // Without inline lines the edit decodes as in the full decoder; a text-blob insert asks the
  // recorder, which notes its reference.
  if (!lines_span) return decode_edit_map(m, version, recorder);
  VEK_TRY(auto tag, u64_field(m, 0, "edit tag"));
  if (tag != 0 || m.contains(5)) return schema_error("only an insert has inline lines, and not with a text blob");
  VEK_CHECK(check_edit_keys(m));
  if (lines_count == 0) return schema_error("insert with no lines");
  auto [start, end] = *lines_span;
  if (version >= 2 && end - start > 4095)
    return schema_error("an insert this large is stored as a text blob in a version 2 change");
  constexpr std::size_t kMax32 = std::numeric_limits<std::uint32_t>::max();
  if (start > kMax32 || end > kMax32) return schema_error("change too large");
  texts.push_back(TextRef::inline_ref(own_hash, static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end)));
  VEK_TRY(auto node, id16_field(m, 1, "edit.node"));
  VEK_TRY(auto after, vertex_field(m, 2, "after"));
  VEK_TRY(auto before, vertex_field(m, 3, "before"));
  return Edit::insert(NodeId::from(node), after, before, Lines::empty());
}


// Walks a change's map to its edits, passing over every other field but the version, and hands
// `each` the reader at the start of each edit with the change's version.
template <class Each>
ObjResult<void> each_stored_edit(ByteView bytes, Each&& each) {
  Reader r(bytes);
  VEK_TRY(auto count, change_map_head(r));
  std::optional<std::uint64_t> version;
  std::uint64_t prev = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    VEK_TRY(auto key, next_key(r, i, prev));
    prev = key;
    if (key == 0) {
      VEK_TRY(auto v, value_at_depth(r, kChangeDepth));
      if (!v.is_uint()) return schema_error("version: expected unsigned integer");
      version = v.as_uint();
      continue;
    }
    r.depth = kChangeDepth;
    if (key != 7) {
      if (auto ok = cbor::skip_value(r); !ok) return cbor_error(ok.error());
      continue;
    }
    if (!version) return schema_error("change: version must come first");
    VEK_TRY(auto n, expect_head(r, cbor::kArray, "edits: expected array"));
    for (std::uint64_t k = 0; k < n; ++k) {
      r.depth = kEditsDepth;
      VEK_CHECK(each(r, *version));
    }
  }
  if (!r.at_end()) return cbor_error({cbor::DecodeError::Kind::TrailingBytes});
  return {};
}

}  // namespace
}  // namespace objects

objects::ObjResult<Change> Change::decode_header(ByteView bytes) {
  using namespace objects;
  cbor::Reader r(bytes);
  VEK_TRY(auto count, change_map_head(r));
  cbor::Map entries;
  std::uint64_t prev = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    VEK_TRY(auto key, next_key(r, i, prev));
    prev = key;
    if (key == 6 || key == 7) {
      if (auto ok = cbor::skip_value(r); !ok) return cbor_error(ok.error());
      entries.emplace_hint(entries.end(), key, cbor::Value::array());
    } else {
      VEK_TRY(auto v, value_at_depth(r, kChangeDepth));
      entries.emplace_hint(entries.end(), key, std::move(v));
    }
  }
  return finish(r, std::move(entries));
}

objects::ObjResult<StreamedChange> Change::decode_streamed(ByteView bytes, const Hash& own_hash) {
  using namespace objects;
  cbor::Reader r(bytes);
  VEK_TRY(auto count, change_map_head(r));
  cbor::Map entries;
  std::vector<Edit> edits;
  std::vector<TextRef> texts;
  TextBlobSource recorder = recording_source(texts);
  std::optional<std::uint64_t> version;
  std::uint64_t prev = 0;
  std::optional<std::vector<Hash>> direct_deps;
  for (std::uint64_t i = 0; i < count; ++i) {
    VEK_TRY(auto key, next_key(r, i, prev));
    prev = key;
    const std::size_t deps_start = r.pos;
    if (key == 7) {
      if (!version) return schema_error("change: version must come first");
      r.depth = kChangeDepth;
      VEK_TRY(auto n, expect_head(r, cbor::kArray, "edits: expected array"));
      // Room for them at once (a first commit's change has an edit per file), but never more
      // than the bytes left could hold: an edit takes more than kMinEditBytes.
      edits.reserve(std::min<std::uint64_t>(n, r.remaining() / kMinEditBytes));
      for (std::uint64_t k = 0; k < n; ++k) {
        r.depth = kEditsDepth;
        VEK_TRY(auto edit, streamed_edit(r, *version, own_hash, recorder, texts));
        edits.push_back(std::move(edit));
      }
      entries.emplace_hint(entries.end(), key, cbor::Value::array());
      continue;
    }
    if (key == 2) {
      // A working-copy change depends on every head of its bookmark: its deps are read as
      // hashes, not as values. Deps the full decoder would refuse are left to it.
      auto deps = read_sorted_hashes(r);
      if (deps && std::none_of(deps->begin(), deps->end(), [](const Hash& h) { return h.is_zero(); })) {
        direct_deps = std::move(*deps);
        entries.emplace_hint(entries.end(), key, cbor::Value::array());
        continue;
      }
      if (deps) r.pos = deps_start;
    }
    VEK_TRY(auto v, value_at_depth(r, kChangeDepth));
    const cbor::Value& stored = entries.emplace_hint(entries.end(), key, std::move(v))->second;
    if (key == 0) {
      if (!stored.is_uint()) return schema_error("version: expected unsigned integer");
      version = stored.as_uint();
    }
  }
  VEK_TRY(auto change, finish(r, std::move(entries)));
  if (direct_deps) change.deps = std::move(*direct_deps);
  change.edits = std::move(edits);
  return StreamedChange{std::move(change), std::move(texts)};
}

std::optional<objects::ObjResult<Change>> objects::decode_with_direct_deps(ByteView bytes,
                                                                          const TextBlobSource& source) {
  // Every CBOR fault is left to the general decoder, which reports it: only bytes it would take
  // whole are read here, into the same map but for the deps.
  cbor::Reader r(bytes);
  if (r.at_end() || (r.input[r.pos] >> 5) != cbor::kMap) return std::nullopt;
  auto head = cbor::read_head(r);
  if (!head) return std::nullopt;
  cbor::Map entries;
  std::optional<std::vector<Hash>> deps;
  std::uint64_t prev = 0;
  for (std::uint64_t i = 0; i < head->arg; ++i) {
    auto key = cbor::read_map_key(r, i, prev);
    if (!key) return std::nullopt;
    prev = *key;
    if (*key == 2) {
      deps = read_sorted_hashes(r);
      if (!deps || std::any_of(deps->begin(), deps->end(), [](const Hash& h) { return h.is_zero(); }))
        return std::nullopt;
      entries.emplace_hint(entries.end(), *key, cbor::Value::array());
      continue;
    }
    r.depth = kChangeDepth;
    auto v = cbor::decode_value(r);
    if (!v) return std::nullopt;
    entries.emplace_hint(entries.end(), *key, std::move(*v));
  }
  if (!r.at_end() || !deps) return std::nullopt;
  // Sorted, distinct and not zero, the deps pass the checks the empty list stands in for.
  auto change = Change::from_value(cbor::Value::map(std::move(entries)), source);
  if (change) change->deps = std::move(*deps);
  return change;
}

objects::ObjResult<std::vector<TextRef>> objects::insert_text_refs(ByteView bytes, const Hash& own_hash) {
  std::vector<TextRef> texts;
  TextBlobSource recorder = recording_source(texts);
  VEK_CHECK(each_stored_edit(bytes, [&](Reader& r, std::uint64_t version) -> ObjResult<void> {
    VEK_TRY(auto edit, streamed_edit(r, version, own_hash, recorder, texts));
    (void)edit;
    return {};
  }));
  return texts;
}

objects::ObjResult<std::uint64_t> Change::count_tree_ops(ByteView bytes) {
  using namespace objects;
  cbor::Reader r(bytes);
  VEK_TRY(auto count, change_map_head(r));
  std::uint64_t prev = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    VEK_TRY(auto key, next_key(r, i, prev));
    prev = key;
    if (key > 6) break;  // keys ascend: the change has no tree op field
    r.depth = kChangeDepth;
    if (key == 6) return expect_head(r, cbor::kArray, "tree_ops: expected array");
    if (auto ok = cbor::skip_value(r); !ok) return cbor_error(ok.error());
  }
  return std::uint64_t{0};
}

objects::ObjResult<std::vector<Edit>> Change::decode_edits_of(ByteView bytes,
                                                              const std::function<bool(const NodeId&)>& wanted,
                                                              const TextBlobSource& source) {
  using namespace objects;
  std::vector<Edit> out;
  VEK_CHECK(each_stored_edit(bytes, [&](Reader& r, std::uint64_t version) -> ObjResult<void> {
    const std::size_t start = r.pos;
    // The node comes second in an edit's map: only it is read before the edit is judged.
    VEK_TRY(auto fields, expect_head(r, cbor::kMap, "edit: expected map"));
    cbor::Map head;
    std::uint64_t prev_field = 0;
    for (std::uint64_t f = 0; f < fields && f < 2; ++f) {
      VEK_TRY(auto field_key, next_key(r, f, prev_field));
      prev_field = field_key;
      VEK_TRY(auto v, value_at_depth(r, kEditDepth));
      head.emplace_hint(head.end(), field_key, std::move(v));
    }
    auto node = id16_field(head, 1, "edit.node");
    r.pos = start;
    r.depth = kEditsDepth;
    // An edit whose node cannot be read is read in full, so that its own error is the one told.
    if (node && !wanted(NodeId::from(*node))) {
      if (auto ok = cbor::skip_value(r); !ok) return cbor_error(ok.error());
      return {};
    }
    VEK_TRY(auto v, value_at_depth(r, kEditsDepth));
    VEK_TRY(auto edit, decode_edit(v, version, source));
    out.push_back(std::move(edit));
    return {};
  }));
  return out;
}

}  // namespace vek
