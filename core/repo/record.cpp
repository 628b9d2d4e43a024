// Recording operations: the one place where the head of the operation log moves forward, and
// the merge with an operation that another process recorded meanwhile.
#include <algorithm>
#include <set>

#include "core/objects/clock.hpp"
#include "core/objects/state_object.hpp"
#include "core/repo/repo.hpp"
#include "core/store/atomic.hpp"
#include "core/store/staged_file.hpp"
#include "core/util/alongside.hpp"

namespace vek {

namespace {

std::unexpected<Error> store_err(StoreError e) { return std::unexpected(Error::from_store(std::move(e))); }

constexpr std::string_view kWorkingCopyRace =
    "another vek process changed this working copy at the same time; this command was not recorded: "
    "check `vek status` and run it again";

// The outcome of one key of a three-way merge.
enum class Pick { Absent, Ours, Theirs, Conflict };

Pick pick(const std::optional<Hash>& b, const std::optional<Hash>& o, const std::optional<Hash>& t) {
  if (!o && !t) return Pick::Absent;
  if (!o) return b == t ? Pick::Absent : Pick::Theirs;
  if (!t) return b == o ? Pick::Absent : Pick::Ours;
  if (*o == *t) return Pick::Ours;
  if (b == t) return Pick::Ours;
  if (b == o) return Pick::Theirs;
  return Pick::Conflict;
}

template <class K>
std::optional<Hash> lookup(const std::map<K, Hash>& m, const K& k) {
  auto it = m.find(k);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

// Merges one map key by key; `conflict` decides a key changed differently on both sides.
template <class K, class F>
Result<std::map<K, Hash>> merge_map(const std::map<K, Hash>& b, const std::map<K, Hash>& o,
                                    const std::map<K, Hash>& t, F&& conflict) {
  std::set<K> keys;
  for (const auto* m : {&b, &o, &t})
    for (const auto& [k, _] : *m) keys.insert(k);
  std::map<K, Hash> out;
  for (const K& k : keys) {
    auto bv = lookup(b, k), ov = lookup(o, k), tv = lookup(t, k);
    switch (pick(bv, ov, tv)) {
      case Pick::Absent: break;
      case Pick::Ours: out[k] = *ov; break;
      case Pick::Theirs: out[k] = *tv; break;
      case Pick::Conflict: {
        auto v = conflict(k, *ov, *tv);
        if (!v) return std::unexpected(std::move(v.error()));
        out[k] = *v;
        break;
      }
    }
  }
  return out;
}

}  // namespace

Result<Hash> Repo::record_op(std::optional<Hash> parent, std::string_view description, View view) {
  Op op;
  if (parent) op.parents.push_back(*parent);
  op.hlc = Hlc{objects::now_ms(), 0};
  op.command = std::string(description);
  op.view = std::move(view);
  auto stored = store.put(ObjectKind::Op, op.encode());
  if (!stored) return store_err(std::move(stored.error()));
  // Every object the command made is on disk before the head can name it. The head's new
  // text is written and synced meanwhile, under a temporary name, for the usual case that no
  // other operation was recorded since `parent`.
  const std::filesystem::path head_path = repo_dir / "ops" / "head";
  std::optional<store::StagedFile> staged_head;
  StoreResult<void> flushed;
  util::alongside([&] { flushed = store.restart_batch(); },
                        [&] {
                          auto s = store::stage_atomic(head_path, stored->to_hex(), store::kFileMode, *fs_);
                          if (s) staged_head.emplace(std::move(*s));
                        });
  if (!flushed) return store_err(std::move(flushed.error()));

  auto lock = lock_op_log();
  if (!lock) return std::unexpected(std::move(lock.error()));
  Hash chosen = *stored;
  if (parent) {
    auto head = read_op_head(repo_dir);
    if (!head) return std::unexpected(std::move(head.error()));
    if (*head != *parent) {
      staged_head.reset();
      auto base = read_op(*parent);
      if (!base) return std::unexpected(std::move(base.error()));
      auto theirs = read_op(*head);
      if (!theirs) return std::unexpected(std::move(theirs.error()));
      Op merge;
      merge.parents = {*head, *stored};
      merge.hlc = Hlc{objects::now_ms(), 0};
      merge.command = std::string(description) + std::string(repo::kMergedSuffix);
      auto merged = merge_concurrent_op(base->view, op.view, theirs->view);
      if (!merged) return std::unexpected(std::move(merged.error()));
      merge.view = std::move(*merged);
      auto m = store.put(ObjectKind::Op, merge.encode());
      if (!m) return store_err(std::move(m.error()));
      if (auto r = store.restart_batch(); !r) return store_err(std::move(r.error()));
      chosen = *m;
    }
  }
  Result<void> w;
  if (!staged_head) {
    w = write_op_head(repo_dir, chosen, *fs_);
  } else if (auto placed = staged_head->place(); !placed) {
    w = std::unexpected(Error::from_io(std::move(placed.error())));
  }
  if (!w) {
    // The head may be in place with only its directory sync failed: then the operation is
    // recorded, and the command that made it has to say so rather than report a failure.
    auto now_head = read_op_head(repo_dir);
    if (!now_head || *now_head != chosen) return std::unexpected(std::move(w.error()));
    record_warnings_.push_back("the operation is recorded but may not survive a crash: " + w.error().to_string());
  }
  return chosen;
}

Result<View> Repo::merge_concurrent_op(const View& base, const View& ours, const View& theirs) {
  View out;
  // Bookmarks moved differently on both sides name a new state holding both sides' heads,
  // reduced to those that no other of them depends on.
  auto bookmarks = merge_map(base.bookmarks, ours.bookmarks, theirs.bookmarks,
                             [&](const std::string&, const Hash& o, const Hash& t) -> Result<Hash> {
                               auto oh = store.get_state(o);
                               if (!oh) return store_err(std::move(oh.error()));
                               auto th = store.get_state(t);
                               if (!th) return store_err(std::move(th.error()));
                               std::vector<Hash> list = std::move(*oh);
                               list.insert(list.end(), th->begin(), th->end());
                               auto heads = heads_of_changes(list);
                               if (!heads) return std::unexpected(std::move(heads.error()));
                               auto h = store.put_state(*heads);
                               if (!h) return store_err(std::move(h.error()));
                               return *h;
                             });
  if (!bookmarks) return std::unexpected(std::move(bookmarks.error()));
  out.bookmarks = std::move(*bookmarks);

  auto workspaces = merge_map(base.workspaces, ours.workspaces, theirs.workspaces,
                              [](const WorkspaceId&, const Hash&, const Hash&) -> Result<Hash> {
                                return fail_msg(std::string(kWorkingCopyRace));
                              });
  if (!workspaces) return std::unexpected(std::move(workspaces.error()));
  out.workspaces = std::move(*workspaces);

  auto tags = merge_map(base.tags, ours.tags, theirs.tags,
                        [](const std::string&, const Hash&, const Hash& t) -> Result<Hash> { return t; });
  if (!tags) return std::unexpected(std::move(tags.error()));
  out.tags = std::move(*tags);

  auto take_ours = [](const std::string&, const Hash& o, const Hash&) -> Result<Hash> { return o; };
  std::set<std::string> remotes;
  for (const auto* v : {&base, &ours, &theirs})
    for (const auto& [name, _] : v->remotes) remotes.insert(name);
  static const std::map<std::string, Hash> kEmpty;
  auto remote_of = [](const View& v, const std::string& name) -> const std::map<std::string, Hash>& {
    auto it = v.remotes.find(name);
    return it == v.remotes.end() ? kEmpty : it->second;
  };
  for (const auto& name : remotes) {
    auto m = merge_map(remote_of(base, name), remote_of(ours, name), remote_of(theirs, name), take_ours);
    if (!m) return std::unexpected(std::move(m.error()));
    if (!m->empty()) out.remotes[name] = std::move(*m);
  }

  switch (pick(base.policy, ours.policy, theirs.policy)) {
    case Pick::Absent: break;
    case Pick::Ours:
    case Pick::Conflict: out.policy = ours.policy; break;
    case Pick::Theirs: out.policy = theirs.policy; break;
  }
  if (auto r = store.restart_batch(); !r) return store_err(std::move(r.error()));
  return out;
}

Result<std::vector<Hash>> Repo::heads_of_changes(const std::vector<Hash>& list) {
  // Walks the dependencies of the listed changes (headers only) and keeps the members of the
  // list that no other member reaches.
  std::set<Hash> members(list.begin(), list.end());
  std::set<Hash> reached;  // reached from some member through at least one dependency
  std::set<Hash> seen;
  std::vector<Hash> todo;
  for (const Hash& h : members) {
    auto body = store.get_typed(h, ObjectKind::Change);
    if (!body) return store_err(std::move(body.error()));
    auto c = Change::decode_header(*body);
    if (!c) return std::unexpected(Error::from_object(std::move(c.error())));
    for (const Hash& d : c->deps) todo.push_back(d);
  }
  while (!todo.empty()) {
    Hash h = todo.back();
    todo.pop_back();
    if (!seen.insert(h).second) continue;
    reached.insert(h);
    auto body = store.get_typed(h, ObjectKind::Change);
    if (!body) return store_err(std::move(body.error()));
    auto c = Change::decode_header(*body);
    if (!c) return std::unexpected(Error::from_object(std::move(c.error())));
    for (const Hash& d : c->deps) todo.push_back(d);
  }
  std::vector<Hash> heads;
  for (const Hash& h : members)
    if (!reached.contains(h)) heads.push_back(h);
  return heads;  // ascending and unique: taken from an ordered set
}

}  // namespace vek
