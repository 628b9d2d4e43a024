#pragma once
// Maps of the tree graph and the state: standard hash maps (entries are erased from some of
// them) keyed with the process-seeded hasher of the graph maps.
#include <unordered_map>
#include <unordered_set>

#include "core/graph/seeded_hash.hpp"

namespace vek {

template <class K, class V>
using HashMap = std::unordered_map<K, V, SeededHash<K>>;
template <class K>
using HashSet = std::unordered_set<K, SeededHash<K>>;

}  // namespace vek
