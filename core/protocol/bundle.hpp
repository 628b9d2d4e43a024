#pragma once
// A bundle: the changes and objects one repository sends another, as records and on the wire.
// The checkpoint endpoint answers with plain objects only (chunks, blobs and the checkpoint
// record), in the order the receiver stores them.
#include <unordered_map>
#include <vector>

#include "core/cbor/value.hpp"
#include "core/error/error.hpp"
#include "core/hash/hash.hpp"
#include "core/identity/signature.hpp"
#include "core/objects/types.hpp"
#include "core/protocol/signed.hpp"
#include "core/util/bytes.hpp"

namespace vek {

struct BundleObject {
  ObjectKind kind = ObjectKind::Chunk;
  Bytes body;
  bool operator==(const BundleObject&) const = default;
};

struct ChangeEntry {
  Change change;
  std::vector<Signature> signatures;
  bool operator==(const ChangeEntry&) const = default;
};

// A change already held as its canonical bytes, sent as it is.
struct StoredChange {
  Bytes bytes;
  std::vector<Signature> signatures;
  bool operator==(const StoredChange&) const = default;
};

// The most one text blob of a received bundle may join to: its chunk list comes from the peer
// and may name one chunk any number of times.
inline constexpr std::size_t kMaxJoinedText = std::size_t{1} << 30;

// Object id -> position in a bundle's object list.
using BundleIndex = std::unordered_map<Hash, std::size_t>;

struct Bundle {
  std::vector<ChangeEntry> changes;
  std::vector<SignedAttestation> attests;
  std::vector<BundleObject> objects;
  std::vector<SignedPolicy> policies;
  std::vector<Hash> change_hashes;  // one per element of `changes`: the id it arrived or was built under
  std::vector<StoredChange> stored_changes;  // never filled by decoding

  bool operator==(const Bundle&) const = default;

  // The index of `objects` by id; equal ids mean equal objects, so the later position wins.
  static BundleIndex index_objects(const std::vector<BundleObject>& objects);
  // The body of the object `id` of `kind`; "the bundle lacks {kind} {12 hex}" otherwise.
  [[nodiscard]] static objects::ObjResult<ByteView> find_object(const BundleIndex& index,
                                                                const std::vector<BundleObject>& objects,
                                                                const Hash& id, ObjectKind kind);
  // An insert's lines from the text blob `blob` and its chunks among `objects`. `index` is
  // built on the first call and reused by later ones.
  [[nodiscard]] static objects::ObjResult<Lines> read_text_blob(const std::vector<BundleObject>& objects,
                                                                std::optional<BundleIndex>& index, const Hash& blob,
                                                                std::uint32_t line_count, TextForm form);
};

namespace protocol {

// {0: changes, 1: attests, 2: objects, 3: policies}, the text blobs of record-form changes added
// to the objects once each.
cbor::Value bundle_value(const Bundle& b);
Bytes encode_bundle(const Bundle& b);
// Objects first, then changes (decoded against those objects), attests and policies.
[[nodiscard]] objects::ObjResult<Bundle> decode_bundle(const cbor::Value& v);
// The same, taking the object bodies out of `v` instead of copying them.
[[nodiscard]] objects::ObjResult<Bundle> decode_bundle(cbor::Value&& v);
// One element of a bundle's objects (the pair [type, body]), its body taken out of `v`.
[[nodiscard]] objects::ObjResult<BundleObject> decode_object(cbor::Value& v);
// One change entry [change, sigs]: the change's bytes, taken out of `v`, and its signatures.
[[nodiscard]] objects::ObjResult<std::pair<Bytes, std::vector<Signature>>> decode_change_entry(cbor::Value& v);
// One canonical item holding a bundle, and nothing after it.
[[nodiscard]] Result<Bundle> decode_bundle_response(ByteView body);

}  // namespace protocol
}  // namespace vek
