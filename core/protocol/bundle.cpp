#include "core/protocol/bundle.hpp"

#include <unordered_set>

#include "core/cbor/cbor.hpp"
#include "core/chunk/chunk.hpp"
#include "core/error/try.hpp"
#include "core/objects/blob.hpp"
#include "core/objects/text_lines.hpp"
#include "core/util/huge_pages.hpp"

namespace vek {

using objects::ObjResult;

BundleIndex Bundle::index_objects(const std::vector<BundleObject>& objects) {
  BundleIndex index;
  index.reserve(objects.size());
  for (std::size_t i = 0; i < objects.size(); ++i)
    index.insert_or_assign(hash::object_id(objects[i].kind, objects[i].body), i);
  return index;
}

ObjResult<ByteView> Bundle::find_object(const BundleIndex& index, const std::vector<BundleObject>& objects,
                                        const Hash& id, ObjectKind kind) {
  auto it = index.find(id);
  if (it == index.end() || objects[it->second].kind != kind)
    return objects::schema_error("the bundle lacks " + std::string(kind_name(kind)) + " " + id.to_hex_prefix(12));
  return ByteView(objects[it->second].body);
}

ObjResult<Lines> Bundle::read_text_blob(const std::vector<BundleObject>& objects, std::optional<BundleIndex>& index,
                                        const Hash& blob_id, std::uint32_t line_count, TextForm form) {
  if (!index) index = index_objects(objects);
  VEK_TRY(ByteView body, find_object(*index, objects, blob_id, ObjectKind::Blob));
  VEK_TRY(Blob blob, Blob::decode(body));
  // Sized from the chunks actually present, never from the length the peer wrote.
  std::vector<ByteView> pieces;
  std::size_t total = 0;
  for (const Hash& c : blob.chunks) {
    VEK_TRY(ByteView piece, find_object(*index, objects, c, ObjectKind::Chunk));
    pieces.push_back(piece);
    total += piece.size();
    // A chunk listed over and over would join to far more than the bundle holds.
    if (total > kMaxJoinedText)
      return objects::schema_error("text blob " + blob_id.to_hex_prefix(12) + " joins to more than " +
                                   std::to_string(kMaxJoinedText) + " bytes");
  }
  Bytes content;
  content.reserve(total);
  for (ByteView piece : pieces) content.insert(content.end(), piece.begin(), piece.end());
  return objects::decode_lines(content, line_count, form);
}

namespace protocol {

namespace {

cbor::Value object_pair(ObjectKind kind, Bytes body) {
  return cbor::Value::array({cbor::Value::text(std::string(kind_name(kind))), cbor::Value::bytes(std::move(body))});
}

cbor::Value change_entry(Bytes bytes, const std::vector<Signature>& sigs) {
  return cbor::Value::array({cbor::Value::bytes(std::move(bytes)), signatures_value(sigs)});
}

// The objects a record-form change needs beyond the bundle's own: each text blob's chunks not
// yet known, then the blob itself, every id sent once.
class TextBlobAdder {
 public:
  explicit TextBlobAdder(const std::vector<BundleObject>& existing) : existing_(existing) {}

  void add(const TextBlobItem& item, cbor::Array& out) {
    if (!filled_) {
      // Built on the first text blob only: bundles of small changes never hash their objects.
      for (const BundleObject& o : existing_) known_.insert(hash::object_id(o.kind, o.body));
      filled_ = true;
    }
    Bytes body = item.blob.encode();
    if (!known_.insert(hash::object_id(ObjectKind::Blob, body)).second) return;
    for (ByteView piece : chunk::split(item.bytes())) {
      if (!known_.insert(hash::object_id(ObjectKind::Chunk, piece)).second) continue;
      out.push_back(object_pair(ObjectKind::Chunk, Bytes(piece.begin(), piece.end())));
    }
    out.push_back(object_pair(ObjectKind::Blob, std::move(body)));
  }

