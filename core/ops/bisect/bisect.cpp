// The bisect steps: marks narrow the range of prefix lengths, each step checks the next
// prefix out, and the state files are written only once a step has succeeded.
#include "core/ops/bisect/bisect.hpp"

#include <algorithm>
#include <iterator>
#include <span>
#include <map>
#include <set>

#include "core/error/try.hpp"
#include "core/ops/bisect/child.hpp"
#include "core/ops/checkout/check_out.hpp"
#include "core/flat/change_table.hpp"
#include "core/repo/cache_parts.hpp"
#include "core/repo/load.hpp"
#include "core/repo/repo.hpp"

namespace vek::bisect {

namespace {

// Reduces without an error path: when the state cannot be loaded the list comes back as given,
// with members that may lie below others. test_heads uses this as its fallback.
std::vector<Hash> reduce(Repo& repo, const std::vector<Hash>& list) {
  auto state = repo::load_state(repo, list, {.history_only = true});
  if (!state) return list;
  return state->heads_of(list);
}

// Unlike reduce, passes a load failure on. start and mark save the result in the search state, so
// an unreduced list must not slip through there.
Result<std::vector<Hash>> reduce_strict(Repo& repo, const std::vector<Hash>& list) {
  VEK_TRY(auto state, repo::load_state(repo, list, {.history_only = true}));
  return state.heads_of(list);
}

// The good heads and a prefix of the candidates reduced to heads, from the prefix's own
// dependencies: the prefix holds every candidate below each of its members, and the good side is
// its own heads (the marks reduce it), so whatever a member reaches through a chain of others
// it reaches through one of its own direct dependencies: a member is a head unless a member of
// the prefix names it. The records come from the cached state file in place (a test state near
// the last one), else from each stored header. Sorted and distinct, as State::heads_of gives
// them; none when a header cannot be read.
std::optional<std::vector<Hash>> prefix_heads(Repo& repo, const std::vector<Hash>& good, std::span<const Hash> prefix) {
  std::vector<Hash> named;
  auto file = repo::cache_file_in_parts(repo);
  const flat::ChangeTable* table = file ? file->change_table() : nullptr;
  for (const Hash& c : prefix) {
    // find gives an index equal to size() when the change is not in the table; such a change falls
    // through to its stored header.
    if (table != nullptr)
      if (const std::size_t i = table->find(c); i < table->size()) {
        table->append_deps_at(i, named);
        continue;
      }
    auto header = repo.store.get_change_header(c);
    // One missing dependency list could make a non-head look like a head, so the whole attempt is
    // given up and test_heads takes the slower way.
    if (!header) return std::nullopt;
    named.insert(named.end(), header->deps.begin(), header->deps.end());
  }
  // set_difference needs both ranges sorted. With good {g} and prefix {a, b}, where a depends on g
  // and b on a, `named` is {a, g}, `members` is {a, b, g} and the only head left is b.
  hash::sort_unique_in_place(named);
  std::vector<Hash> members(good.begin(), good.end());
  members.insert(members.end(), prefix.begin(), prefix.end());
  hash::sort_unique_in_place(members);
  std::vector<Hash> out;
  std::set_difference(members.begin(), members.end(), named.begin(), named.end(), std::back_inserter(out));
  return out;
}

// The changes `bad` holds beyond `good`, each after those of its dependencies that are also
// candidates; changes ready together go oldest first.
Result<std::vector<Hash>> candidates_of(Repo& repo, const std::vector<Hash>& good, const std::vector<Hash>& bad) {
  VEK_TRY(auto missing, repo.missing_changes(bad, good));
  // Membership test for the loop below: a dependency outside this set is not a candidate and puts
  // no constraint on the order.
  const std::set<Hash> in(missing.begin(), missing.end());
  struct Node {
    Hlc hlc;
    std::vector<Hash> deps;
  };
  // A topological sort by counting: `waiting` holds how many candidate dependencies of a change
  // are not yet in the output, and `children` leads from a dependency to the changes whose count
  // it lowers.
  std::map<Hash, Node> nodes;
  std::map<Hash, std::size_t> waiting;
  std::map<Hash, std::vector<Hash>> children;
  for (const Hash& h : missing) {
    auto header = repo.store.get_change_header(h);
    if (!header) return std::unexpected(Error::from_store(std::move(header.error())));
    Node& n = nodes[h];
    n.hlc = header->hlc;
    // Only dependencies among the candidates are counted. One outside them would never be output,
    // so its dependent would wait for ever and be lost from the list.
    for (const Hash& d : header->deps)
      if (in.contains(d)) {
        n.deps.push_back(d);
        children[d].push_back(h);
      }
    waiting[h] = n.deps.size();
  }
  using Key = std::tuple<std::uint64_t, std::uint32_t, Hash>;
  // Ordered by clock stamp and then by hash, so equal stamps still give the same order on every
  // run. Saved prefix lengths refer to this order.
  std::set<Key> ready;
  for (const auto& [h, n] : nodes)
    if (n.deps.empty()) ready.insert({n.hlc.wall_ms, n.hlc.logical, h});
  std::vector<Hash> out;
  while (!ready.empty()) {
    // The hash is copied out before the erase destroys the element it sits in.
    const Hash h = std::get<2>(*ready.begin());
    ready.erase(ready.begin());
    out.push_back(h);
    // A change becomes ready when its last candidate dependency is output. With a at time 10, b at
    // 5 and c at 1 depending on a, the order is b, a, c: c is the oldest but has to wait for a.
    for (const Hash& c : children[h])
      if (--waiting[c] == 0) ready.insert({nodes[c].hlc.wall_ms, nodes[c].hlc.logical, c});
  }
  return out;
}

Result<BisectState> need_state(Repo& repo) {
  auto s = read_state(repo.file_system(), repo.repo_dir);
  if (!s) return fail_msg(std::string(kNoBisect));
  return std::move(*s);
}

// Both ends are clamped because they can come from the state files. `from` is limited first, which
// keeps the bounds for `to` in order: with 5 entries, 3 to 9 gives the last two, and 7 to 9 gives
// none.
std::vector<Hash> slice(const std::vector<Hash>& list, std::uint64_t from, std::uint64_t to) {
  from = std::min<std::uint64_t>(from, list.size());
  to = std::clamp<std::uint64_t>(to, from, list.size());
  return {list.begin() + static_cast<std::ptrdiff_t>(from), list.begin() + static_cast<std::ptrdiff_t>(to)};
}

// Called once the range is down to one candidate. With lo 3 and hi 4, prefix 3 is good and prefix
// 4 bad, so the change at index 3 made the difference. A `lo` beyond the list yields an all-zero
// hash instead of reading past the end.
Found found_at(const BisectState& s) {
  return Found{s.lo < s.candidates.size() ? s.candidates[s.lo] : Hash{}};
}

// Picks and checks out the next prefix; the state is written only after the checkout.
Result<Status> test_next(Repo& repo, BisectState& s) {
  // With a gap of one no prefix length lies strictly between the ends, so nothing is left to test.
  if (s.lo + 1 < s.hi) {
    std::optional<std::uint64_t> next;
    for (std::uint64_t t : try_order(s.lo, s.hi))
      if (std::find(s.skipped.begin(), s.skipped.end(), t) == s.skipped.end()) {
        next = t;
        break;
      }
    if (!next) {
      // Every length in between was skipped. The range is kept, but with nothing under test a
      // later plain mark is refused.
      s.testing.reset();
      VEK_CHECK(write_state(repo.file_system(), repo.repo_dir, s));
      return Inconclusive{slice(s.candidates, s.lo, s.hi)};
    }
    std::vector<Hash> heads = test_heads(repo, s, *next);
    const std::string description = "vek bisect (testing " + std::to_string(*next) + " of " +
                                    std::to_string(s.candidates.size()) + ")";
    // If the checkout fails, the mark that led here is not saved either: the files still describe
    // the previous step, and the same mark can be given again.
    VEK_TRY(auto done, checkout::check_out(repo, heads, false, description));
    (void)done;
    s.testing = *next;
    VEK_CHECK(write_state(repo.file_system(), repo.repo_dir, s));
    return Testing{std::move(heads), s.hi - s.lo, steps_left(s.hi - s.lo)};
  }
  s.testing.reset();
  VEK_CHECK(write_state(repo.file_system(), repo.repo_dir, s));
  return found_at(s);
}

}  // namespace

// For lo 0 and hi 5 the order is 2, 3, 1, 4. The ends are left out because their verdicts are
// already known, and a gap of one or less gives an empty list.
std::vector<std::uint64_t> try_order(std::uint64_t lo, std::uint64_t hi) {
  std::vector<std::uint64_t> out;
  if (lo + 1 >= hi) return out;
  const std::uint64_t mid = lo + (hi - lo) / 2;
  out.push_back(mid);
  for (std::uint64_t j = 1; j < hi - lo; ++j) {
    if (mid + j < hi) out.push_back(mid + j);
    // Compared as a distance so that the unsigned mid - j is computed only when it stays above lo.
    if (mid - lo > j) out.push_back(mid - j);
  }
  return out;
}

// Takes the same decisions as test_next from the recorded fields alone. Empty candidates mean that
// one starting side is still unmarked, since mark fills the list as soon as both are there.
Status progress_of(const BisectState& s, const std::vector<Hash>& testing_heads) {
  if (s.candidates.empty()) return NeedMarks{s.good.size(), s.bad.size()};
  if (s.lo + 1 < s.hi) {
    if (s.testing) return Testing{testing_heads, s.hi - s.lo, steps_left(s.hi - s.lo)};
    return Inconclusive{slice(s.candidates, s.lo, s.hi)};
  }
  return found_at(s);
}

std::vector<Hash> test_heads(Repo& repo, const BisectState& s, std::uint64_t t) {
  std::vector<Hash> list = s.good;
  const std::vector<Hash> first = slice(s.candidates, 0, t);
  list.insert(list.end(), first.begin(), first.end());
  // The direct way reads only the prefix's own dependencies. The joined list is needed only when
  // that fails and a whole state has to be loaded.
  if (auto heads = prefix_heads(repo, s.good, first)) return std::move(*heads);
  return reduce(repo, list);
}

Result<void> start(Repo& repo) {
  if (read_state(repo.file_system(), repo.repo_dir)) return fail_msg(std::string(kInProgress));
  VEK_TRY(auto wc, repo.working_copy_change());
  BisectState s;
  // The working copy change's dependencies are what it is based on; their heads are saved so that
  // reset can check them out again.
  VEK_TRY(auto heads, reduce_strict(repo, wc.second.deps));
  s.start = std::move(heads);
  return write_state(repo.file_system(), repo.repo_dir, s);
}

// Works on a copy of the state read from disk. An error before write_state leaves the files as
// they were, so a refused mark has no lasting effect.
Result<Status> mark(Repo& repo, Verdict verdict, const std::vector<Hash>& changes) {
  VEK_TRY(auto s, need_state(repo));
  if (changes.empty()) {
    if (!s.testing) return fail_msg(std::string(kNothingUnderTest));
    const std::uint64_t t = *s.testing;
    // With lo 0, hi 8 and 4 under test, Bad makes hi 4 and the next test is 2, while Good makes lo
    // 4 and the next is 6. Skip leaves the range alone and only bars 4, so 5 comes next.
    switch (verdict) {
      case Verdict::Bad: s.hi = t; break;
      case Verdict::Good: s.lo = t; break;
      case Verdict::Skip: s.skipped.push_back(t); break;
    }
    return test_next(repo, s);
  }
  // lo, hi and the skipped lengths count into the candidate list, so the starting sides may not
  // change once it exists.
  if (!s.candidates.empty()) return fail_msg(std::string(kSearchStarted));
  if (verdict == Verdict::Skip) return fail_msg(std::string(kSkipNeedsTest));
  std::vector<Hash>& side = verdict == Verdict::Good ? s.good : s.bad;
  side.insert(side.end(), changes.begin(), changes.end());
  if (s.good.empty() || s.bad.empty()) {
    VEK_CHECK(write_state(repo.file_system(), repo.repo_dir, s));
    return NeedMarks{s.good.size(), s.bad.size()};
  }
  // Both sides are reduced before the candidates are worked out, because prefix_heads relies on
  // the good side being its own heads.
  VEK_TRY(auto good, reduce_strict(repo, s.good));
  VEK_TRY(auto bad, reduce_strict(repo, s.bad));
  s.good = std::move(good);
  s.bad = std::move(bad);
  VEK_TRY(auto candidates, candidates_of(repo, s.good, s.bad));
  if (candidates.empty()) return fail_msg(std::string(kNothingToBisect));
  s.candidates = std::move(candidates);
  // Prefix 0 is the good state itself and the full prefix stands for the bad one, so neither is
  // tested. A single candidate gives the range 0 to 1, and test_next reports it without a
  // checkout.
  s.lo = 0;
  s.hi = s.candidates.size();
  return test_next(repo, s);
}

Result<std::optional<Status>> status(Repo& repo) {
  auto s = read_state(repo.file_system(), repo.repo_dir);
  if (!s) return std::optional<Status>{};
  std::vector<Hash> heads;
  if (s->testing) heads = test_heads(repo, *s, *s->testing);
  return std::optional<Status>{progress_of(*s, heads)};
}

// With no command or nothing under test it only reports where the search stands and runs nothing.
Result<Status> run(Repo& repo, const std::vector<std::string>& command) {
  VEK_TRY(auto s, need_state(repo));
  if (!s.testing || command.empty()) {
    std::vector<Hash> heads;
    if (s.testing) heads = test_heads(repo, s, *s.testing);
    return progress_of(s, heads);
  }
  for (;;) {
    VEK_TRY(auto code, run_child(command, repo.root));
    // Exit code 0 is good, 125 means the state cannot be judged, and anything else is bad.
    const Verdict verdict = code == 0 ? Verdict::Good : code == 125 ? Verdict::Skip : Verdict::Bad;
    // The empty list marks the state just run. mark also saves the step and checks out the next
    // state, so an interrupted run can go on from the files.
    VEK_TRY(auto answer, mark(repo, verdict, {}));
    if (!std::holds_alternative<Testing>(answer)) return answer;
  }
}

Result<void> reset(Repo& repo) {
  auto s = read_state(repo.file_system(), repo.repo_dir);
  if (!s) return fail_msg(std::string(kNoBisectToReset));
  // The checkout comes before the files are removed: if it fails, the search and its saved
  // starting heads are still there for another reset.
  VEK_TRY(auto done, checkout::check_out(repo, s->start, false, "vek bisect reset"));
  (void)done;
  const std::filesystem::path dir = repo.repo_dir / kDirName;
  fs::FileSystem& fs = repo.file_system();
  auto entries = fs.list_dir(dir);
  if (!entries) return std::unexpected(Error::from_io(std::move(entries.error())));
  // The directory is emptied first, since remove_dir is called on it only after its entries are
  // gone.
  for (const auto& e : *entries)
    if (auto r = fs.remove_file(dir / e.name); !r) return std::unexpected(Error::from_io(std::move(r.error())));
  if (auto r = fs.remove_dir(dir); !r) return std::unexpected(Error::from_io(std::move(r.error())));
  return {};
}

}  // namespace vek::bisect
