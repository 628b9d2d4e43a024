// Blobs a filtered fetch left on the remote: the markers naming where each one lives, and the
// read that fetches one when it is first needed.
#include "core/error/try.hpp"
#include "core/protocol/bundle.hpp"
#include "core/repo/repo.hpp"
#include "core/store/atomic.hpp"

namespace vek {

Result<void> Repo::mark_lazy(const Hash& blob, std::string_view remote) {
  const std::filesystem::path dir = repo_dir / "lazy";
  if (auto made = fs_->create_dirs(dir, store::kDirMode); !made)
    return std::unexpected(Error::from_io(std::move(made.error())));
  if (auto w = store::write_atomic(dir / blob.to_hex(), remote, store::kFileMode, *fs_); !w)
    return std::unexpected(Error::from_io(std::move(w.error())));
  return {};
}

Result<std::uint64_t> Repo::record_lazy_blobs(std::span<const Hash> changes, std::string_view remote) {
  std::uint64_t count = 0;
  for (const Hash& h : changes) {
    // The edits without their inserted lines: only replace edits are looked at.
    auto streamed = store.get_change_streamed(h);
    if (!streamed) return std::unexpected(Error::from_store(std::move(streamed.error())));
    for (const Edit& e : streamed->change.edits) {
      if (e.tag != Edit::Tag::Replace) continue;
      for (const auto& blob : {e.old_content, e.new_content}) {
        if (!blob || store.contains(*blob)) continue;
        VEK_CHECK(mark_lazy(*blob, remote));
        ++count;
      }
    }
  }
  return count;
}

Result<void> Repo::fetch_lazy_blob(const Hash& blob, const std::string& remote) {
  const repo::RemoteObjects& fetch = options_.remote_objects;
  if (!fetch)
    return fail_msg("blob " + blob.to_hex_prefix(12) + " was left on remote " + remote +
                    " and this program cannot reach remotes");
  auto objects = fetch(*this, remote, blob);
  if (!objects) return std::unexpected(std::move(objects.error()));
  // Only content travels this way; anything else the remote sent is not ours to keep.
  std::vector<std::pair<ObjectKind, ByteView>> keep;
  for (const BundleObject& o : *objects)
    if (o.kind == ObjectKind::Chunk || o.kind == ObjectKind::Blob) keep.emplace_back(o.kind, o.body);
  if (auto put = store.put_batched(keep); !put) return std::unexpected(Error::from_store(std::move(put.error())));
  if (!store.contains(blob)) return fail_msg(remote + " did not send blob " + blob.to_hex_prefix(12));
  (void)fs_->remove_file(repo_dir / "lazy" / blob.to_hex());
  return {};
}

}  // namespace vek
