// Contents stored whole: cut into chunk objects listed by a blob object. Storing, reading many at
// once, and the one-entry cache of change bytes.
#include <algorithm>

#include "core/chunk/chunk.hpp"
#include "core/objects/blob.hpp"
#include "core/objects/text_lines.hpp"
#include "core/store/packed_into.hpp"
#include "core/fs/files.hpp"
#include "core/util/parallel.hpp"
#include "core/util/text.hpp"
#include "core/repo/repo.hpp"
#include "core/state/blob_source.hpp"

namespace vek {

namespace {
std::unexpected<Error> store_err(StoreError e) { return std::unexpected(Error::from_store(std::move(e))); }

}  // namespace

StoreResult<Hash> Repo::store_blob(ByteView content) {
  Blob blob;
  blob.length = content.size();
  for (ByteView piece : chunk::split(content)) {
    auto id = store.put(ObjectKind::Chunk, piece);
    if (!id) return store_fail(std::move(id.error()));
    blob.chunks.push_back(*id);
  }
  return store.put(ObjectKind::Blob, blob.encode());
}

StoreResult<Hash> Repo::store_blob_batched(ByteView content, bool nocompress) {
  if (!nocompress) return store_blob(content);
  Blob blob;
  blob.length = content.size();
  for (ByteView piece : chunk::split(content)) {
    auto id = store.put_chunk_nocompress(piece);
    if (!id) return store_fail(std::move(id.error()));
    blob.chunks.push_back(*id);
  }
  return store.put(ObjectKind::Blob, blob.encode());
}

StoreResult<repo::StreamedBlob> Repo::store_blob_from_file(int fd, bool nocompress) {
  std::optional<StoreError> failed;
  auto hashed = repo::hash_file(*fs_, fd, [&](const Hash& id, ByteView chunk) {
    // A chunk already held (zeros of a sparse file, say) is only freshened, not put again;
    // one to be kept uncompressed is put regardless, which leaves its marker.
    if (!nocompress && store.reuse(id)) return true;
    auto put = nocompress ? store.put_chunk_nocompress(chunk) : store.put(ObjectKind::Chunk, chunk);
    if (!put) failed = std::move(put.error());
    return put.has_value();
  });
  if (failed) return store_fail(std::move(*failed));
  if (!hashed) return store_io(std::move(hashed.error()));
  Blob blob;
  blob.length = hashed->length;
  blob.chunks = hashed->chunks;
  auto id = store.put(ObjectKind::Blob, blob.encode());
  if (!id) return store_fail(std::move(id.error()));
  return std::move(*hashed);
}

Result<Blob> Repo::read_blob_record(const Hash& blob) {
  if (!store.contains(blob)) {
    // A blob a filtered fetch left behind comes from the remote its marker names.
    if (auto remote = lazy_source(blob))
      if (auto fetched = fetch_lazy_blob(blob, *remote); !fetched) return std::unexpected(std::move(fetched.error()));
  }
  auto obj = store.read_object(blob);
  if (!obj) return store_err(std::move(obj.error()));
  if (obj->kind != ObjectKind::Blob)
    return store_err(StoreError::wrong_type(blob, std::string(kind_name(obj->kind)), "blob"));
  auto decoded = Blob::decode(obj->body);
  if (!decoded) return std::unexpected(Error::from_object(std::move(decoded.error())));
  return std::move(*decoded);
}

Result<void> Repo::for_each_blob_chunk(const Blob& blob, const std::function<Result<void>(ByteView)>& each) {
  for (const Hash& c : blob.chunks) {
    auto chunk = store.read_object(c);
    if (!chunk) return store_err(std::move(chunk.error()));
    if (chunk->kind != ObjectKind::Chunk)
      return store_err(StoreError::wrong_type(c, std::string(kind_name(chunk->kind)), "chunk"));
    if (auto r = each(chunk->body); !r) return r;
  }
  return {};
}

std::optional<std::string> Repo::lazy_source(const Hash& blob) const {
  auto text = repo::read_file(repo_dir / "lazy" / blob.to_hex());
  if (!text) return std::nullopt;
  return std::string(repo::trim(*text));
}

Result<Bytes> Repo::read_object(const Hash& blob) {
  auto record = read_blob_record(blob);
  if (!record) return std::unexpected(std::move(record.error()));
  return read_blob_content(*record);
}

Result<Bytes> Repo::read_blob_content(const Blob& blob) {
  Bytes out;
  out.reserve(blob.join_capacity());
  auto joined = for_each_blob_chunk(blob, [&](ByteView chunk) -> Result<void> {
    append(out, chunk);
    return {};
  });
  if (!joined) return std::unexpected(std::move(joined.error()));
  return out;
}

std::optional<Change> Repo::read_change_record(const Hash& change) {
  auto body = store.get_typed(change, ObjectKind::Change);
  if (!body) return std::nullopt;
  auto c = Change::decode(*body, text_source());
  if (!c) return std::nullopt;
  return std::move(*c);
}

TextBlobSource Repo::text_source() {
  return [this](const Hash& blob, std::uint32_t count, TextForm form) -> objects::ObjResult<Lines> {
    auto content = read_object(blob);
    if (!content)
      return std::unexpected(
          ObjectError::schema("text blob " + blob.to_hex_prefix(12) + ": " + content.error().to_string()));
    return objects::decode_lines(*content, count, form);
  };
}

Result<std::vector<Bytes>> Repo::read_blob_content(std::span<const Hash> blobs) {
  auto records = store.read_many(blobs);
  // None: absent from the store, read one by one through read_object (which knows the lazy
  // markers of a filtered clone).
  std::vector<std::optional<Blob>> lists;
  std::vector<Hash> chunk_ids;
  for (std::size_t i = 0; i < blobs.size(); ++i) {
    auto& r = records[i];
    if (!r) {
      if (r.error().kind != StoreError::Kind::NotFound) return store_err(std::move(r.error()));
      lists.emplace_back();
      continue;
    }
    if (r->kind != ObjectKind::Blob)
      return fail_msg(blobs[i].to_hex_prefix(12) + " is a " + std::string(kind_name(r->kind)) + ", not a blob");
    auto blob = Blob::decode(r->body);
    if (!blob) return std::unexpected(Error::from_object(std::move(blob.error())));
    lists.emplace_back(std::move(*blob));
  }
  records.clear();
  // A content of several packed chunks is read straight into one buffer of its length (a
  // graph blob is a megabyte of them); one that does not read that way, or of one chunk, is
  // read below the general way. Those read here cannot fail, so the first failure told is the
  // same.
  std::vector<Bytes> out(lists.size());
  std::vector<char> joined(lists.size(), 0);
  {
    std::vector<std::size_t> several;
    std::uint64_t several_bytes = 0;
    for (std::size_t i = 0; i < lists.size(); ++i)
      if (lists[i] && lists[i]->chunks.size() > 1) {
        several.push_back(i);
        several_bytes += lists[i]->length;
      }
    const auto read_joined = [&](std::size_t k) {
      const Blob& blob = *lists[several[k]];
      if (auto content = store::read_packed_chunks(store, blob.chunks, blob.length)) {
        out[several[k]] = std::move(*content);
        joined[several[k]] = 1;
      }
    };
    if (several_bytes >= util::kParallelWorthBytes) {
      util::parallel_for(std::size_t{0}, several.size(), read_joined);
    } else {
      for (std::size_t k = 0; k < several.size(); ++k) read_joined(k);
    }
  }
  for (std::size_t i = 0; i < lists.size(); ++i)
    if (lists[i] && !joined[i]) chunk_ids.insert(chunk_ids.end(), lists[i]->chunks.begin(), lists[i]->chunks.end());
  auto chunks = store.read_many(chunk_ids);
  // Every blob is checked before any content is joined, in list order as one read after
  // another would fail.
  std::vector<std::size_t> first_chunk(lists.size());
  std::size_t next = 0;
  for (std::size_t i = 0; i < lists.size(); ++i) {
    first_chunk[i] = next;
    if (joined[i]) continue;
    if (!lists[i]) {
      auto one = read_object(blobs[i]);
      if (!one) return std::unexpected(std::move(one.error()));
      out[i] = std::move(*one);
      continue;
    }
    const Blob& blob = *lists[i];
    for (std::size_t k = 0; k < blob.chunks.size(); ++k) {
      if (next >= chunks.size()) return fail_msg("chunk list ended early");
      auto& c = chunks[next++];
      if (!c) return store_err(std::move(c.error()));
      if (c->kind != ObjectKind::Chunk) return fail_msg(blob.chunks[k].to_hex_prefix(12) + " is not a chunk");
    }
  }
  // A content of one chunk is taken as read; larger ones are joined on the pool once there is
  // enough to copy: the graph blobs of a checkpoint joined one after another into fresh buffers
  // were a tenth of the commit that writes one.
  std::size_t total = 0;
  for (const auto& c : chunks) total += c->body.size();
  const auto join = [&](std::size_t i) {
    if (!lists[i] || joined[i]) return;
    const Blob& blob = *lists[i];
    const std::size_t from = first_chunk[i];
    if (blob.chunks.size() == 1) {
      out[i] = std::move(chunks[from]->body);
      return;
    }
    Bytes content;
    content.reserve(blob.join_capacity());
    for (std::size_t k = 0; k < blob.chunks.size(); ++k) {
      append(content, chunks[from + k]->body);
      Bytes().swap(chunks[from + k]->body);
    }
    out[i] = std::move(content);
  };
  if (total >= util::kParallelWorthBytes) {
    util::parallel_for(std::size_t{0}, lists.size(), join);
  } else {
    for (std::size_t i = 0; i < lists.size(); ++i) join(i);
  }
  return out;
}

Result<std::shared_ptr<const Bytes>> Repo::read_change(const Hash& hash) {
  if (change_cache && change_cache->first == hash) return change_cache->second;
  auto body = store.get_typed(hash, ObjectKind::Change);
  if (!body) return fail_msg("change " + hash.to_hex_prefix(12) + ": " + body.error().to_string());
  auto shared = std::make_shared<const Bytes>(std::move(*body));
  change_cache.emplace(hash, shared);
  return shared;
}

}  // namespace vek
