#pragma once
// A bundle written as it is read from the store, a piece at a time: what it will hold is decided
// first, from hashes alone, and each change and object is read only when its turn comes. So the
// memory of a reply is one piece and one object, however large the repository; many replies at
// once hold that many pieces, not that many copies of the repository.
//
// The wire form is the bundle's: changes go as their stored bytes (which are their canonical
// encoding), each text blob of an insert with its chunks among the objects, every object once.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/error/error.hpp"
#include "core/hash/hash.hpp"
#include "core/util/bytes.hpp"

namespace vek {

class Repo;

namespace store {
class ObjectView;
}

class BundleStream {
 public:
  // The bundle of `changes` (each once, in the order given), as the fetch endpoint answers:
  // their seals, signers' identities, text blobs and the content blobs of their replace edits
  // (none longer than `max_blob`). Every change is read and checked here, so a request for a
  // change that is missing or damaged fails before anything is sent.
  [[nodiscard]] static Result<BundleStream> for_fetch(Repo& repo, const std::vector<Hash>& changes,
                                                      std::optional<std::uint64_t> max_blob);
  // The bundle a push sends: that of `changes` as `for_fetch` makes it with no blob limit, with
  // the stored `objects` besides (state objects, identities; each once) and `policies`, each
  // encoded as a signed policy.
  [[nodiscard]] static Result<BundleStream> for_push(Repo& repo, const std::vector<Hash>& changes,
                                                     const std::vector<Hash>& objects, std::vector<Bytes> policies);
  // A bundle of objects only, as the objects endpoint answers: each requested object the store
  // holds, a blob after its chunks, every object once. With `readers_only_content` only chunks,
  // blobs and identities.
  [[nodiscard]] static Result<BundleStream> for_objects(Repo& repo, const std::vector<Hash>& hashes,
                                                        bool readers_only_content);

  BundleStream(BundleStream&&) noexcept;
  BundleStream& operator=(BundleStream&&) noexcept;
  ~BundleStream();

  // Appends the next bytes of the encoded bundle to `out`, stopping once `out` holds `want`
  // bytes or more; false when the bundle is complete. An error (an object gone meanwhile) leaves
  // the bundle unfinishable.
  [[nodiscard]] Result<bool> next(Bytes& out, std::size_t want);

  std::size_t change_count() const { return changes_.size(); }
  std::size_t object_count() const { return objects_.size(); }

 private:
  explicit BundleStream(Repo& repo) : repo_(&repo) {}
  enum class Phase : std::uint8_t { Head, Changes, Attests, Objects, Tail, Done };

  Repo* repo_;
  std::vector<Hash> changes_;
  std::vector<Bytes> attests_;  // each signed attestation, encoded
  std::vector<Hash> objects_;
  std::vector<Bytes> policies_;  // each signed policy, encoded
  Phase phase_ = Phase::Head;
  std::size_t at_ = 0;  // the change or object being written
  // The body being written, and how much of it is out.
  std::shared_ptr<const store::ObjectView> view_;
  std::size_t offset_ = 0;
  Bytes after_;  // what follows the body (a change's signatures)
};

}  // namespace vek
