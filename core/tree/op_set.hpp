#pragma once
// A small sorted set of op ids: most nodes have one placement and one mode op, held without
// an allocation of their own.
#include <span>
#include <variant>
#include <vector>

#include "core/objects/types.hpp"

namespace vek {

class OpSet {
 public:
  bool empty() const { return std::holds_alternative<std::monostate>(v_); }
  std::size_t size() const;
  bool contains(const OpId& op) const;
  void insert(const OpId& op);
  void remove(const OpId& op);
  // Ascending.
  std::span<const OpId> ops() const;
  bool operator==(const OpSet&) const = default;

 private:
  std::variant<std::monostate, OpId, std::vector<OpId>> v_;
};

}  // namespace vek
