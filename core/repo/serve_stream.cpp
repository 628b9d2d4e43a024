// The fetch and objects answers written as they are read: hashes decide the bundle's shape, the
// bodies come one at a time.
#include "core/repo/serve_stream.hpp"

#include <algorithm>
#include <set>
#include <unordered_set>

#include "core/cbor/cbor.hpp"
#include "core/error/try.hpp"
#include "core/objects/blob.hpp"
#include "core/protocol/signed.hpp"
#include "core/repo/repo.hpp"
#include "core/repo/serve_parts.hpp"
#include "core/store/object_view.hpp"

namespace vek {

using serving::is_stored_identity;
using serving::readable_by_anyone;

namespace {

std::unexpected<Error> store_err(StoreError e) { return std::unexpected(Error::from_store(std::move(e))); }
std::unexpected<Error> object_err(ObjectError e) { return std::unexpected(Error::from_object(std::move(e))); }

}  // namespace

BundleStream::BundleStream(BundleStream&&) noexcept = default;
BundleStream& BundleStream::operator=(BundleStream&&) noexcept = default;
BundleStream::~BundleStream() = default;

// Settles what the bundle holds before any byte is written: hashes for changes and objects, with
// only the attestations kept as encoded bytes. `next` reads the bodies again, one at a time, so
// they need not be in memory together.
Result<BundleStream> BundleStream::for_fetch(Repo& repo, const std::vector<Hash>& changes,
                                             std::optional<std::uint64_t> max_blob) {
  Store& store = repo.store;
  BundleStream out(repo);
  std::set<Hash> objects, seals;
  std::unordered_set<Hash> taken;
  for (const Hash& h : changes) {
    if (!taken.insert(h).second) continue;
    auto view = store::view_object(store, h);
    if (!view) return store_err(std::move(view.error()));
    if ((*view)->kind() != ObjectKind::Change)
      return store_err(StoreError::wrong_type(h, std::string(kind_name((*view)->kind())), "change"));
    auto streamed = Change::decode_streamed((*view)->body(), h);
    if (!streamed) return object_err(std::move(streamed.error()));
    (*view)->let_go_of_pages();
    // The text blobs of the inserts travel beside the change's bytes, with every chunk.
    for (const TextRef& t : streamed->texts) {
      // A blob collected earlier brought its chunk hashes with it, so it need not be read again.
      if (t.kind != TextRef::Kind::Blob || objects.contains(t.hash)) continue;
      auto blob = store.read_object(t.hash);
      if (!blob) return store_err(std::move(blob.error()));
      if (blob->kind != ObjectKind::Blob)
        return store_err(StoreError::wrong_type(t.hash, std::string(kind_name(blob->kind)), "blob"));
      auto record = Blob::decode(blob->body);
      if (!record) return object_err(std::move(record.error()));
      // A missing chunk is found here, while the request can still fail as a whole, and not midway
      // through the written stream.
      for (const Hash& c : record->chunks)
        if (!store.contains(c)) return store_err(StoreError::not_found(c));
      objects.insert(t.hash);
      objects.insert(record->chunks.begin(), record->chunks.end());
    }
    const Change& header = streamed->change;
    auto sigs = store.signatures<Signature>(h);
    if (!sigs) return store_err(std::move(sigs.error()));
    VEK_CHECK(serving::add_change_companions(store, h, header, *sigs, max_blob, objects, seals));
    out.changes_.push_back(h);
  }
  for (const Hash& seal : seals) {
    auto att = store.get_record<Attestation>(seal, ObjectKind::Attest);
    if (!att) return store_err(std::move(att.error()));
    auto sigs = store.signatures<Signature>(seal);
    if (!sigs) return store_err(std::move(sigs.error()));
    // Must precede both the move of the signatures below and the copy of `objects` into the
    // stream.
    for (const Signature& s : *sigs)
      if (is_stored_identity(store, s.key)) objects.insert(s.key);
    Bytes encoded;
    cbor::encode_value(protocol::encode_signed_attestation(SignedAttestation{std::move(*att), std::move(*sigs)}),
                       encoded);
    out.attests_.push_back(std::move(encoded));
  }
  out.objects_.assign(objects.begin(), objects.end());
  return out;
}

// A fetch bundle without a size limit, plus the objects and policies the caller names. Each policy
// must already be one encoded CBOR item, as its bytes are written out unchanged.
Result<BundleStream> BundleStream::for_push(Repo& repo, const std::vector<Hash>& changes,
                                            const std::vector<Hash>& objects, std::vector<Bytes> policies) {
  VEK_TRY(BundleStream out, for_fetch(repo, changes, std::nullopt));
  for (const Hash& h : objects)
    if (!repo.store.contains(h)) return store_err(StoreError::not_found(h));
  out.objects_.insert(out.objects_.end(), objects.begin(), objects.end());
  // An extra object may already be in the bundle: a, c joined with b, c becomes a, b, c.
  out.objects_ = hash::sorted_unique(std::move(out.objects_));
  out.policies_ = std::move(policies);
  return out;
}

// Leaves changes, attestations and policies empty. The objects keep the order of the request, with
// chunks before their blob; the bodies read here are dropped and read again by `next`.
Result<BundleStream> BundleStream::for_objects(Repo& repo, const std::vector<Hash>& hashes,
                                               bool readers_only_content) {
  BundleStream out(repo);
  VEK_CHECK(serving::for_each_requested_object(repo.store, hashes, readers_only_content,
                                             [&](const Hash& h, StoredObject&&) { out.objects_.push_back(h); }));
  return out;
}

// Appends to `out` until it holds at least `want` bytes, and resumes from the saved phase, index
// and offset on the next call. Heads, signatures and attestations are written whole, so `out` can
// end up longer than `want`. False can come together with the last bytes, so the caller must use
// `out` in that case too.
Result<bool> BundleStream::next(Bytes& out, std::size_t want) {
  Store& store = repo_->store;
  while (out.size() < want) {
    // The rest of a body under way, as much as fits, then what follows it.
    if (view_) {
      const ByteView body = view_->body();
      // With 6 body bytes left, 2 bytes in `out` and a `want` of 5, this copies 3 and leaves the
      // other 3 for the next call.
      const std::size_t n = std::min(body.size() - offset_, want - out.size());
      out.insert(out.end(), body.begin() + std::ptrdiff_t(offset_), body.begin() + std::ptrdiff_t(offset_ + n));
      offset_ += n;
      if (offset_ < body.size()) continue;
      view_->let_go_of_pages();
      view_.reset();
      // For a change these are its signatures; for an object there is nothing here. The index
      // moves on only now, once the element is complete.
      out.insert(out.end(), after_.begin(), after_.end());
      after_.clear();
      ++at_;
      continue;
    }
    switch (phase_) {
      case Phase::Head:
        // The bundle is a map with keys 0 to 3: changes, attestations, objects, policies. Each
        // array's length is written ahead of its elements, so the lists must not change once
        // streaming has begun.
        cbor::write_head(out, cbor::kMap, 4);
        cbor::write_uint(out, 0);
        cbor::write_head(out, cbor::kArray, changes_.size());
        phase_ = Phase::Changes;
        at_ = 0;
        break;
      case Phase::Changes: {
        if (at_ == changes_.size()) {
          cbor::write_uint(out, 1);
          cbor::write_head(out, cbor::kArray, attests_.size());
          phase_ = Phase::Attests;
          at_ = 0;
          break;
        }
        const Hash& h = changes_[at_];
        auto view = store::view_object(store, h);
        if (!view) return store_err(std::move(view.error()));
        auto sigs = store.signatures<Signature>(h);
        if (!sigs) return store_err(std::move(sigs.error()));
        cbor::write_head(out, cbor::kArray, 2);
        cbor::write_head(out, cbor::kBytes, (*view)->body().size());
        // The signatures follow the body in the pair, so they wait in `after_` until the loop's
        // first branch has copied the body out.
        cbor::encode_value(protocol::signatures_value(*sigs), after_);
        view_ = std::move(*view);
        offset_ = 0;
        break;
      }
      case Phase::Attests:
        if (at_ == attests_.size()) {
          // All are written by now, so their memory is released before the objects begin.
          attests_.clear();
          cbor::write_uint(out, 2);
          cbor::write_head(out, cbor::kArray, objects_.size());
          phase_ = Phase::Objects;
          at_ = 0;
          break;
        }
        out.insert(out.end(), attests_[at_].begin(), attests_[at_].end());
        ++at_;
        break;
      case Phase::Objects: {
        if (at_ == objects_.size()) {
          phase_ = Phase::Tail;
          break;
        }
        auto view = store::view_object(store, objects_[at_]);
        if (!view) return store_err(std::move(view.error()));
        // An object is a pair of its kind's name and its body, whose bytes the first branch of the
        // loop supplies.
        cbor::write_head(out, cbor::kArray, 2);
        cbor::write_text(out, kind_name((*view)->kind()));
        cbor::write_head(out, cbor::kBytes, (*view)->body().size());
        view_ = std::move(*view);
        offset_ = 0;
        break;
      }
      case Phase::Tail:
        cbor::write_uint(out, 3);
        cbor::write_head(out, cbor::kArray, policies_.size());
        for (const Bytes& p : policies_) out.insert(out.end(), p.begin(), p.end());
        policies_.clear();
        phase_ = Phase::Done;
        break;
      case Phase::Done:
        return false;
    }
  }
  // Reached when `out` is full; false here means the tail was what filled it.
  return phase_ != Phase::Done;
}

}  // namespace vek
