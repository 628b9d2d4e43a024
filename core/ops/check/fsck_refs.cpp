// fsck's third phase: the references of the current view and every change they reach, with
// the blobs each change names and its signature status.
#include <algorithm>
#include <variant>

#include "core/attest/policy.hpp"
#include "core/objects/blob.hpp"
#include "core/ops/check/fsck_run.hpp"

namespace vek::check {

namespace {

std::string store_text(const StoreError& e) { return e.to_string(); }

struct Named {
  Hash hash;
  std::string label;
};

void check_chunks(Repo& repo, std::vector<FsckFinding>& findings, const Hash& blob, const std::vector<Hash>& chunks,
                  const std::string& context) {
  for (const Hash& chunk : chunks)
    if (!repo.store.contains(chunk))
      findings.push_back(
          {"chunk missing from blob " + blob.to_hex_prefix(12) + " (" + context + ")", FsckSeverity::Error, chunk});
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
    std::vector<Result<SignatureStatus>> statuses = run.repo.change_signature_statuses(hashes);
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
                bool lazy, const std::unordered_set<Hash>& reported) {
  auto obj = repo.store.read_object(blob);
  if (!obj && obj.error().kind == StoreError::Kind::NotFound) {
    if (lazy)
      findings.push_back({"blob not fetched (" + context + "); expected in a partial clone", FsckSeverity::Warning, blob});
    else
      findings.push_back({"blob missing (" + context + ")", FsckSeverity::Error, blob});
    return;
  }
  if (obj && obj->kind == ObjectKind::Blob) {
    auto decoded = Blob::decode(obj->body);
    if (!decoded) return;  // phase 1 reported it
    check_chunks(repo, findings, blob, decoded->chunks, context);
    return;
  }
  if (reported.contains(blob)) return;
  StoreError e = obj ? StoreError::wrong_type(blob, std::string(kind_name(obj->kind)), "blob") : obj.error();
  findings.push_back({"blob unusable (" + context + "): " + store_text(e), FsckSeverity::Error, blob});
}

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

  std::vector<Named> named;
  for (const auto& [name, state] : view.bookmarks) named.push_back({state, "bookmark " + name});
  for (const auto& [name, state] : view.tags) named.push_back({state, "tag " + name});
  for (const auto& [remote, bookmarks] : view.remotes)
    for (const auto& [name, state] : bookmarks) named.push_back({state, remote + "/" + name});

  std::vector<Named> walk;
  for (const Named& n : named) {
    auto heads = repo.store.get_state(n.hash);
    if (!heads) {
      if (!run.reported.contains(n.hash)) run.error("state of " + n.label + " unusable: " + store_text(heads.error()), n.hash);
      continue;
    }
    for (const Hash& h : *heads) walk.push_back({h, n.label});
  }
  std::unordered_set<Hash> working_copies;
  for (const auto& [id, change] : view.workspaces) {
    walk.push_back({change, "workspace " + id.to_hex()});
    working_copies.insert(change);
  }

  if (view.policy) {
    const Hash& p = *view.policy;
    auto obj = repo.store.read_object(p);
    if (!obj || obj->kind != ObjectKind::Policy) {
      if (!run.reported.contains(p)) {
        StoreError e = obj ? StoreError::wrong_type(p, std::string(kind_name(obj->kind)), "policy") : obj.error();
        run.error("the policy is unusable: " + store_text(e), p);
      }
    } else if (auto policy = Policy::from_cbor(obj->body)) {
      for (const Identity& identity : policy->identities) {
        KeyId key = identity.key_id();
        if (!repo.store.contains(key)) run.warning("an identity the policy names is not stored", key);
      }
    }
  }

  // Each change's signature finding comes after its blob findings and before the next
  // change's: noted with its place in the findings, the statuses are asked for together on
  // the work pool once the walk is done, and put in at those places.
  std::vector<std::pair<Hash, std::size_t>> signature_checks;
  // Depth first: the last entry added is taken first.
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
          if (!shallow.contains(entry.hash)) run.error("change missing, needed by " + entry.label, entry.hash);
        } else if (!run.reported.contains(entry.hash)) {
          run.error("change unusable: " + store_text(streamed.error()), entry.hash);
        }
        continue;
      }
      change = &read.emplace(summarize(*streamed));
    }
    ++run.report.changes;
    std::string label = "change " + entry.hash.to_hex_prefix(12);
    for (const Hash& dep : change->deps) walk.push_back({dep, label});
    if (!change->author.is_zero() && !repo.store.contains(change->author))
      run.warning("author identity " + change->author.to_hex_prefix(12) + " is not stored", entry.hash);

    auto check = [&](const Hash& blob, bool lazy) {
      if (!run.checked_blobs.insert(blob).second) return;
      // A blob phase 1 decoded needs only its chunks looked for.
      if (auto chunks = run.blob_chunks.find(blob); chunks != run.blob_chunks.end()) {
        check_chunks(repo, run.report.problems, blob, chunks->second, label);
        return;
      }
      check_blob(repo, run.report.problems, blob, label, lazy, run.reported);
    };
    for (const Hash& text : change->text_blobs) check(text, false);
    // A marker says a filtered fetch left this very blob on a remote.
    for (const auto& [old_content, new_content] : change->replaced)
      for (const auto& content : {old_content, new_content})
        if (content) check(*content, partial || (!repo.store.contains(*content) && repo.lazy_source(*content)));

    if (working_copies.contains(entry.hash)) continue;
    signature_checks.emplace_back(entry.hash, run.report.problems.size());
  }
  check_signatures(run, signature_checks);
}

}  // namespace vek::check
