// The policy in force: reading it, the policies this repository has held, recording a signed
// policy as an operation, and the gate every policy passes before it replaces another.
#include <algorithm>
#include <map>

#include "core/repo/repo.hpp"
#include "core/store/atomic.hpp"
#include "core/util/text.hpp"

namespace vek {

namespace {

namespace stdfs = std::filesystem;

std::unexpected<Error> store_err(StoreError e) { return std::unexpected(Error::from_store(std::move(e))); }

// A stored policy object with its signatures.
Result<SignedPolicy> read_signed_policy(Store& store, const Hash& h) {
  auto body = store.get_typed(h, ObjectKind::Policy);
  if (!body) return store_err(std::move(body.error()));
  auto policy = Policy::from_cbor(*body);
  if (!policy) return std::unexpected(Error::from_object(std::move(policy.error())));
  auto sigs = store.signatures<Signature>(h);
  if (!sigs) return store_err(std::move(sigs.error()));
  return SignedPolicy{std::move(*policy), std::move(*sigs)};
}

}  // namespace

// The answer comes from the view of the current operation, not from the files under `policies`. An
// empty optional means that the view names no policy; a policy that is named but cannot be read or
// decoded is an error, so callers can tell "no policy yet" from "policy unreadable".
Result<std::optional<CurrentPolicy>> repo::current_policy(Repo& repo) {
  using Found = std::optional<CurrentPolicy>;
  auto cur = repo.current_op();
  if (!cur) return std::unexpected(std::move(cur.error()));
  if (!cur->second.view.policy) return Found{};
  const Hash h = *cur->second.view.policy;
  auto signed_policy = read_signed_policy(repo.store, h);
  if (!signed_policy) return std::unexpected(std::move(signed_policy.error()));
  return Found{CurrentPolicy{h, std::move(signed_policy->policy), std::move(signed_policy->signatures)}};
}

// Gathers policies into a map keyed by serial, first from the files that `record_policy` leaves
// under `policies`, then from the policy in force. The map's ordering makes the result ascend by
// serial with one policy per serial.
Result<std::vector<SignedPolicy>> repo::known_policies(Repo& repo) {
  std::map<std::uint64_t, SignedPolicy> by_serial;
  const stdfs::path dir = repo.repo_dir / "policies";
  auto entries = repo.file_system().list_dir(dir);
  // A directory that cannot be listed counts as empty, so a repository without one still reports
  // the policy in force.
  if (entries) {
    for (const fs::DirEntry& e : *entries) {
      if (e.is_dir || store::is_temporary_name(e.name)) continue;
      auto text = repo.file_system().read_file(dir / e.name);
      if (!text) continue;
      std::string_view hex = repo::trim(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
      // `record_policy` writes the bare hex of the hash, 64 digits for 32 bytes. Content of
      // another length is skipped instead of failing the whole call.
      auto h = hex.size() == 64 ? Hash::from_hex(hex) : std::nullopt;
      if (!h) continue;
      auto obj = repo.store.read_object(*h);
      // An object that is unreadable or of another kind is passed over, but one stored as a policy
      // that does not decode ends the call with an error.
      if (!obj || obj->kind != ObjectKind::Policy) continue;
      auto policy = Policy::from_cbor(obj->body);
      if (!policy) return std::unexpected(Error::from_object(std::move(policy.error())));
      auto sigs = repo.store.signatures<Signature>(*h);
      if (!sigs) return store_err(std::move(sigs.error()));
      // The key is the serial inside the policy, not the file's name. It is copied out first
      // because the next statement moves the policy away.
      const std::uint64_t serial = policy->serial;
      by_serial.insert_or_assign(serial, SignedPolicy{std::move(*policy), std::move(*sigs)});
    }
  }
  auto current = repo::current_policy(repo);
  if (!current) return std::unexpected(std::move(current.error()));
  if (*current) {
    const std::uint64_t serial = (*current)->policy.serial;
    // Inserted last so that the policy in force wins over a file with the same serial.
    by_serial.insert_or_assign(serial, SignedPolicy{std::move((*current)->policy), std::move((*current)->signatures)});
  }
  std::vector<SignedPolicy> out;
  out.reserve(by_serial.size());
  for (auto& [serial, p] : by_serial) out.push_back(std::move(p));
  return out;
}

// Makes a policy the one in force without judging it; `adopt_policies` runs `check_policy_update`
// before calling this. The operation is recorded last, after the object, signatures, identities
// and serial file, so a failure in an earlier step leaves the view naming the old policy.
Result<Hash> repo::record_policy(Repo& repo, const SignedPolicy& signed_policy, std::string_view description) {
  auto h = repo.store.put(ObjectKind::Policy, signed_policy.policy.to_cbor());
  if (!h) return store_err(std::move(h.error()));
  for (const Signature& sig : signed_policy.signatures)
    if (auto added = repo.store.add_signature(*h, sig); !added) return store_err(std::move(added.error()));
  for (const Identity& ident : signed_policy.policy.identities)
    if (auto put = repo.store.put_identity(ident); !put) return store_err(std::move(put.error()));
  const stdfs::path dir = repo.repo_dir / "policies";
  if (auto made = repo.file_system().create_dirs(dir, store::kDirMode); !made)
    return std::unexpected(Error::from_io(std::move(made.error())));
  // The file is named by the serial and holds the object's hash, which is how `known_policies`
  // finds a policy again after a later one replaces it. Recording a different policy with the same
  // serial overwrites the file.
  if (auto w = store::write_atomic(dir / std::to_string(signed_policy.policy.serial), std::string_view(h->to_hex()),
                                   store::kFileMode, repo.file_system());
      !w)
    return std::unexpected(Error::from_io(std::move(w.error())));
  auto cur = repo.current_op();
  if (!cur) return std::unexpected(std::move(cur.error()));
  // Recording the policy already in force adds no operation, though signatures it had not held
  // before have been added above.
  if (cur->second.view.policy == *h) return *h;
  // The new view starts as a copy of the current one, so bookmarks, workspaces and the rest carry
  // over and only the policy changes.
  View view = cur->second.view;
  view.policy = *h;
  if (auto rec = repo.record_op(cur->first, description, std::move(view)); !rec)
    return std::unexpected(std::move(rec.error()));
  return *h;
}

// Returns the reason for refusal, or none when `next` may take over. With a `governing` policy,
// `next` needs a greater serial and enough signatures counted against that older policy; with
// null, as for a repository's first policy, it has to be signed by its own terms.
std::optional<std::string> repo::check_policy_update(Repo& repo, const SignedPolicy& next, const Policy* governing) {
  auto repo_id = repo.id();
  if (!repo_id) return repo_id.error().to_string();
  if (next.policy.repo != *repo_id) return "policy is for a different repository";
  if (governing) {
    // The serial must strictly grow, but gaps are allowed: under serial 4, another 4 is refused,
    // while 5 and 7 both pass this test.
    if (governing->serial >= next.policy.serial)
      return "policy serial " + std::to_string(next.policy.serial) + " is not greater than the current " +
             std::to_string(governing->serial);
    if (auto counted = next.policy.count_root_signatures(next.signatures, *governing); !counted)
      return std::move(counted.error());
    return std::nullopt;
  }
  if (auto self = next.policy.check_self_signed(next.signatures); !self) return std::move(self.error());
  return std::nullopt;
}

// Walks from the policy in force to `target` through the policies in `history` that lie between
// them, so that each is judged by its direct predecessor in the chain. With serial 2 in force, a
// history of 1, 2, 3, 4, 6 and a target of 5, the chain is 3, 4, 5.
std::optional<std::string> repo::adopt_policies(Repo& repo, const std::vector<SignedPolicy>& history,
                                                const SignedPolicy& target, std::string_view description) {
  auto current = repo::current_policy(repo);
  if (!current) return current.error().to_string();
  std::optional<Policy> governing;
  if (*current) governing = std::move((*current)->policy);

  std::vector<const SignedPolicy*> chain;
  for (const SignedPolicy& p : history)
    if (p.policy.serial < target.policy.serial && (!governing || p.policy.serial > governing->serial))
      chain.push_back(&p);
  // The sort puts predecessors first whatever order `history` came in. Two entries with the same
  // serial stay in their given order, and the second is then refused because its serial is not
  // greater than the first's.
  std::stable_sort(chain.begin(), chain.end(),
                   [](const SignedPolicy* a, const SignedPolicy* b) { return a->policy.serial < b->policy.serial; });
  chain.push_back(&target);

  for (const SignedPolicy* p : chain) {
    // A refusal stops the walk at this link. The links before it have already been recorded, each
    // as its own operation, and stay in force.
    if (auto refused = repo::check_policy_update(repo, *p, governing ? &*governing : nullptr)) return refused;
    const std::string what = std::string(description) + " (policy serial " + std::to_string(p->policy.serial) + ")";
    if (auto rec = repo::record_policy(repo, *p, what); !rec) return rec.error().to_string();
    // The policy just recorded becomes the judge of the next link; without this step, later links
    // would be checked against the starting policy.
    governing = p->policy;
  }
  return std::nullopt;
}

}  // namespace vek
