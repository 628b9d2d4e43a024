// The one way a newly made change enters the store.
#include "core/ops/commit/commit.hpp"
#include "core/error/unreachable.hpp"
#include "core/objects/change_codec.hpp"
#include "core/objects/change_texts.hpp"
#include "core/repo/repo.hpp"
#include "core/ops/trust/seal.hpp"

#include <algorithm>

namespace vek {

Result<Hash> commit::store_change(Repo& repo, const Change& change, std::vector<TextRef>* texts) {
  KeyId signer = repo.config.author_key.value_or(KeyId{});
  bool signing = repo.config.sign_changes && change.author == signer;
  // The key is looked up before anything is stored: a configuration that asks for signatures
  // it cannot make refuses rather than record an unsigned change.
  if (signing) {
    auto key = repo::signing_key(repo);
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) return fail_msg(std::string(commit::kNoSigningKey));
  }
  StoreResult<Hash> id = Hash{};
  if (texts == nullptr) {
    id = repo.store.put_change(change);
  } else {
    // As `put_change` stores it, and where each insert's lines lie noted from the bytes while
    // they are at hand: reading a first commit's change back would hold all of it again.
    std::optional<StoreError> slot;
    auto stretches = objects::ChangeStretches::prepare(change, store::store_sink(repo.store, slot));
    if (!stretches) {
      if (!slot) VEK_UNREACHABLE("a store sink stopped the change encoder without a store error");
      return std::unexpected(Error::from_store(std::move(*slot)));
    }
    if (stretches->size() > kBatchMaxBytes) {
      // Larger than a batch holds (a first commit's change: every small file's lines): written
      // loose a stretch at a time as it is encoded, never held encoded beside its edits.
      // One for each insert, taken at once: grown by doubling, the list held up to twice
      // its room to the end of the commit.
      std::vector<TextRef> refs;
      refs.reserve(static_cast<std::size_t>(std::count_if(change.edits.begin(), change.edits.end(),
                                                          [](const Edit& e) { return e.tag == Edit::Tag::Insert; })));
      id = repo.store.put_loose_streamed(ObjectKind::Change, stretches->size(), [&](const auto& emit) {
        refs.clear();
        return stretches->write(emit, &refs);
      });
      if (id) {
        for (TextRef& r : refs)
          if (r.kind == TextRef::Kind::Inline) r.hash = *id;
        *texts = std::move(refs);
      }
    } else {
      const Bytes bytes = stretches->joined();
      id = repo.store.put(ObjectKind::Change, bytes);
      if (id) {
        auto refs = objects::insert_text_refs(bytes, *id);
        // The encoder wrote these bytes: a change that does not read back is a fault of ours.
        if (!refs) VEK_UNREACHABLE("a change encoded into bytes whose inserts do not read back");
        *texts = std::move(*refs);
      }
    }
  }
  if (!id) return std::unexpected(Error::from_store(std::move(id.error())));
  if (signing) {
    // The signature names the change: the change is on the disk first, batch or not.
    if (auto flushed = repo.store.restart_batch(); !flushed) return std::unexpected(Error::from_store(std::move(flushed.error())));
    if (auto sig = trust::sign_change(repo, *id); !sig) return std::unexpected(std::move(sig.error()));
  }
  return *id;
}

}  // namespace vek
