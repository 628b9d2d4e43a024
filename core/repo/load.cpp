// Loading the state formed by a list of heads from the first checkpoint contained in it, plus
// the changes recorded after it.
#include <set>

#include "core/objects/checkpoint.hpp"
#include "core/repo/repo.hpp"
#include "core/state/state.hpp"
#include "core/timings/timings.hpp"

namespace vek {

namespace {

std::string unescape_name(std::string_view name) {
  std::string once;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name.substr(i, 3) == "%2F") once += '/', i += 2;
    else once += name[i];
  }
  std::string out;
  for (std::size_t i = 0; i < once.size(); ++i) {
    if (std::string_view(once).substr(i, 3) == "%25") out += '%', i += 2;
    else out += once[i];
  }
  return out;
}

}  // namespace

Result<std::optional<State>> Repo::load_state(const std::vector<Hash>& heads, bool history_only) {
  std::vector<std::string> names{config.bookmark};
  // Pointers that do not decode or are temporary files are left out of the listing, so one
  // broken file does not make every load fail.
  for (auto& [file, id] : checkpoint_pointers()) {
    std::string name = unescape_name(file);
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  }
  for (const std::string& name : names) {
    auto found = read_checkpoint(name);
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) continue;
    const Checkpoint& cp = (*found)->second;
    auto read_phase = timings::start("load: read checkpoint");
    auto payload = read_object(cp.payload);
    read_phase.finish();
    if (!payload) return std::unexpected(std::move(payload.error()));
    auto decode_phase = timings::start("load: decode checkpoint");
    auto state = history_only ? State::load_checkpoint_for_history(*payload) : State::load_checkpoint(*payload, *this);
    decode_phase.finish();
    if (!state) return std::unexpected(Error::from_object(std::move(state.error())));

    std::set<Hash> cp_heads(cp.heads.begin(), cp.heads.end());
    std::set<Hash> visited, reached;
    std::vector<Hash> stack = heads;
    std::vector<Change> delta;
    while (!stack.empty()) {
      Hash h = stack.back();
      stack.pop_back();
      if (!visited.insert(h).second) continue;
      if (state->contains_change(h)) {
        if (cp_heads.contains(h)) reached.insert(h);
        continue;
      }
      auto change = store.get_change(h);
      if (!change) return std::unexpected(Error::from_store(std::move(change.error())));
      for (const Hash& d : change->first.deps) stack.push_back(d);
      delta.push_back(std::move(change->first));
    }
    if (reached.size() != cp_heads.size()) continue;
    auto apply_phase = timings::start("load: apply delta and validate");
    for (const Change& c : delta) state->apply_inline(c);
    if (auto missing = state->missing_dependency())
      return std::unexpected(Error::state(missing->change, missing->dependency));
    return std::optional<State>(std::move(*state));
  }
  return std::optional<State>{};
}

}  // namespace vek
