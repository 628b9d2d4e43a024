// Sync message bodies from arbitrary bytes: every decoder fails cleanly or gives a record that
// encodes to a body decoding to the same record. The first byte picks the decoder.
#include <cstddef>
#include <cstdint>

#include "core/protocol/messages.hpp"
#include "fuzz/fuzz_check.hpp"

namespace {

template <class Decode, class Encode>
void round_trip(vek::ByteView body, Decode decode, Encode encode) {
  auto r = decode(body);
  if (!r) return;
  auto again = decode(encode(*r));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vek;
  if (size == 0) return 0;
  const ByteView body(data + 1, size - 1);
  switch (data[0] % 8) {
    case 0: round_trip(body, protocol::decode_capabilities, protocol::encode_capabilities); break;
    case 1:
      round_trip(body, protocol::decode_refs_response, [](const RefsReply& r) {
        return protocol::encode_refs_response(r.repo_id, r.refs, r.policy, r.tags, r.history);
      });
      break;
    case 2:
      round_trip(body, protocol::decode_negotiate_request,
                 [](const NegotiateRequest& r) { return protocol::encode_negotiate_request(r.have, r.want); });
      break;
    case 3:
      round_trip(body, protocol::decode_fetch_request,
                 [](const FetchRequest& r) { return protocol::encode_fetch_request(r.changes, r.max_blob); });
      break;
    case 4: round_trip(body, protocol::decode_hashes, protocol::encode_hashes); break;
    case 5:
      round_trip(body, protocol::decode_shallow_request,
                 [](const ShallowRequest& r) { return protocol::encode_shallow_request(r.heads, r.depth); });
      break;
    case 6: {
      // A decoded push request's bundle holds records; encoding adds their text blobs, so the
      // decoded form is compared rather than the bundle's objects.
      auto r = protocol::decode_push_request(body);
      if (!r) break;
      auto again = protocol::decode_push_request(protocol::encode_push_request(r->bundle, r->updates, r->policy, r->tags));
      FUZZ_CHECK(again.has_value());
      FUZZ_CHECK(again->updates == r->updates && again->policy == r->policy && again->tags == r->tags);
      FUZZ_CHECK(again->bundle.changes == r->bundle.changes);
      break;
    }
    default: round_trip(body, protocol::decode_push_response, protocol::encode_push_response); break;
  }
  return 0;
}
