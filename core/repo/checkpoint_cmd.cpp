// `vek checkpoint`: a checkpoint of the current bookmark's state on demand.
#include "core/objects/blob.hpp"
#include "core/objects/checkpoint.hpp"
#include "core/repo/gc.hpp"
#include "core/repo/repo.hpp"
#include "core/state/state.hpp"

namespace vek {

Result<CheckpointWritten> Repo::write_checkpoint() {
  auto heads = current_bookmark_state();
  if (!heads) return std::unexpected(std::move(heads.error()));
  // Built from the changes alone: a checkpoint that is itself wrong must not be copied on.
  auto state = build_full_state(*heads);
  if (!state) return std::unexpected(std::move(state.error()));
  auto id = store_checkpoint(config.bookmark, *state, *heads);
  if (!id) return std::unexpected(std::move(id.error()));
  auto cp = store.get_decoded<Checkpoint>(*id, ObjectKind::Checkpoint, [](ByteView b) { return Checkpoint::decode(b); });
  if (!cp) return std::unexpected(Error::from_store(std::move(cp.error())));
  auto payload = store.get_decoded<Blob>(cp->payload, ObjectKind::Blob, [](ByteView b) { return Blob::decode(b); });
  if (!payload) return std::unexpected(Error::from_store(std::move(payload.error())));
  return CheckpointWritten{*id, static_cast<std::uint64_t>(state->changes.size()), payload->length};
}

}  // namespace vek
