// Format 1 kept a list of heads per bookmark in each operation's view; format 2 names a stored
// state object instead. Opening a format-1 repository rewrites its operation log once.
#include <algorithm>

#include "core/objects/state_object.hpp"
#include "core/fs/files.hpp"
#include "core/repo/repo.hpp"
#include "core/store/atomic.hpp"

namespace vek {

namespace {

std::unexpected<Error> store_error(StoreError e) { return std::unexpected(Error::from_store(std::move(e))); }

}  // namespace

Result<void> Repo::upgrade_format_1() {
  // Two processes opening the same old repository must not both rewrite it.
  auto lock = lock_op_log();
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto format = repo::read_file(repo_dir / "format");
  if (!format) return std::unexpected(std::move(format.error()));
  if (*format == kFormat2) return {};  // upgraded by another process while this one waited

  auto head = read_op_head(repo_dir);
  if (!head) return std::unexpected(std::move(head.error()));

  auto read_body = [&](const Hash& id) -> Result<Bytes> {
    auto obj = store.read_object(id);
    if (!obj) return store_error(std::move(obj.error()));
    if (obj->kind != ObjectKind::Op)
      return store_error(StoreError::wrong_type(id, std::string(kind_name(obj->kind)), "op"));
    return std::move(obj->body);
  };

  // A stop between writing the rewritten head and the format file leaves a log that is already
  // in the new form under the old format text: then only the format file is left to write.
  bool already_current = true;
  for (Hash at = *head;;) {
    auto body = read_body(at);
    if (!body) return std::unexpected(std::move(body.error()));
    auto op = Op::decode(*body);
    if (!op) {
      already_current = false;
      break;
    }
    if (op->parents.empty()) break;
    at = op->parents.front();
  }

  if (!already_current) {
    std::vector<OpV1> old;
    for (Hash at = *head;;) {
      auto body = read_body(at);
      if (!body) return std::unexpected(std::move(body.error()));
      auto op = Op::decode_v1(*body);
      if (!op) return std::unexpected(Error::from_object(std::move(op.error())));
      old.push_back(std::move(*op));
      if (old.back().parents.empty()) break;
      at = old.back().parents.front();  // a merge keeps only its first parent
    }
    std::reverse(old.begin(), old.end());
    std::optional<Hash> prev;
    for (const OpV1& o : old) {
      Op n;
      for (const auto& [name, heads] : o.view.bookmarks) {
        auto state = store.put(ObjectKind::State, StateObject::encode(hash::sorted_unique(heads)));
        if (!state) return store_error(std::move(state.error()));
        n.view.bookmarks[name] = *state;
      }
      n.view.workspaces = o.view.workspaces;
      if (prev) n.parents.push_back(*prev);
      n.hlc = o.hlc;
      n.command = o.command;
      auto id = store.put(ObjectKind::Op, n.encode());
      if (!id) return store_error(std::move(id.error()));
      prev = *id;
    }
    if (auto w = write_op_head(repo_dir, *prev, *fs_); !w) return w;
  }
  auto w = store::write_atomic(repo_dir / "format", kFormat2, store::kFileMode, *fs_);
  if (!w) return std::unexpected(Error::from_io(std::move(w.error())));
  return {};
}

}  // namespace vek
