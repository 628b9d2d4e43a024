/*
 * Keeps the set in one of three forms: nothing, one id held inline, or a sorted vector of two or
 * more. insert and remove switch between the forms as the size changes, so equal sets have equal
 * forms, which the defaulted comparison relies on. contains searches the sorted view that ops
 * gives of any form.
 */
#include "core/tree/op_set.hpp"

#include <algorithm>

namespace vek {

std::size_t OpSet::size() const {
  if (std::holds_alternative<OpId>(v_)) return 1;
  if (auto* list = std::get_if<std::vector<OpId>>(&v_)) return list->size();
  return 0;
}

bool OpSet::contains(const OpId& op) const {
  auto s = ops();
  return std::binary_search(s.begin(), s.end(), op);
}

void OpSet::insert(const OpId& op) {
  if (empty()) {
    v_ = op;
  } else if (auto* one = std::get_if<OpId>(&v_)) {
    if (*one == op) return;
    OpId a = *one;
    v_ = a < op ? std::vector<OpId>{a, op} : std::vector<OpId>{op, a};
  } else {
    auto& list = std::get<std::vector<OpId>>(v_);
    auto it = std::lower_bound(list.begin(), list.end(), op);
    if (it != list.end() && *it == op) return;
    list.insert(it, op);
  }
}

void OpSet::remove(const OpId& op) {
  if (auto* one = std::get_if<OpId>(&v_)) {
    if (*one == op) v_ = std::monostate{};
  } else if (auto* list = std::get_if<std::vector<OpId>>(&v_)) {
    auto it = std::lower_bound(list->begin(), list->end(), op);
    if (it == list->end() || *it != op) return;
    list->erase(it);
    if (list->size() == 1) {
      // Copied out first, because assigning to v_ destroys the vector that front() refers into.
      OpId last = list->front();
      v_ = last;
    } else if (list->empty()) {
      v_ = std::monostate{};
    }
  }
}

std::span<const OpId> OpSet::ops() const {
  // The span points into this set, so changing the set can invalidate it.
  if (auto* one = std::get_if<OpId>(&v_)) return {one, 1};
  if (auto* list = std::get_if<std::vector<OpId>>(&v_)) return *list;
  return {};
}

}  // namespace vek
