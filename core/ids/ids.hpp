/*
 * Defines one 16-byte value type and stamps out a distinct type for each kind of identifier
 * through an empty tag, so that passing one kind where another is expected does not compile. Text
 * conversion and randomness go through the untemplated functions in ids, which work on the bare
 * array. Ids compare bytewise and can be keys of both ordered and hashed containers.
 */
#pragma once
// The 16-byte identifiers: changes, tree nodes, workspaces and repositories.
#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/bytes.hpp"

namespace vek {

using Id16Bytes = std::array<std::uint8_t, 16>;

namespace ids {
std::string to_hex(const Id16Bytes& id);
std::optional<Id16Bytes> from_hex(std::string_view text);
// 16 bytes from the secure random source.
Id16Bytes random();
}  // namespace ids

template <class Tag>
struct Id16 {
  // Zero by default, which is what is_zero tests for.
  Id16Bytes bytes{};

  static Id16 from(const Id16Bytes& b) { return Id16{b}; }
  static Id16 random() { return Id16{ids::random()}; }
  static std::optional<Id16> from_hex(std::string_view text) {
    auto b = ids::from_hex(text);
    if (!b) return std::nullopt;
    return Id16{*b};
  }
  bool is_zero() const {
    for (auto b : bytes)
      if (b) return false;
    return true;
  }
  std::string to_hex() const { return ids::to_hex(bytes); }
  std::string to_hex_prefix(std::size_t n) const { return to_hex().substr(0, n < 32 ? n : 32); }
  // Empty text matches every id; more than 32 digits can match none.
  bool matches_prefix(std::string_view text) const { return text.size() <= 32 && to_hex().starts_with(text); }
  ByteView view() const { return bytes; }

  auto operator<=>(const Id16&) const = default;
  bool operator==(const Id16&) const = default;
};

struct ChangeIdTag {};
struct NodeIdTag {};
struct WorkspaceIdTag {};
struct RepoIdTag {};
using ChangeId = Id16<ChangeIdTag>;
using NodeId = Id16<NodeIdTag>;
using WorkspaceId = Id16<WorkspaceIdTag>;
using RepoId = Id16<RepoIdTag>;

// "NodeId(" + first 8 hex digits + ")".
std::string debug(const NodeId& id);

}  // namespace vek

template <class Tag>
struct std::hash<vek::Id16<Tag>> {
  std::size_t operator()(const vek::Id16<Tag>& id) const noexcept {
    std::uint64_t a, b;
    // Copied with memcpy because the byte array need not be aligned for a 64-bit load.
    std::memcpy(&a, id.bytes.data(), 8);
    std::memcpy(&b, id.bytes.data() + 8, 8);
    // Multiplying one half keeps the halves from simply cancelling: under a bare xor, every id
    // with two equal halves would hash to 0.
    return static_cast<std::size_t>(a ^ (b * 0x9e3779b97f4a7c15ULL));
  }
};
