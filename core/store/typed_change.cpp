// Changes in the store: read with their text blobs (or without them), and stored with them.
#include "core/identity/identity.hpp"
#include "core/objects/blob.hpp"
#include "core/objects/text_lines.hpp"
#include "core/store/object_view.hpp"
#include "core/store/store.hpp"

namespace vek {

// Joins the blob's chunks in their listed order and decodes the result as line_count lines. The
// return type can't carry a StoreError, so a store failure travels twice: whole in slot, and as
// text inside the schema error. A failure in decode_lines itself leaves slot untouched.
objects::ObjResult<Lines> Store::read_text_blob(std::vector<Hash>& read, std::optional<StoreError>& slot,
                                                const Hash& blob_id, std::uint32_t line_count, TextForm form) {
  auto fail = [&](StoreError e) {
    // The text is taken before e is moved into slot.
    std::string text = e.to_string();
    slot = std::move(e);
    return objects::schema_error("text blob " + blob_id.to_hex_prefix(12) + ": " + text);
  };
  auto body = get_typed(blob_id, ObjectKind::Blob);
  if (!body) return fail(std::move(body.error()));
  auto blob = Blob::decode(*body);
  if (!blob) return fail(StoreError::from_object(std::move(blob.error())));
  Bytes content;
  // The length field comes from the record: it only hints the size, within bounds.
  content.reserve(blob->join_capacity());
  for (const auto& chunk : blob->chunks) {
    auto piece = get_typed(chunk, ObjectKind::Chunk);
    if (!piece) return fail(std::move(piece.error()));
    append(content, *piece);
  }
  // Ids are added only once every chunk has loaded, so a blob that fails to load adds none of its
  // ids to read.
  read.push_back(blob_id);
  read.insert(read.end(), blob->chunks.begin(), blob->chunks.end());
  return objects::decode_lines(content, line_count, form);
}

// Checks that the blob and all its chunks can be read and decode to line_count lines, but gives no
// reason when they don't: each failure becomes nullopt. On success the ids come back in the order
// read_text_blob records them, the blob first and then its chunks.
std::optional<std::vector<Hash>> Store::text_blob_ids_if_whole(const Hash& blob_id, std::uint32_t line_count,
                                                                TextForm form) {
  const auto body_of = [&](const Hash& id, ObjectKind kind) -> std::optional<Bytes> {
    // A failed read, a read that found nothing and an object of another kind all count as not
    // whole.
    auto got = read_first_look(id, find_packed(id));
    if (!got || !*got || (*got)->kind != kind) return std::nullopt;
    return std::move((*got)->body);
  };
  auto body = body_of(blob_id, ObjectKind::Blob);
  if (!body) return std::nullopt;
  auto blob = Blob::decode(*body);
  if (!blob) return std::nullopt;
  Bytes content;
  content.reserve(blob->join_capacity());
  for (const auto& chunk : blob->chunks) {
    auto piece = body_of(chunk, ObjectKind::Chunk);
    if (!piece) return std::nullopt;
    append(content, *piece);
  }
  // The lines are thrown away; decoding serves only as the test that the content fits the count
  // and form.
  if (!objects::decode_lines(content, line_count, form)) return std::nullopt;
  std::vector<Hash> read{blob_id};
  read.insert(read.end(), blob->chunks.begin(), blob->chunks.end());
  return read;
}

namespace store {
// The returned function holds references to store, read and slot, so all three must outlive it.
TextBlobSource text_source(Store& store, std::vector<Hash>& read, std::optional<StoreError>& slot) {
  return [&store, &read, &slot](const Hash& blob, std::uint32_t count, TextForm form) {
    return store.read_text_blob(read, slot, blob, count, form);
  };
}
}  // namespace store

// Returns the change with the ids of the text blobs and chunks read for it. The change's own id is
// not in that list.
StoreResult<std::pair<Change, std::vector<Hash>>> Store::get_change(const Hash& id) {
  auto body = get_typed(id, ObjectKind::Change);
  if (!body) return store_fail(std::move(body.error()));
  std::vector<Hash> read;
  std::optional<StoreError> slot;
  auto change = Change::decode(*body, store::text_source(*this, read, slot));
  if (change) return std::pair{std::move(*change), std::move(read)};
  // A missing text object makes the change Corrupt rather than NotFound, so vanished() is false
  // for it. A failure to read the change itself is passed on above with its kind intact.
  if (slot && slot->kind == StoreError::Kind::NotFound)
    return store_fail(StoreError::corrupt(id, "its text blob " + slot->hash.to_hex_prefix(12) + " is missing"));
  return store_fail(StoreError::corrupt(id, change.error().to_string()));
}

StoreResult<Change> Store::load_change(const Hash& id) {
  auto r = get_change(id);
  if (!r) return store_fail(std::move(r.error()));
  return std::move(r->first);
}

// The decoder gets the body and the id but no text source, so no text blob is read during this
// call.
StoreResult<StreamedChange> Store::get_change_streamed(const Hash& id) {
  auto body = get_typed(id, ObjectKind::Change);
  if (!body) return store_fail(std::move(body.error()));
  auto r = Change::decode_streamed(*body, id);
  if (!r) return store_fail(StoreError::corrupt(id, r.error().to_string()));
  return std::move(*r);
}

StoreResult<Change> Store::get_change_header(const Hash& id) {
  // Read in place: a large change (a first commit holds every file's lines) would otherwise be
  // copied whole into fresh memory for a header of a few bytes.
  auto view = store::view_object(*this, id);
  if (!view) return store_fail(std::move(view.error()));
  // view_object isn't told which kind to expect, so the check get_typed makes is repeated here
  // before the body is decoded.
  if ((*view)->kind() != ObjectKind::Change)
    return store_fail(
        StoreError::wrong_type(id, std::string(kind_name((*view)->kind())), std::string(kind_name(ObjectKind::Change))));
  auto r = Change::decode_header((*view)->body());
  if (!r) return store_fail(StoreError::corrupt(id, r.error().to_string()));
  return std::move(*r);
}

// The sink passes each batch to put_contents, which stores chunks before the blobs that list them;
// the change goes in last, after the texts it refers to.
StoreResult<Hash> Store::put_change(const Change& change) {
  std::optional<StoreError> slot;
  // The text blobs are stored first; when that fails nothing of the change itself is.
  auto bytes = change.encode_storing_texts(store::store_sink(*this, slot), slot);
  if (!bytes) return store_fail(std::move(bytes.error()));
  return put(ObjectKind::Change, *bytes);
}

StoreResult<Identity> Store::get_identity(const Hash& id) { return get_record<Identity>(id, ObjectKind::Identity); }

StoreResult<Hash> Store::put_identity(const Identity& identity) {
  return put(ObjectKind::Identity, identity.to_cbor());
}

}  // namespace vek
