// A bundle taken in as it arrives. The same checks as receiving a whole bundle, in two halves:
// what one element shows (its kind, its decoding) when it comes, what needs them all
// (dependencies, text blobs, signatures) at the end, before the batch is committed.
#include <algorithm>

#include "core/error/try.hpp"
#include "core/repo/bundle_intake.hpp"
#include "core/repo/received.hpp"
#include "core/repo/repo.hpp"
#include "core/timings/timings.hpp"

namespace vek {

namespace {

// Objects gathered before they are handed to the batch together (their compression shared out
// on the thread pool): few enough that they weigh little.
constexpr std::size_t kPendingObjects = 1024;
// This is 8,388,608 bytes, or 8 MiB. Whichever limit is reached first triggers the write: 1024
// tiny objects do, and so does a single object of 9 MiB. The test follows the append, so a group
// can exceed the limit by its last object.
constexpr std::uint64_t kPendingBytes = 8u << 20;

std::unexpected<Error> store_err(StoreError e) { return std::unexpected(Error::from_store(std::move(e))); }

// Changes and attestations are absent here because they arrive through `change` and `attestation`,
// not through `object`.
bool may_travel(ObjectKind k) {
  return k == ObjectKind::Chunk || k == ObjectKind::Blob || k == ObjectKind::Checkpoint ||
         k == ObjectKind::Identity || k == ObjectKind::State;
}

}  // namespace

// The depth has to be read before the body opens a batch, since afterwards this intake's own batch
// would count too. It records whether an outer caller already had one open.
BundleIntake::BundleIntake(Repo& repo, bool allow_missing_deps)
    : repo_(repo), allow_missing_deps_(allow_missing_deps), owns_batch_(repo.store.batch_depth() == 0) {
  scope_.emplace(repo.store.begin_batch());
}

// An intake dropped before `finish` completes gives up its batch here. After `finish`, `scope_` is
// empty and nothing happens.
BundleIntake::~BundleIntake() {
  if (scope_) abandon();
}

// Discards the batch only if this intake opened the outermost one; inside a caller's batch, that
// decision is left to the caller. A second call does nothing, because `scope_` is already empty.
void BundleIntake::abandon() {
  if (!scope_) return;
  if (owns_batch_) repo_.store.discard_batch();
  scope_.reset();
}

// The queue is emptied before the result is looked at, so a failed write is reported once and its
// objects are not tried again.
Result<void> BundleIntake::put_pending() {
  if (pending_.empty()) return {};
  auto put = repo_.store.put_batched(pending_);
  pending_.clear();
  pending_bytes_ = 0;
  if (!put) return store_err(std::move(put.error()));
  return {};
}

// The id is hashed from the received bytes themselves, so it cannot disagree with what is stored.
// Only the dependencies, author, `hlc`, blob references and signatures stay in memory for
// `finish`; the bytes go to the pending queue.
Result<void> BundleIntake::change(Bytes bytes, std::vector<Signature> signatures) {
  const Hash id = hash::object_id(ObjectKind::Change, bytes);
  auto streamed = Change::decode_streamed(bytes, id);
  if (!streamed) return std::unexpected(Error::from_object(std::move(streamed.error())));
  Incoming in{id, {}, std::move(signatures), {}};
  in.header.deps = std::move(streamed->change.deps);
  in.header.author = streamed->change.author;
  in.header.hlc = streamed->change.hlc;
  for (const TextRef& t : streamed->texts)
    if (t.kind == TextRef::Kind::Blob) in.texts.push_back(t);
  incoming_.push_back(std::move(in));
  // The size is added before the next line moves the bytes away.
  pending_bytes_ += bytes.size();
  pending_.emplace_back(ObjectKind::Change, std::move(bytes));
  if (pending_.size() >= kPendingObjects || pending_bytes_ >= kPendingBytes) VEK_CHECK(put_pending());
  return {};
}

// Attestations are only collected here. Their signatures are checked in `finish`, since the
// signer's identity may arrive later in the stream.
Result<void> BundleIntake::attestation(SignedAttestation attestation) {
  attests_.push_back(std::move(attestation));
  return {};
}

// The hash goes into `sent_` so that `finish` can tell which text blobs came along, whatever the
// order of blobs and changes.
Result<void> BundleIntake::object(ObjectKind kind, Bytes body) {
  if (!may_travel(kind)) return fail_msg("bundle may not carry " + std::string(kind_name(kind)) + " objects");
  sent_.insert(hash::object_id(kind, body));
  pending_bytes_ += body.size();
  pending_.emplace_back(kind, std::move(body));
  if (pending_.size() >= kPendingObjects || pending_bytes_ >= kPendingBytes) VEK_CHECK(put_pending());
  return {};
}

// To be called once, after the last element. It runs the checks that need the whole bundle,
// commits the batch, and only then writes the signatures and seal listings. The ids returned are
// in order of arrival.
Result<std::vector<Hash>> BundleIntake::finish() {
  auto phase = timings::start("fetch: checks on the whole bundle");
  // The checks sit in a lambda so that an early return from any of them reaches the single
  // `abandon` below.
  auto checked = [&]() -> Result<ReceivedSignatures> {
    // The remaining queue has to be written first, because the lookups below ask the store for
    // blobs and identities that may still be waiting in it.
    VEK_CHECK(put_pending());
    Store& store = repo_.store;
    if (!allow_missing_deps_) {
      std::set<Hash> in_bundle;
      for (const Incoming& c : incoming_) in_bundle.insert(c.id);
      const std::vector<Hash> boundary = repo_.shallow_boundary();
      // A dependency is satisfied by the bundle, by the store, or by the shallow boundary, where
      // history is cut off and the change itself need not be held. The binary search relies on the
      // boundary being sorted.
      for (const Incoming& c : incoming_)
        for (const Hash& d : c.header.deps)
          if (!in_bundle.contains(d) && !std::binary_search(boundary.begin(), boundary.end(), d) && !store.contains(d))
            return fail_msg("change " + c.id.to_hex_prefix(12) + " depends on " + d.to_hex_prefix(12) +
                            ", which is neither stored nor in the bundle");
    }
    // Each text blob an insert names came along (or was held), and holds the lines it says.
    for (const Incoming& c : incoming_)
      for (const TextRef& t : c.texts) {
        if (!sent_.contains(t.hash) && !store.contains(t.hash))
          return fail_msg("change " + c.id.to_hex_prefix(12) + " came without its text blob " +
                          t.hash.to_hex_prefix(12));
        std::vector<Hash> read;
        std::optional<StoreError> slot;
        auto lines = store.read_text_blob(read, slot, t.hash, t.line_count, t.form);
        if (!lines) return std::unexpected(Error::from_object(std::move(lines.error())));
      }
    // Runs parallel to `attests_`: `seal_ids[k]` is the stored id of `attests_[k]`, the hash its
    // signatures are verified against.
    std::vector<Hash> seal_ids;
    for (const SignedAttestation& a : attests_) {
      auto put = store.put(ObjectKind::Attest, a.attestation.to_cbor());
      if (!put) return store_err(std::move(put.error()));
      seal_ids.push_back(*put);
    }
    // Only the signatures that verify are kept, now that the identities sent are readable.
    ReceivedSignatures keep;
    for (std::size_t k = 0; k < attests_.size(); ++k) {
      bool any = false;
      for (const Signature& sig : attests_[k].signatures) {
        auto signer = store.get_identity(sig.key);
        // An unknown signer or a failing signature is skipped and does not refuse the bundle.
        if (!signer || !signer->verify(sig, SigningDomain::Attest, seal_ids[k])) continue;
        keep.signatures[seal_ids[k]].push_back(sig);
        any = true;
      }
      // A seal is listed for its changes only if at least one of its signatures verified.
      if (const auto* seal = attests_[k].attestation.as<SealBody>(); seal && any)
        for (const Hash& change : seal->hashes) {
          auto& listed = keep.seals[change];
          // The same attestation sent twice has the same id, and this keeps it from being listed
          // twice for a change.
          if (std::find(listed.begin(), listed.end(), seal_ids[k]) == listed.end()) listed.push_back(seal_ids[k]);
        }
    }
    for (const Incoming& c : incoming_)
      for (const Signature& sig : c.signatures)
        if (repo::verify_change_signature(repo_, c.header, sig, SigningDomain::Change, c.id)) keep.signatures[c.id].push_back(sig);
    return keep;
  }();
  if (!checked) {
    abandon();
    return std::unexpected(std::move(checked.error()));
  }
  phase.finish();
  auto commit = timings::start("fetch: batch committed");
  auto done = scope_->finish();
  // Cleared whether or not the commit succeeded, so the destructor does not try to abandon a batch
  // that has already been finished.
  scope_.reset();
  commit.finish();
  if (!done) return store_err(std::move(done.error()));
  VEK_CHECK(repo_.keep_received(*checked));
  std::vector<Hash> out;
  out.reserve(incoming_.size());
  for (const Incoming& c : incoming_) out.push_back(c.id);
  return out;
}

}  // namespace vek
