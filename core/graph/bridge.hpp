#pragma once
// Bridged successors: the working-set vertices a vertex reaches through vertices outside the
// set only. What a vertex outside the set reaches is computed once and kept; the walk uses an
// explicit stack, so long runs of deleted lines cannot overflow the call stack.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/graph/file_graph.hpp"
#include "core/graph/order.hpp"

namespace vek::graph::detail {

inline constexpr std::uint32_t kNone = UINT32_MAX;

// NumOf: Vertex -> its number in the working set, or kNone when outside it.
template <class NumOf>
class Bridger {
 public:
  Bridger(const FileGraph& g, NumOf num_of) : g_(g), num_of_(num_of) {}

  // Appends the bridged successors of `v` (sorted, unique) to `out`. False when the vertices
  // outside the working set form a cycle; then the caller must walk with a visited set.
  bool targets(const Vertex& v, std::vector<std::uint32_t>& out) {
    const std::size_t base = out.size();
    const SuccessorSet* s = g_.successors(v);
    if (s == nullptr) return true;
    for (const auto& w : *s) {
      std::uint32_t n = num_of_(w);
      if (n != kNone) {
        out.push_back(n);
        continue;
      }
      std::uint32_t li = reach(w);
      if (li == kNone) return false;
      out.insert(out.end(), list_begin(li), list_end(li));
    }
    if (out.size() - base > 1) {
      std::sort(out.begin() + static_cast<std::ptrdiff_t>(base), out.end());
      out.erase(std::unique(out.begin() + static_cast<std::ptrdiff_t>(base), out.end()), out.end());
    }
    return true;
  }

 private:
  static constexpr std::uint32_t kBusy = UINT32_MAX - 1;

  // The index of the list of a vertex outside the working set; kNone on a cycle.
  std::uint32_t reach(const Vertex& start) {
    if (auto it = memo_.find(start); it != memo_.end()) return it->second == kBusy ? kNone : it->second;
    std::vector<Entry>& stack = stack_;
    stack.clear();
    stack.push_back({start, false});
    while (!stack.empty()) {
      Entry& top = stack.back();
      auto it = memo_.find(top.v);
      if (!top.expanded) {
        if (it != memo_.end()) {
          if (it->second == kBusy) return kNone;  // reached again while still open: a cycle
          stack.pop_back();
          continue;
        }
        top.expanded = true;
        memo_.emplace(top.v, kBusy);
        const Vertex v = top.v;
        if (const SuccessorSet* s = g_.successors(v)) {
          for (const auto& w : *s) {
            if (num_of_(w) != kNone) continue;
            auto wi = memo_.find(w);
            if (wi == memo_.end()) {
              stack.push_back({w, false});
            } else if (wi->second == kBusy) {
              return kNone;
            }
          }
        }
        continue;
      }
      // Every successor outside the set has its list now.
      std::vector<std::uint32_t>& list = scratch_;
      list.clear();
      if (const SuccessorSet* s = g_.successors(top.v)) {
        for (const auto& w : *s) {
          std::uint32_t n = num_of_(w);
          if (n != kNone) {
            list.push_back(n);
          } else {
            const std::uint32_t sub = memo_.find(w)->second;
            list.insert(list.end(), list_begin(sub), list_end(sub));
          }
        }
      }
      std::sort(list.begin(), list.end());
      list.erase(std::unique(list.begin(), list.end()), list.end());
      it->second = static_cast<std::uint32_t>(list_start_.size() - 1);
      pool_.insert(pool_.end(), list.begin(), list.end());
      list_start_.push_back(pool_.size());
      stack.pop_back();
    }
    return memo_.find(start)->second;
  }

  struct Entry {
    Vertex v;
    bool expanded;
  };

  // List i is pool_[list_start_[i], list_start_[i + 1]): all in one vector, none allocated
  // on its own (a long file has a list for every deleted line).
  const std::uint32_t* list_begin(std::uint32_t i) const { return pool_.data() + list_start_[i]; }
  const std::uint32_t* list_end(std::uint32_t i) const { return pool_.data() + list_start_[i + 1]; }

  const FileGraph& g_;
  NumOf num_of_;
  GraphMap<Vertex, std::uint32_t> memo_;
  std::vector<std::uint32_t> pool_;
  std::vector<std::size_t> list_start_{0};
  std::vector<Entry> stack_;             // reach's walk, kept between calls
  std::vector<std::uint32_t> scratch_;   // the list being made
};

// The working set the single order built before it found the order branching (or not
// reaching every line): no needed atom in it, Start numbered 0, End 1, the atoms from 2 on in
// any order, and each vertex's bridged successors. The general ordering takes it over, so the
// bridging is not done twice.
struct BranchedSet {
  std::vector<Vertex> verts;
  std::vector<std::uint64_t> offset;  // successors of v: targets[offset[v], offset[v+1])
  std::vector<std::uint32_t> targets;
};

// The general ordering of such a set: the same sections as order_general gives its graph.
std::vector<Section> order_branched(BranchedSet set);

}  // namespace vek::graph::detail
