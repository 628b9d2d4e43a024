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

// The same bridged successors for a working set whose atoms are numbered by their place in the
// graph's atom table (the single order's numbering, `number`, kNone outside the set): what an
// atom outside the set reaches is kept by its place rather than in a map keyed by vertex, each
// one's successors are looked up once, and a line outside the set whose only successor is
// another outside it shares that one's list instead of copying it (the lines of a deleted run
// all reach the same lines). Lines that are no atom of the table (an edge to an unknown atom)
// are left to `Bridger`: `targets` answers Unplaced.
class PlacedBridger {
 public:
  enum class Result : std::uint8_t { Ok, Cycle, Unplaced };

  PlacedBridger(const FileGraph& g, const std::vector<std::uint32_t>& number)
      : g_(g), number_(number), memo_(number.size(), kUnseen) {}

  // Appends the bridged successors of `v` (sorted, unique) to `out`, as Bridger::targets does.
  // Cycle where Bridger::targets answers false.
  Result targets(const Vertex& v, std::vector<std::uint32_t>& out) {
    const std::size_t base = out.size();
    const SuccessorSet* s = g_.successors(v);
    if (s == nullptr) return Result::Ok;
    for (const auto& w : *s) {
      const Kid k = classify(w);
      if (k.kind == Kid::Unplaced) return Result::Unplaced;
      if (k.kind == Kid::Member) {
        out.push_back(k.value);
        continue;
      }
      const std::uint32_t li = reach(k.value);
      if (li == kCycle) return Result::Cycle;
      if (li == kUnplacedList) return Result::Unplaced;
      out.insert(out.end(), list_begin(li), list_end(li));
    }
    if (out.size() - base > 1) {
      std::sort(out.begin() + static_cast<std::ptrdiff_t>(base), out.end());
      out.erase(std::unique(out.begin() + static_cast<std::ptrdiff_t>(base), out.end()), out.end());
    }
    return Result::Ok;
  }

 private:
  static constexpr std::uint32_t kUnseen = UINT32_MAX;
  static constexpr std::uint32_t kBusy = UINT32_MAX - 1;
  static constexpr std::uint32_t kCycle = UINT32_MAX - 2;
  static constexpr std::uint32_t kUnplacedList = UINT32_MAX - 3;

  // A successor: a member's number, or the place of an atom outside the set.
  struct Kid {
    enum Kind : std::uint8_t { Member, Outside, Unplaced } kind;
    std::uint32_t value;
  };

  Kid classify(const Vertex& w) const {
    if (w.is_start()) return {Kid::Member, 0};
    if (w.is_end()) return {Kid::Member, 1};
    const auto& atoms = g_.atoms();
    auto it = atoms.find(w.atom);
    if (it == atoms.end()) return {Kid::Unplaced, 0};
    const auto place = static_cast<std::uint32_t>(it - atoms.begin());
    const std::uint32_t n = number_[place];
    return n != kNone ? Kid{Kid::Member, n} : Kid{Kid::Outside, place};
  }

  // The index of the list of the atom outside the set at `start`; kCycle on a cycle.
  std::uint32_t reach(std::uint32_t start) {
    if (const std::uint32_t m = memo_[start]; m != kUnseen) return m == kBusy ? kCycle : m;
    stack_.clear();
    stack_.push_back({start, false, 0});
    while (!stack_.empty()) {
      const std::size_t at = stack_.size() - 1;
      const std::uint32_t place = stack_[at].place;
      if (!stack_[at].expanded) {
        if (const std::uint32_t m = memo_[place]; m != kUnseen) {
          if (m == kBusy) return kCycle;  // reached again while still open
          stack_.pop_back();
          continue;
        }
        stack_[at].expanded = true;
        stack_[at].kids_from = kids_.size();
        memo_[place] = kBusy;
        const Vertex v{Vertex::Tag::Atom, g_.atoms().begin()[place].first};
        if (const SuccessorSet* s = g_.successors(v)) {
          for (const auto& w : *s) {
            const Kid k = classify(w);
            if (k.kind == Kid::Unplaced) return kUnplacedList;
            kids_.push_back(k);
            if (k.kind != Kid::Outside) continue;
            if (memo_[k.value] == kUnseen) stack_.push_back({k.value, false, 0});
            else if (memo_[k.value] == kBusy) return kCycle;
          }
        }
        continue;
      }
      // Every successor outside the set has its list now; the kids of the entries above this
      // one are gone with them.
      const std::size_t from = stack_[at].kids_from;
      if (kids_.size() - from == 1 && kids_[from].kind == Kid::Outside) {
        memo_[place] = memo_[kids_[from].value];
      } else {
        std::vector<std::uint32_t>& list = scratch_;
        list.clear();
        for (std::size_t i = from; i < kids_.size(); ++i) {
          const Kid& k = kids_[i];
          if (k.kind == Kid::Member) {
            list.push_back(k.value);
          } else {
            const std::uint32_t sub = memo_[k.value];
            list.insert(list.end(), list_begin(sub), list_end(sub));
          }
        }
        std::sort(list.begin(), list.end());
        list.erase(std::unique(list.begin(), list.end()), list.end());
        memo_[place] = static_cast<std::uint32_t>(list_start_.size() - 1);
        pool_.insert(pool_.end(), list.begin(), list.end());
        list_start_.push_back(pool_.size());
      }
      kids_.resize(from);
      stack_.pop_back();
    }
    return memo_[start];
  }

  struct Entry {
    std::uint32_t place;
    bool expanded;
    std::size_t kids_from;  // where its successors start in kids_, once expanded
  };

  const std::uint32_t* list_begin(std::uint32_t i) const { return pool_.data() + list_start_[i]; }
  const std::uint32_t* list_end(std::uint32_t i) const { return pool_.data() + list_start_[i + 1]; }

  const FileGraph& g_;
  const std::vector<std::uint32_t>& number_;
  std::vector<std::uint32_t> memo_;  // by place: kUnseen, kBusy or the index of its list
  std::vector<std::uint32_t> pool_;
  std::vector<std::size_t> list_start_{0};
  std::vector<Entry> stack_;
  std::vector<Kid> kids_;  // the successors of the expanded entries of the walk, in stack order
  std::vector<std::uint32_t> scratch_;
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
