/*
 * Converts operation records between Op values and CBOR bytes. Decoding reads the parts shared by
 * both forms through decode_header, then hands the view to View::decode or View::decode_v1, and
 * stops at the first error. Encoding goes through to_value and exists for the current form only.
 * Integer map keys tie the two directions together, so a key changed in to_value must change in
 * the decoders too.
 */
#include "core/repo/op.hpp"

#include "core/cbor/cbor.hpp"
#include "core/objects/lists.hpp"

namespace vek {

using cbor::Value;
using objects::ObjResult;
using objects::schema_error;

namespace {

// Carries the error of one result type into another. The error is moved out, so `r` must not be
// asked for it again.
template <class T>
std::unexpected<ObjectError> pass(ObjResult<T>& r) {
  return std::unexpected(std::move(r.error()));
}

// One element of a pair array: an array of exactly two items.
ObjResult<const cbor::Array*> pair(const Value& v, std::string_view element, std::string_view shape) {
  auto a = objects::as_array(v, element);
  if (!a) return pass(a);
  if ((*a)->size() != 2) return schema_error(std::string(element) + ": expected " + std::string(shape));
  return *a;
}

// [name text, 32-byte hash] pairs into a map; a later pair replaces an earlier one.
ObjResult<std::map<std::string, Hash>> decode_named_hashes(const Value& v, std::string_view list,
                                                          std::string_view element, std::string_view shape,
                                                          std::string_view name_field,
                                                          std::string_view hash_field) {
  auto items = objects::as_array(v, list);
  if (!items) return pass(items);
  std::map<std::string, Hash> out;
  for (const Value& item : **items) {
    auto p = pair(item, element, shape);
    if (!p) return pass(p);
    auto name = objects::as_text((**p)[0], name_field);
    if (!name) return pass(name);
    auto h = objects::as_hash((**p)[1], hash_field);
    if (!h) return pass(h);
    out[**name] = *h;
  }
  return out;
}

// Not inlined: g++ 12 otherwise sees the 32-byte buffer flow into a variant move and gives a
// false array-bounds warning.
[[gnu::noinline]] Value hash_value(const Hash& h) { return Value::bytes(h.view()); }
[[gnu::noinline]] Value id_value(const WorkspaceId& id) { return Value::bytes(id.view()); }

// Built element by element, for the same reason.
Value pair_value(Value a, Value b) {
  cbor::Array items;
  items.reserve(2);
  items.push_back(std::move(a));
  items.push_back(std::move(b));
  return Value::array(std::move(items));
}

// std::map walks its names in sorted order, so equal maps give the same list whatever order they
// were filled in.
Value named_hashes_value(const std::map<std::string, Hash>& m) {
  Value out = Value::array();
  for (const auto& [name, h] : m) out.as_array().push_back(pair_value(Value::text(name), hash_value(h)));
  return out;
}

// `view` points into the decoded root value and does not own it, so that value must outlive the
// header; both decoders keep `root` as a local until they are done.
struct OpHeader {
  std::vector<Hash> parents;
  Hlc hlc;
  std::string command;
  const Value* view;
};

// Everything of an op but its view, which the two forms decode differently.
ObjResult<OpHeader> decode_header(const Value& root) {
  auto m = objects::as_map(root, "op");
  if (!m) return pass(m);
  // Checked before the fields are read, so a refused version is reported ahead of any missing or
  // malformed field.
  if (auto ok = objects::check_version(**m); !ok) return std::unexpected(ok.error());
  auto parents_v = objects::field(**m, 1, "parents");
  if (!parents_v) return pass(parents_v);
  auto parents_a = objects::as_array(**parents_v, "parents");
  if (!parents_a) return pass(parents_a);
  auto parents = objects::decode_parent_list(**parents_a);
  if (!parents) return pass(parents);
  auto hlc_v = objects::field(**m, 2, "hlc");
  if (!hlc_v) return pass(hlc_v);
  auto hlc = Hlc::from_value(**hlc_v);
  if (!hlc) return pass(hlc);
  auto cmd_v = objects::field(**m, 3, "command");
  if (!cmd_v) return pass(cmd_v);
  auto cmd = objects::as_text(**cmd_v, "command");
  if (!cmd) return pass(cmd);
  auto view_v = objects::field(**m, 4, "view");
  if (!view_v) return pass(view_v);
  return OpHeader{std::move(*parents), *hlc, **cmd, *view_v};
}

}  // namespace

namespace objects {
ObjResult<std::vector<Hash>> decode_parent_list(const cbor::Array& items) { return decode_hashes(items, "parent"); }
}  // namespace objects

// Serves both view forms, since their workspace lists look the same. When an id occurs twice, the
// later pair replaces the earlier one.
ObjResult<std::map<WorkspaceId, Hash>> View::decode_workspaces(const Value& v) {
  auto items = objects::as_array(v, "workspaces");
  if (!items) return pass(items);
  std::map<WorkspaceId, Hash> out;
  for (const Value& item : **items) {
    auto p = pair(item, "workspace", "[id, change]");
    if (!p) return pass(p);
    auto id = objects::as_id16((**p)[0], "workspace id");
    if (!id) return pass(id);
    auto change = objects::as_hash((**p)[1], "workspace change");
    if (!change) return pass(change);
    out[WorkspaceId::from(*id)] = *change;
  }
  return out;
}

// Bookmarks under key 0 and workspaces under key 1 are required. Remotes (2), policy (3) and tags
// (4) may be missing and then stay empty, so a view written without them still decodes; a
// malformed value under a key that is present is an error.
ObjResult<View> View::decode(const Value& v) {
  auto m = objects::as_map(v, "view");
  if (!m) return pass(m);
  View view;
  auto bm = objects::field(**m, 0, "bookmarks");
  if (!bm) return pass(bm);
  auto bookmarks = decode_named_hashes(**bm, "bookmarks", "bookmark", "[name, state]", "bookmark name",
                                       "bookmark state");
  if (!bookmarks) return pass(bookmarks);
  view.bookmarks = std::move(*bookmarks);
  auto ws = objects::field(**m, 1, "workspaces");
  if (!ws) return pass(ws);
  auto workspaces = decode_workspaces(**ws);
  if (!workspaces) return pass(workspaces);
  view.workspaces = std::move(*workspaces);

  if (auto it = (*m)->find(2); it != (*m)->end()) {
    auto remotes = objects::as_array(it->second, "remotes");
    if (!remotes) return pass(remotes);
    for (const Value& item : **remotes) {
      auto p = pair(item, "remote", "[name, bookmarks]");
      if (!p) return pass(p);
      auto name = objects::as_text((**p)[0], "remote name");
      if (!name) return pass(name);
      auto marks = decode_named_hashes((**p)[1], "remote bookmarks", "remote bookmark", "[name, state]",
                                       "bookmark name", "bookmark state");
      if (!marks) return pass(marks);
      // A remote named twice keeps only its last bookmark map; the two are not merged.
      view.remotes[**name] = std::move(*marks);
    }
  }
  // Null means the same as a missing key, no policy; to_value writes null in that case.
  if (auto it = (*m)->find(3); it != (*m)->end() && !it->second.is_null()) {
    auto h = objects::as_hash(it->second, "policy");
    if (!h) return pass(h);
    view.policy = *h;
  }
  if (auto it = (*m)->find(4); it != (*m)->end()) {
    auto tags = decode_named_hashes(it->second, "tags", "tag", "[name, state]", "tag name", "tag state");
    if (!tags) return pass(tags);
    view.tags = std::move(*tags);
  }
  return view;
}

// Differs from decode in key 0, where each name carries a list of heads in place of one state
// hash. Only keys 0 and 1 are read; anything else in the map is ignored.
ObjResult<ViewV1> View::decode_v1(const Value& v) {
  auto m = objects::as_map(v, "view");
  if (!m) return pass(m);
  ViewV1 view;
  auto bm = objects::field(**m, 0, "bookmarks");
  if (!bm) return pass(bm);
  auto items = objects::as_array(**bm, "bookmarks");
  if (!items) return pass(items);
  for (const Value& item : **items) {
    auto p = pair(item, "bookmark", "[name, heads]");
    if (!p) return pass(p);
    auto name = objects::as_text((**p)[0], "bookmark name");
    if (!name) return pass(name);
    auto heads_a = objects::as_array((**p)[1], "heads");
    if (!heads_a) return pass(heads_a);
    auto heads = objects::decode_head_list(**heads_a);
    if (!heads) return pass(heads);
    // Sorting and removing duplicates keeps the rule stated for ViewV1, so the same heads listed
    // as b, a, b and as a, b compare equal.
    view.bookmarks[**name] = hash::sorted_unique(std::move(*heads));
  }
  auto ws = objects::field(**m, 1, "workspaces");
  if (!ws) return pass(ws);
  auto workspaces = decode_workspaces(**ws);
  if (!workspaces) return pass(workspaces);
  view.workspaces = std::move(*workspaces);
  return view;
}

// Writes version 1 under key 0 and all five view keys even when their parts are empty. An op with
// no parents and an empty view becomes {0: 1, 1: [], 2: {0: wall_ms, 1: logical}, 3: command, 4:
// {0: [], 1: [], 2: [], 3: null, 4: []}}.
Value Op::to_value() const {
  // Filled in place: moving whole maps into a Value trips a false array-bounds warning of g++ 12.
  Value root = Value::map();
  cbor::Map& m = root.as_map();
  m[0] = Value::uint(1);
  m[1] = Value::array();
  // Parents keep the order of the vector; they are not sorted like the lists built from maps.
  for (const Hash& p : parents) m[1].as_array().push_back(hash_value(p));
  m[2] = Value::map();
  m[2].as_map()[0] = Value::uint(hlc.wall_ms);
  m[2].as_map()[1] = Value::uint(hlc.logical);
  m[3] = Value::text(command);
  m[4] = Value::map();
  cbor::Map& v = m[4].as_map();
  v[0] = named_hashes_value(view.bookmarks);
  v[1] = Value::array();
  for (const auto& [id, change] : view.workspaces)
    v[1].as_array().push_back(pair_value(id_value(id), hash_value(change)));
  v[2] = Value::array();
  for (const auto& [name, marks] : view.remotes)
    v[2].as_array().push_back(pair_value(Value::text(name), named_hashes_value(marks)));
  v[3] = view.policy ? hash_value(*view.policy) : Value::null();
  v[4] = named_hashes_value(view.tags);
  return root;
}

Bytes Op::encode() const { return cbor::encode(to_value()); }

ObjResult<Op> Op::decode(ByteView bytes) {
  auto root = cbor::decode(bytes);
  if (!root) return objects::cbor_error(root.error());
  auto header = decode_header(*root);
  if (!header) return pass(header);
  auto view = View::decode(*header->view);
  if (!view) return pass(view);
  return Op{std::move(header->parents), header->hlc, std::move(header->command), std::move(*view)};
}

// The caller picks the form, as nothing here looks in the bytes for which one they hold. An op
// without bookmarks can decode under both, so success does not prove that the older form was
// written.
ObjResult<OpV1> Op::decode_v1(ByteView bytes) {
  auto root = cbor::decode(bytes);
  if (!root) return objects::cbor_error(root.error());
  auto header = decode_header(*root);
  if (!header) return pass(header);
  auto view = View::decode_v1(*header->view);
  if (!view) return pass(view);
  return OpV1{std::move(header->parents), header->hlc, std::move(header->command), std::move(*view)};
}

}  // namespace vek
