/*
 * Renders submodule state as JSON text, each pin becoming a nested object whose kind field tells a
 * reader which other fields to expect.
 */
#include "cli/subrepo_json.hpp"

#include "cli/json.hpp"

namespace vek::cli {

std::string subrepo_pin_json(const SubrepoPin& pin) {
  if (const auto* g = std::get_if<GitPin>(&pin))
    return json_object({{"kind", json_string("git")}, {"sha", json_string(g->sha)}, {"branch", json_string(g->branch)}});
  // std::get throws for any alternative but VekPin, so another kind of pin would need its own
  // branch above.
  const auto& v = std::get<VekPin>(pin);
  return json_object({{"kind", json_string("vek")},
                      {"repo", json_string(v.repo.to_hex())},
                      {"heads", json_hashes(v.heads)},
                      {"bookmark", json_string(v.bookmark)}});
}

std::string json_subrepos(std::span<const SubrepoInfo> subrepos) {
  return json_array_of(subrepos, [](const SubrepoInfo& s) {
    // Stays empty when the subrepo has no actual pin; at_pin is then false.
    std::optional<std::string> actual;
    if (s.actual) actual = subrepo_pin_json(*s.actual);
    // Equal in every field, kind included: stricter than the update's test of agreement.
    const bool at_pin = s.actual && *s.actual == s.pin;
    return subrepo_json(s.path, subrepo_pin_json(s.pin), actual, at_pin, s.dirty, s.committed, s.url);
  });
}

}  // namespace vek::cli
