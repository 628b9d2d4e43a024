#pragma once
// What the built and the streamed answers to another repository decide alike: which objects a
// change brings along, and what a reader who is not authenticated may ask for.
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include "core/error/error.hpp"
#include "core/identity/signature.hpp"
#include "core/objects/types.hpp"
#include "core/store/store.hpp"

namespace vek::serving {

// Whether the object under `id` is an identity. A change's author or a signature's key names
// one; anything else under that hash (a crafted change can name any object) is not sent.
bool is_stored_identity(Store& store, const Hash& id);
// What the objects endpoint answers a reader who is not authenticated: content a lazy read
// needs, and identities, the public keys a fetch asks for when it meets a signer it lacks.
bool readable_by_anyone(ObjectKind k);
// Adds a blob and its chunks; a blob over the limit, one that is not a blob, or one whose
// record does not decode is passed over.
[[nodiscard]] Result<void> add_content_blob(Store& store, std::set<Hash>& objects, const Hash& blob,
                                            std::optional<std::uint64_t> max_blob);

// What a change brings along beside itself: the identities of its author and signers, the
// whole contents its replace edits name (under `max_blob`), and the seals over it.
[[nodiscard]] Result<void> add_change_companions(Store& store, const Hash& change, const Change& header,
                                                 const std::vector<Signature>& sigs,
                                                 std::optional<std::uint64_t> max_blob, std::set<Hash>& objects,
                                                 std::set<Hash>& seals);
// The objects an objects request names, in its order and each once, however often the request
// or the blobs' chunk lists name it (the answer is never larger than what it names): a blob's
// chunks just before it, what the store lacks passed over, and under `readers_only_content`
// only what anyone may read. `take` gets each one's hash and stored object.
[[nodiscard]] Result<void> for_each_requested_object(Store& store, const std::vector<Hash>& hashes,
                                                     bool readers_only_content,
                                                     const std::function<void(const Hash&, StoredObject&&)>& take);

}  // namespace vek::serving
