#pragma once
// The core's error: every core operation returns its result or one of these. An error is its
// kind and a shared, immutable payload, so that a Result<T> is barely larger than its T.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "core/error/io_error.hpp"

namespace vek {

// What an error holds beyond its kind. The failure types of the layers above (StoreError,
// ObjectError) are held in an ErrorPayload, so this layer needs none of their headers, only
// their three texts: to_string(), causes() and debug() (the form inside the kind's parentheses).
struct ErrorDetail {
  virtual ~ErrorDetail() = default;
  virtual std::string text() const = 0;
  virtual std::vector<std::string> causes() const = 0;
  virtual std::string debug() const = 0;
};

template <class T>
struct ErrorPayload final : ErrorDetail {
  explicit ErrorPayload(T v) : value(std::move(v)) {}
  T value;
  std::string text() const override { return value.to_string(); }
  std::vector<std::string> causes() const override { return value.causes(); }
  std::string debug() const override { return value.debug(); }
};

// An I/O failure reads "io: <text>"; the text is the whole story, so it has no further cause.
template <>
struct ErrorPayload<IoError> final : ErrorDetail {
  explicit ErrorPayload(IoError v) : value(std::move(v)) {}
  IoError value;
  std::string text() const override;
  std::vector<std::string> causes() const override;
  std::string debug() const override;
};

struct Error {
  enum class Kind : std::uint8_t { Io, Store, Object, State, Msg };
  Kind kind;
  std::shared_ptr<const ErrorDetail> detail;

  template <class T>
  static Error of(Kind kind, T payload) {
    return {kind, std::make_shared<const ErrorPayload<T>>(std::move(payload))};
  }
  static Error from_io(IoError e) { return of(Kind::Io, std::move(e)); }
  static Error from_errno(int err) { return from_io(IoError::from_errno(err)); }
  // A StoreError or an ObjectError, whose headers the caller has.
  template <class StoreFailure>
  static Error from_store(StoreFailure e) {
    return of(Kind::Store, std::move(e));
  }
  template <class ObjectFailure>
  static Error from_object(ObjectFailure e) {
    return of(Kind::Object, std::move(e));
  }
  // A change whose dependency `missing` is not in the state; the hashes are kept as their hex.
  template <class HashT>
  static Error state(const HashT& change, const HashT& missing) {
    return state_hex(change.to_hex(), missing.to_hex());
  }
  static Error state_hex(std::string change, std::string missing);
  static Error msg(std::string m);

  // The payload when it is a T, else null.
  template <class T>
  const T* as() const {
    auto* p = dynamic_cast<const ErrorPayload<T>*>(detail.get());
    return p ? &p->value : nullptr;
  }
  // The I/O failure of an Io error; an empty one (code 0, no text) for every other kind.
  const IoError& io() const;
  // The text of a Msg error; empty for every other kind.
  const std::string& message() const;

  std::string to_string() const;
  // The kind's name and its payload in parentheses, e.g. Msg("no bookmark x").
  std::string debug() const;
  // The chain of underlying causes' texts, outermost first.
  std::vector<std::string> causes() const;
};

// Errors travel in every Result: a kind and one shared pointer, never the payload itself.
static_assert(sizeof(Error) <= 32);

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail_msg(std::string m) { return std::unexpected(Error::msg(std::move(m))); }

}  // namespace vek
