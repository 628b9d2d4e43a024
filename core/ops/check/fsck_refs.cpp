// fsck's third phase: the references of the current view and every change they reach, with
// the blobs each change names and its signature status.
#include <algorithm>
#include <variant>

#include "core/attest/policy.hpp"
#include "core/objects/blob.hpp"
#include "core/ops/check/fsck_run.hpp"
#include "core/repo/gc.hpp"

namespace vek::check {

namespace {

std::string store_text(const StoreError& e) { return e.to_string(); }

struct Named {
  Hash hash;
  std::string label;
};

void check_chunks(Repo& repo, std::vector<FsckFinding>& findings, const Hash& blob, const std::vector<Hash>& chunks,
                  const std::string& context, std::unordered_set<Hash>* lacking) {
  for (const Hash& chunk : chunks)
    if (!repo.store.contains(chunk)) {
      findings.push_back({"chunk missing from blob " + blob.to_hex_prefix(12) + " (" + context + ")",
                          FsckSeverity::Error, chunk, FsckRemedy::Fetch});
      if (lacking) lacking->insert(chunk);
    }
}

// The signature status of each walked change, asked for a batch at a time on the work pool;
// each finding goes in at the place noted for its change, so the findings keep walk order.
void check_signatures(FsckRun& run, const std::vector<std::pair<Hash, std::size_t>>& checks) {
  constexpr std::size_t kBatch = 4096;
  std::vector<FsckFinding> found = std::move(run.report.problems);
  run.report.problems.clear();
  std::size_t copied = 0;
  for (std::size_t at = 0; at < checks.size(); at += kBatch) {
    const std::size_t n = std::min(kBatch, checks.size() - at);
    std::vector<Hash> hashes;
    hashes.reserve(n);
    for (std::size_t i = at; i < at + n; ++i) hashes.push_back(checks[i].first);
    std::vector<Result<SignatureStatus>> statuses = repo::change_signature_statuses(run.repo, hashes);
    for (std::size_t k = 0; k < n; ++k) {
      const auto& [hash, place] = checks[at + k];
      for (; copied < place; ++copied) run.report.problems.push_back(std::move(found[copied]));
      const Result<SignatureStatus>& status = statuses[k];
      if (!status) {
        run.error("cannot check signatures: " + status.error().to_string(), hash);
      } else if (const auto* bad = std::get_if<SignatureInvalid>(&*status)) {
        run.error("bad signature: " + bad->reason, hash);
      } else if (std::holds_alternative<SignatureValid>(*status)) {
        ++run.report.signed_changes;
      } else {
        ++run.report.unsigned_changes;
      }
    }
  }
  for (; copied < found.size(); ++copied) run.report.problems.push_back(std::move(found[copied]));
}

}  // namespace

void check_blob(Repo& repo, std::vector<FsckFinding>& findings, const Hash& blob, const std::string& context,
                bool lazy, const std::unordered_set<Hash>& reported, std::unordered_set<Hash>* lacking) {
  auto obj = repo.store.read_object(blob);
  if (!obj && obj.error().kind == StoreError::Kind::NotFound) {
    if (lazy) {
      findings.push_back({"blob not fetched (" + context + "); expected in a partial clone", FsckSeverity::Warning, blob});
      return;
    }
    findings.push_back({"blob missing (" + context + ")", FsckSeverity::Error, blob, FsckRemedy::Fetch});
    if (lacking) lacking->insert(blob);
    return;
  }
  if (obj && obj->kind == ObjectKind::Blob) {
    auto decoded = Blob::decode(obj->body);
    if (!decoded) return;  // phase 1 reported it
    check_chunks(repo, findings, blob, decoded->chunks, context, lacking);
    return;
  }
  if (reported.contains(blob)) return;
  StoreError e = obj ? StoreError::wrong_type(blob, std::string(kind_name(obj->kind)), "blob") : obj.error();
  // A copy that reads but is of another kind is what the id names: no remote holds another.
  const bool damaged = !obj;
  findings.push_back({"blob unusable (" + context + "): " + store_text(e), FsckSeverity::Error, blob,
                      damaged ? FsckRemedy::Fetch : FsckRemedy::None});
  if (damaged && lacking) lacking->insert(blob);
}

namespace {

// The named states and working-copy changes of one view, each under its label; `as_of` ends the
// labels of a view the operation log keeps (" as of operation {12 hex}"), empty for the current.
struct ViewRoots {
  std::vector<Named> walk;
  std::unordered_set<Hash> working_copies;
};

ViewRoots view_roots(FsckRun& run, const View& view, const std::string& as_of,
                     std::unordered_set<Hash>& states_seen) {
  Repo& repo = run.repo;
  std::vector<Named> named;
  for (const auto& [name, state] : view.bookmarks) named.push_back({state, "bookmark " + name + as_of});
  for (const auto& [name, state] : view.tags) named.push_back({state, "tag " + name + as_of});
  for (const auto& [remote, bookmarks] : view.remotes)
    for (const auto& [name, state] : bookmarks) named.push_back({state, remote + "/" + name + as_of});

  ViewRoots roots;
  for (const Named& n : named) {
    // Each state of the current view is told under each name; a kept view adds only new ones.
    if (!states_seen.insert(n.hash).second && !as_of.empty()) continue;
    auto heads = repo.store.get_state(n.hash);
    if (!heads) {
      if (run.reported.contains(n.hash)) continue;
      if (heads.error().kind == StoreError::Kind::NotFound)
        run.lacking("state of " + n.label + " unusable: " + store_text(heads.error()), n.hash, false);
      else
        run.error("state of " + n.label + " unusable: " + store_text(heads.error()), n.hash);
      continue;
    }
    for (const Hash& h : *heads) roots.walk.push_back({h, n.label});
  }
  for (const auto& [id, change] : view.workspaces) {
    roots.walk.push_back({change, "workspace " + id.to_hex() + as_of});
    roots.working_copies.insert(change);
  }
  return roots;
}

void check_policy(FsckRun& run, const Hash& p) {
  Repo& repo = run.repo;
  auto obj = repo.store.read_object(p);
  if (!obj || obj->kind != ObjectKind::Policy) {
    if (!run.reported.contains(p)) {
      StoreError e = obj ? StoreError::wrong_type(p, std::string(kind_name(obj->kind)), "policy") : obj.error();
      if (!obj && obj.error().kind == StoreError::Kind::NotFound)
        run.lacking("the policy is unusable: " + store_text(e), p, false);
      else
        run.error("the policy is unusable: " + store_text(e), p);
    }
  } else if (auto policy = Policy::from_cbor(obj->body)) {
    for (const Identity& identity : policy->identities) {
      KeyId key = identity.key_id();
      if (!repo.store.contains(key)) run.warning("an identity the policy names is not stored", key);
    }
  }
}

// Walks the changes from the roots, depth first (the last entry added is taken first): each
// change once per run, its dependencies and blobs with it. With `current`, the walk is of the
// current view: its changes are counted and their signatures checked.
void walk_changes(FsckRun& run, std::vector<Named> walk, const std::unordered_set<Hash>& working_copies,
                  const std::unordered_set<Hash>& shallow, bool partial, bool current) {
  Repo& repo = run.repo;
  // Each change's signature finding comes after its blob findings and before the next
  // change's: noted with its place in the findings, the statuses are asked for together on
  // the work pool once the walk is done, and put in at those places.
  std::vector<std::pair<Hash, std::size_t>> signature_checks;
  while (!walk.empty()) {
    Named entry = std::move(walk.back());
    walk.pop_back();
    if (!run.visited_changes.insert(entry.hash).second) continue;
    // Phase 1 read and summarized every sound change it listed; any other is read here, so
    // that a missing or broken one is told as before.
    std::optional<ChangeSummary> read;
    const ChangeSummary* change = nullptr;
    if (auto kept = run.changes.find(entry.hash); kept != run.changes.end()) {
      change = &kept->second;
    } else {
      auto streamed = repo.store.get_change_streamed(entry.hash);
      if (!streamed) {
        if (streamed.error().kind == StoreError::Kind::NotFound) {
          if (!shallow.contains(entry.hash)) run.lacking("change missing, needed by " + entry.label, entry.hash, true);
        } else if (!run.reported.contains(entry.hash)) {
          run.error("change unusable: " + store_text(streamed.error()), entry.hash);
        } else {
          // Found unreadable by the object scan: a remote sends it again as a change.
          run.lacking_objects.erase(entry.hash);
          run.lacking_changes.insert(entry.hash);
        }
        continue;
      }
      change = &read.emplace(summarize(*streamed));
    }
    if (current) ++run.report.changes;
    std::string label = "change " + entry.hash.to_hex_prefix(12);
    for (const Hash& dep : change->deps) walk.push_back({dep, label});
    if (current && !change->author.is_zero() && !repo.store.contains(change->author))
      run.warning("author identity " + change->author.to_hex_prefix(12) + " is not stored", entry.hash);

    auto check = [&](const Hash& blob, bool lazy) {
      if (!run.checked_blobs.insert(blob).second) return;
      // A blob phase 1 decoded needs only its chunks looked for.
      if (auto chunks = run.blob_chunks.find(blob); chunks != run.blob_chunks.end()) {
        check_chunks(repo, run.report.problems, blob, chunks->second, label, &run.lacking_objects);
        return;
      }
      check_blob(repo, run.report.problems, blob, label, lazy, run.reported, &run.lacking_objects);
    };
    for (const Hash& text : change->text_blobs) check(text, false);
    // A marker says a filtered fetch left this very blob on a remote.
    for (const auto& [old_content, new_content] : change->replaced)
      for (const auto& content : {old_content, new_content})
        if (content) check(*content, partial || (!repo.store.contains(*content) && repo.lazy_source(*content)));

    if (!current || working_copies.contains(entry.hash)) continue;
    signature_checks.emplace_back(entry.hash, run.report.problems.size());
  }
  check_signatures(run, signature_checks);
}

// The views that the operation log keeps for undo, the current one aside: what they name is
// what gc keeps, so a missing piece of it is as much a loss as one of the current view's.
void walk_retained_views(FsckRun& run, const Hash& current, const std::unordered_set<Hash>& shallow, bool partial,
                         std::unordered_set<Hash>& states_seen) {
  auto ops = repo::retained_ops(run.repo);
  if (!ops) return;  // the operation walk reports what is wrong with the log
  std::unordered_set<Hash> policies_seen;
  for (const auto& [hash, op] : *ops) {
    if (hash == current) continue;
    const std::string as_of = " as of operation " + hash.to_hex_prefix(12);
    ViewRoots roots = view_roots(run, op.view, as_of, states_seen);
    if (op.view.policy && policies_seen.insert(*op.view.policy).second && !run.reported.contains(*op.view.policy) &&
        !run.repo.store.contains(*op.view.policy))
      run.lacking("the policy" + as_of + " is missing", *op.view.policy, false);
    walk_changes(run, std::move(roots.walk), roots.working_copies, shallow, partial, false);
  }
}

}  // namespace

void fsck_references(FsckRun& run) {
  Repo& repo = run.repo;
  auto current = repo.current_op();
  if (!current) {
    run.error("cannot read the current view: " + current.error().to_string(), std::nullopt);
    return;
  }
  const View& view = current->second.view;
  const std::vector<Hash> boundary = repo.shallow_boundary();
  const std::unordered_set<Hash> shallow(boundary.begin(), boundary.end());
  const bool partial = repo.config.max_blob.has_value() || !repo.config.filter_paths.empty();

  std::unordered_set<Hash> states_seen;
  ViewRoots roots = view_roots(run, view, "", states_seen);
  if (view.policy) check_policy(run, *view.policy);
  walk_changes(run, std::move(roots.walk), roots.working_copies, shallow, partial, true);
  walk_retained_views(run, current->first, shallow, partial, states_seen);
}

}  // namespace vek::check
