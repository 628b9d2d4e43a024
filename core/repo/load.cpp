// Loading the state formed by a list of heads from the first checkpoint contained in it, plus
// the changes recorded after it.
#include <cstdio>
#include <mutex>
#include <set>

#include "core/objects/checkpoint.hpp"
#include "core/repo/repo.hpp"
#include "core/state/state.hpp"
#include "core/timings/timings.hpp"
#include "core/util/utf8.hpp"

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

bool is_corrupt_pointer(const Error& e) {
  return e.kind == Error::Kind::Msg && e.message() == repo::kCorruptCheckpointPointer;
}

// One line per broken pointer file and process: a command that loads many states says it once.
void warn_corrupt_pointer(const std::filesystem::path& path) {
  static std::mutex mu;
  static std::set<std::string> warned;
  std::string shown = utf8::lossy(path.string());
  {
    std::lock_guard lock(mu);
    if (!warned.insert(shown).second) return;
  }
  std::string line = "warning: ignoring corrupt checkpoint pointer " + shown + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

Result<std::optional<State>> Repo::load_state(const std::vector<Hash>& heads, bool history_only) {
  std::vector<std::string> names{config.bookmark};
  // A pointer that does not decode is passed over with a warning rather than failing every
  // load: the other checkpoints, or a rebuild from the changes, still give the state.
  std::vector<std::string> corrupt;
  auto listed = checkpoint_pointers(&corrupt);
  for (const std::string& file : corrupt) warn_corrupt_pointer(repo_dir / "checkpoints" / file);
  for (auto& [file, id] : listed) {
    std::string name = unescape_name(file);
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  }
  for (const std::string& name : names) {
    auto found = read_checkpoint(name);
    if (!found && is_corrupt_pointer(found.error())) {
      warn_corrupt_pointer(checkpoint_pointer_path(name));
      continue;
    }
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
