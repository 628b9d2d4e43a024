#pragma once
// Every failure of the object store. Texts name objects by their full 64-digit hash.
#include <optional>
#include <string>
#include <vector>

#include "core/error/io_error.hpp"
#include "core/hash/hash.hpp"
#include "core/objects/object_error.hpp"

namespace vek {

inline constexpr std::uint64_t kMaxObjectSize = 1ULL << 30;

struct StoreError {
  enum class Kind : std::uint8_t { Io, Corrupt, Object, WrongType, NotFound, TooLarge };
  Kind kind;
  IoError io{};          // Io
  Hash hash{};           // Corrupt, WrongType, NotFound
  std::string detail{};                 // Corrupt: the detail; WrongType: found kind; TooLarge: kind
  std::string expected{};               // WrongType: expected kind
  std::optional<ObjectError> object{};  // Object
  std::uint64_t size = 0;               // TooLarge
  std::uint32_t limit = 0;              // TooLarge

  static StoreError from_io(IoError e) { return {Kind::Io, std::move(e)}; }
  static StoreError corrupt(const Hash& h, std::string detail) {
    return {Kind::Corrupt, {}, h, std::move(detail)};
  }
  static StoreError from_object(ObjectError e) {
    StoreError s{Kind::Object};
    s.object = std::move(e);
    return s;
  }
  static StoreError wrong_type(const Hash& h, std::string found, std::string expected) {
    return {Kind::WrongType, {}, h, std::move(found), std::move(expected)};
  }
  static StoreError not_found(const Hash& h) { return {Kind::NotFound, {}, h}; }
  static StoreError too_large(std::string kind, std::uint64_t size) {
    StoreError s{Kind::TooLarge};
    s.detail = std::move(kind);
    s.size = size;
    s.limit = static_cast<std::uint32_t>(kMaxObjectSize);
    return s;
  }

  // A read that found nothing where the pack list said, or nothing at all: another process may
  // have repacked since the list was read.
  bool vanished() const { return kind == Kind::NotFound || (kind == Kind::Io && io.not_found()); }

  std::string to_string() const;
  // What a report adds after the text: nothing, since the text holds its cause already.
  std::vector<std::string> causes() const;
  // The text, quoted.
  std::string debug() const;
};

}  // namespace vek
