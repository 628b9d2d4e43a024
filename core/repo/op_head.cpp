/*
 * Reads and replaces the id of the current operation, kept as hex in ops/head, and loads the
 * operation it names. current_op chains read_op_head and read_op. None of these takes the lock
 * from lock_op_log, so a caller that reads the head and then replaces it has to hold that lock
 * itself.
 */
#include "core/fs/files.hpp"
#include "core/repo/repo.hpp"
#include "core/util/text.hpp"
#include "core/store/atomic.hpp"

namespace vek {

namespace stdfs = std::filesystem;

Result<Hash> Repo::read_op_head(const stdfs::path& repo_dir) {
  auto text = repo::read_small_file(repo_dir / "ops" / "head");
  if (!text) return std::unexpected(std::move(text.error()));
  std::string_view hex = repo::trim(*text);
  // Only 64 characters are accepted once the text is trimmed, so an empty or cut-off file is an
  // error, not a null id.
  auto h = hex.size() == 64 ? Hash::from_hex(hex) : std::nullopt;
  if (!h) return fail_msg("corrupt .vek/ops/head");
  return *h;
}

Result<void> Repo::write_op_head(const stdfs::path& repo_dir, const Hash& head, fs::FileSystem& fs) {
  auto w = store::write_atomic(repo_dir / "ops" / "head", std::string_view(head.to_hex()), store::kFileMode, fs);
  if (!w) return std::unexpected(Error::from_io(std::move(w.error())));
  return {};
}

Result<Op> Repo::read_op(const Hash& id) {
  // A command asks for the current operation several times (the view, the bookmark, the
  // working copy): the head is read each time, the operation it names once.
  if (op_cache && op_cache->first == id) return *op_cache->second;
  auto obj = store.read_object(id);
  if (!obj) return std::unexpected(Error::from_store(std::move(obj.error())));
  if (obj->kind != ObjectKind::Op)
    return std::unexpected(Error::from_store(StoreError::wrong_type(id, std::string(kind_name(obj->kind)), "op")));
  auto op = Op::decode(obj->body);
  if (!op) return std::unexpected(Error::from_object(std::move(op.error())));
  // Only one operation is kept, and a new one replaces it. The cache gets its own copy, so `op`
  // can be moved out below.
  op_cache.emplace(id, std::make_shared<const Op>(*op));
  return std::move(*op);
}

Result<std::pair<Hash, Op>> Repo::current_op() {
  auto head = read_op_head(repo_dir);
  if (!head) return std::unexpected(std::move(head.error()));
  auto op = read_op(*head);
  if (!op) return std::unexpected(std::move(op.error()));
  return std::pair{*head, std::move(*op)};
}

Result<LockFile> Repo::lock_op_log(std::chrono::milliseconds max_wait) {
  // The lock file lives in this directory, which must therefore exist first.
  if (auto made = fs_->create_dirs(repo_dir / "ops", store::kDirMode); !made)
    return std::unexpected(Error::from_io(std::move(made.error())));
  return workspace::acquire_lock_file(*fs_, repo_dir / "ops" / "lock", workspace::kOpLogLockMessage, max_wait);
}

}  // namespace vek