 private:
  const std::vector<BundleObject>& existing_;
  std::unordered_set<Hash> known_;
  bool filled_ = false;
};

// The change entries and the objects their text blobs add; the bundle's own objects are not
// copied here.
struct Encoded {
  cbor::Array changes;
  cbor::Array added;
};

Encoded encode_changes(const Bundle& b) {
  Encoded out;
  out.changes.reserve(b.stored_changes.size() + b.changes.size());
  for (const StoredChange& s : b.stored_changes) out.changes.push_back(change_entry(s.bytes, s.signatures));
  TextBlobAdder adder(b.objects);
  for (const ChangeEntry& e : b.changes) {
    auto [bytes, texts] = e.change.encode_collecting_texts();
    for (const TextBlobItem& item : texts) adder.add(item, out.added);
    out.changes.push_back(change_entry(std::move(bytes), e.signatures));
  }
  return out;
}

cbor::Array attests_array(const Bundle& b) {
  cbor::Array out;
  out.reserve(b.attests.size());
  for (const SignedAttestation& a : b.attests) out.push_back(encode_signed_attestation(a));
  return out;
}

cbor::Array policies_array(const Bundle& b) {
  cbor::Array out;
  out.reserve(b.policies.size());
  for (const SignedPolicy& p : b.policies) out.push_back(encode_signed_policy(p));
  return out;
}

}  // namespace

cbor::Value bundle_value(const Bundle& b) {
  Encoded enc = encode_changes(b);
  cbor::Array objs;
  objs.reserve(b.objects.size() + enc.added.size());
  for (const BundleObject& o : b.objects) objs.push_back(object_pair(o.kind, o.body));
  for (cbor::Value& v : enc.added) objs.push_back(std::move(v));

  cbor::Map m;
  m.emplace(0, cbor::Value::array(std::move(enc.changes)));
  m.emplace(1, cbor::Value::array(attests_array(b)));
  m.emplace(2, cbor::Value::array(std::move(objs)));
  m.emplace(3, cbor::Value::array(policies_array(b)));
  return cbor::Value::map(std::move(m));
}

// The same bytes as encoding bundle_value, with the bundle's own object bodies written straight
// from the record: one copy of each, however large the bundle.
Bytes encode_bundle(const Bundle& b) {
  Encoded enc = encode_changes(b);
  std::size_t size = 64;
  for (const BundleObject& o : b.objects) size += o.body.size() + 24;
  Bytes out;
  out.reserve(size);
  util::prefer_huge_pages(out.data(), size);  // a large bundle is written once, page after page
  cbor::write_head(out, cbor::kMap, 4);
  cbor::write_uint(out, 0);
  cbor::encode_value(cbor::Value::array(std::move(enc.changes)), out);
  cbor::write_uint(out, 1);
  cbor::encode_value(cbor::Value::array(attests_array(b)), out);
  cbor::write_uint(out, 2);
  cbor::write_head(out, cbor::kArray, b.objects.size() + enc.added.size());
  for (const BundleObject& o : b.objects) {
    cbor::write_head(out, cbor::kArray, 2);
    cbor::write_text(out, kind_name(o.kind));
    cbor::write_bytes(out, o.body);
  }
  for (const cbor::Value& v : enc.added) cbor::encode_value(v, out);
  cbor::write_uint(out, 3);
  cbor::encode_value(cbor::Value::array(policies_array(b)), out);
  return out;
}

// Takes the body out of the decoded item: chunk bodies are copied once, from the wire.
ObjResult<BundleObject> decode_object(cbor::Value& v) {
  VEK_TRY(const cbor::Array* items, objects::as_array(v, "object"));
  if (items->size() != 2) return objects::schema_error("object: expected [type, body]");
  VEK_TRY(const std::string* type, objects::as_text((*items)[0], "object type"));
  auto kind = kind_from_name(*type);
  if (!kind) return objects::schema_error("unknown object type");
  cbor::Value& body = v.as_array()[1];
  if (!body.is_bytes()) return objects::schema_error("object body: expected bytes");
  return BundleObject{*kind, std::move(body.as_bytes())};
}

ObjResult<std::pair<Bytes, std::vector<Signature>>> decode_change_entry(cbor::Value& v) {
  VEK_TRY(const cbor::Array* items, objects::as_array(v, "change entry"));
  if (items->size() != 2) return objects::schema_error("change entry: expected [change, sigs]");
  VEK_CHECK(objects::as_bytes((*items)[0], "change"));
  VEK_TRY(std::vector<Signature> sigs, decode_signatures((*items)[1]));
  return std::pair{std::move(v.as_array()[0].as_bytes()), std::move(sigs)};
}

namespace {

// The bundle out of `v`, whose byte strings it may take.
ObjResult<Bundle> decode_owned(cbor::Value& v) {
  VEK_TRY(const cbor::Map* m, objects::as_map(v, "bundle"));
  Bundle out;

  VEK_CHECK(objects::field(*m, 2, "objects"));
  cbor::Value& objs = v.as_map().at(2);
  if (!objs.is_array()) return objects::schema_error("objects: expected array");
  // Sized from items already decoded, so bounded by the body that carried them.
  out.objects.reserve(objs.as_array().size());
  for (cbor::Value& o : objs.as_array()) {
    VEK_TRY(BundleObject obj, decode_object(o));
    out.objects.push_back(std::move(obj));
  }

  VEK_TRY(const cbor::Value* changes_v, objects::field(*m, 0, "changes"));
  VEK_TRY(const cbor::Array* changes, objects::as_array(*changes_v, "changes"));
  std::optional<BundleIndex> index;
  const TextBlobSource source = [&](const Hash& blob, std::uint32_t count, TextForm form) {
    return Bundle::read_text_blob(out.objects, index, blob, count, form);
  };
  for (const cbor::Value& c : *changes) {
    VEK_TRY(const cbor::Array* items, objects::as_array(c, "change entry"));
    if (items->size() != 2) return objects::schema_error("change entry: expected [change, sigs]");
    VEK_TRY(const Bytes* bytes, objects::as_bytes((*items)[0], "change"));
    out.change_hashes.push_back(hash::object_id(ObjectKind::Change, *bytes));
    VEK_TRY(Change change, Change::decode(*bytes, source));
    VEK_TRY(std::vector<Signature> sigs, decode_signatures((*items)[1]));
    out.changes.push_back({std::move(change), std::move(sigs)});
  }

  VEK_TRY(const cbor::Value* attests_v, objects::field(*m, 1, "attests"));
  VEK_TRY(const cbor::Array* attests, objects::as_array(*attests_v, "attests"));
  for (const cbor::Value& a : *attests) {
    VEK_TRY(SignedAttestation s, decode_signed_attestation(a));
    out.attests.push_back(std::move(s));
  }

  if (auto it = m->find(3); it != m->end()) {
    VEK_TRY(const cbor::Array* policies, objects::as_array(it->second, "policies"));
    for (const cbor::Value& p : *policies) {
      VEK_TRY(SignedPolicy s, decode_signed_policy(p));
      out.policies.push_back(std::move(s));
    }
  }
  return out;
}

}  // namespace

ObjResult<Bundle> decode_bundle(const cbor::Value& v) {
  cbor::Value copy = v;
  return decode_owned(copy);
}

ObjResult<Bundle> decode_bundle(cbor::Value&& v) { return decode_owned(v); }

Result<Bundle> decode_bundle_response(ByteView body) {
  // The objects' bodies take about as much memory as the body: faulted in by huge pages where
  // the machine offers them.
  util::prefer_huge_pages_for_next(body.size());
  auto v = cbor::decode(body);
  if (!v) return std::unexpected(Error::from_object(ObjectError::from_cbor(v.error())));
  auto b = decode_owned(*v);
  if (!b) return std::unexpected(Error::from_object(std::move(b.error())));
  return std::move(*b);
}

}  // namespace protocol
}  // namespace vek
