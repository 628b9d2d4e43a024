// Receiving a peer's bundle into a fresh repository: the bytes decoded as a bundle, and also
// taken as one change in its stored form. Whatever arrives, receiving either succeeds or fails
// with an error, and a refused bundle leaves the store as it was.
#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "core/protocol/bundle.hpp"
#include "core/repo/repo.hpp"
#include "core/util/random.hpp"
#include "fuzz/fuzz_check.hpp"

namespace {

void receive_fresh(vek::Bundle bundle) {
  const auto dir = std::filesystem::temp_directory_path() / ("vek-fuzz-receive-" + vek::random::hex(8));
  {
    auto repo = vek::repo::init(dir);
    FUZZ_CHECK(repo.has_value());
    const auto before = repo->store.all_ids();
    FUZZ_CHECK(before.has_value());
    auto got = repo->receive_bundle(std::move(bundle), false, false);
    if (!got) {
      auto after = repo->store.all_ids();
      FUZZ_CHECK(after.has_value() && after->size() == before->size());
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const vek::ByteView bytes(data, size);
  if (auto b = vek::protocol::decode_bundle_response(bytes)) receive_fresh(std::move(*b));
  vek::Bundle stored;
  stored.stored_changes.push_back(vek::StoredChange{vek::Bytes(bytes.begin(), bytes.end()), {}});
  receive_fresh(std::move(stored));
  return 0;
}
