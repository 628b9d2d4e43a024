#pragma once
// The bodies of the sync requests and replies: one canonical CBOR map each, small unsigned keys,
// every key written (null for an absent optional value), lists kept in the order written.
// Decoders read only the keys they know and report the first bad field by its name.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error/error.hpp"
#include "core/hash/hash.hpp"
#include "core/ids/ids.hpp"
#include "core/protocol/bundle.hpp"
#include "core/protocol/signed.hpp"

namespace vek {

inline constexpr std::uint64_t kProtocolVersion = 1;

// One bookmark of the remote.
struct RemoteRef {
  std::string name;
  Hash state{};
  std::vector<Hash> heads;
  std::optional<SignedAttestation> attestation;
  std::optional<std::uint64_t> last_serial;
  bool operator==(const RemoteRef&) const = default;
};

// A tag as synchronisation sends it.
struct TagRef {
  std::string name;
  Hash state{};
  std::vector<Hash> heads;
  std::optional<SignedAttestation> attestation;
  bool operator==(const TagRef&) const = default;
};

struct RefsReply {
  std::vector<RemoteRef> refs;
  RepoId repo_id{};
  std::optional<SignedPolicy> policy;
  std::vector<TagRef> tags;
  std::vector<SignedPolicy> history;
  bool operator==(const RefsReply&) const = default;
};

struct NegotiateRequest {
  std::vector<Hash> have;
  std::vector<Hash> want;
  bool operator==(const NegotiateRequest&) const = default;
};

struct FetchRequest {
  std::vector<Hash> changes;
  std::optional<std::uint64_t> max_blob;
  bool operator==(const FetchRequest&) const = default;
};

struct ShallowRequest {
  std::vector<Hash> heads;
  std::uint32_t depth = 0;
  bool operator==(const ShallowRequest&) const = default;
};

struct RefUpdate {
  std::string name;
  Hash old_state{};
  Hash new_state{};  // all zero deletes the bookmark
  bool force = false;
  std::optional<SignedAttestation> attestation;
  bool operator==(const RefUpdate&) const = default;
};

struct PushRequest {
  Bundle bundle;
  std::vector<RefUpdate> updates;
  std::optional<SignedPolicy> policy;
  std::vector<TagRef> tags;
  bool operator==(const PushRequest&) const = default;
};

struct PushResult {
  std::string name;
  bool ok = false;
  std::string reason;  // empty when ok
  bool operator==(const PushResult&) const = default;
};

namespace protocol {

Bytes encode_capabilities(const RepoId& repo_id);
// The repository id, once "versions" is found to hold 1 ("remote does not speak protocol
// version 1" otherwise).
[[nodiscard]] Result<RepoId> decode_capabilities(ByteView body);

Bytes encode_refs_response(const RepoId& repo_id, const std::vector<RemoteRef>& refs,
                           const std::optional<SignedPolicy>& policy, const std::vector<TagRef>& tags,
                           const std::vector<SignedPolicy>& history);
[[nodiscard]] Result<RefsReply> decode_refs_response(ByteView body);

Bytes encode_negotiate_request(const std::vector<Hash>& have, const std::vector<Hash>& want);
[[nodiscard]] Result<NegotiateRequest> decode_negotiate_request(ByteView body);

Bytes encode_fetch_request(const std::vector<Hash>& changes, std::optional<std::uint64_t> max_blob);
[[nodiscard]] Result<FetchRequest> decode_fetch_request(ByteView body);

Bytes encode_hashes(const std::vector<Hash>& hashes);
[[nodiscard]] Result<std::vector<Hash>> decode_hashes(ByteView body);

Bytes encode_shallow_request(const std::vector<Hash>& heads, std::uint32_t depth);
[[nodiscard]] Result<ShallowRequest> decode_shallow_request(ByteView body);

Bytes encode_push_request(const Bundle& bundle, const std::vector<RefUpdate>& updates,
                          const std::optional<SignedPolicy>& policy, const std::vector<TagRef>& tags);
[[nodiscard]] Result<PushRequest> decode_push_request(ByteView body);
// The bytes of a push request around its bundle, for a request whose bundle is written as it is
// sent: the head, then the bundle, then the tail make the bytes of `encode_push_request`.
Bytes push_request_head();
Bytes push_request_tail(const std::vector<RefUpdate>& updates, const std::optional<SignedPolicy>& policy,
                        const std::vector<TagRef>& tags);

Bytes encode_push_response(const std::vector<PushResult>& results);
[[nodiscard]] Result<std::vector<PushResult>> decode_push_response(ByteView body);

// Array elements "tag", each a TagRef map.
[[nodiscard]] objects::ObjResult<std::vector<TagRef>> decode_tags(const cbor::Value& v);
// "hashes: expected array", then per element "hash: expected bytes" / "hash: expected 32 bytes".
[[nodiscard]] objects::ObjResult<std::vector<Hash>> decode_hash_array(const cbor::Value& v);

}  // namespace protocol
}  // namespace vek
