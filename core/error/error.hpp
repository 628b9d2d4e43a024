#pragma once
// The core's error: every core operation returns its result or one of these.
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/error/io_error.hpp"
#include "core/hash/hash.hpp"
#include "core/objects/object_error.hpp"
#include "core/store/store_error.hpp"

namespace vek {

struct Error {
  enum class Kind : std::uint8_t { Io, Store, Object, State, Msg };
  Kind kind;
  IoError io{};
  std::optional<StoreError> store{};
  std::optional<ObjectError> object{};
  Hash change{}, missing{};  // State: a change and its dependency that is not in the state
  std::string message{};     // Msg

  static Error from_io(IoError e) { return {Kind::Io, std::move(e)}; }
  static Error from_errno(int err) { return from_io(IoError::from_errno(err)); }
  static Error from_store(StoreError e) {
    Error r{Kind::Store};
    r.store = std::move(e);
    return r;
  }
  static Error from_object(ObjectError e) {
    Error r{Kind::Object};
    r.object = std::move(e);
    return r;
  }
  static Error state(const Hash& change, const Hash& missing) {
    Error r{Kind::State};
    r.change = change;
    r.missing = missing;
    return r;
  }
  static Error msg(std::string m) {
    Error r{Kind::Msg};
    r.message = std::move(m);
    return r;
  }

  std::string to_string() const;
  // The kind's name and its payload in parentheses, e.g. Msg("no bookmark x").
  std::string debug() const;
  // The chain of underlying causes' texts, outermost first.
  std::vector<std::string> causes() const;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail_msg(std::string m) { return std::unexpected(Error::msg(std::move(m))); }

}  // namespace vek
