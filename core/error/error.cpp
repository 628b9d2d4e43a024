/*
 * Builds the errors that carry plain text or a missing dependency, and renders an error by asking
 * the payload behind `detail`. Those two payload types are private to this file, so other code
 * makes them through `msg` and `state_hex`. An error without a payload gives empty texts and no
 * causes.
 */
#include "core/error/error.hpp"

#include "core/util/quote.hpp"

namespace vek {
namespace {

struct MessageText {
  std::string text;
  const std::string& to_string() const { return text; }
  std::vector<std::string> causes() const { return {}; }
  std::string debug() const { return debug_quote(text); }
};

struct MissingDependency {
  std::string change, missing;  // hex
  std::string to_string() const {
    return "change " + change + " depends on " + missing + ", which is not in the state";
  }
  std::vector<std::string> causes() const { return {}; }
  // The missing hash comes first here, the reverse of `to_string`: change aa lacking bb shows as
  // State(bb, aa).
  std::string debug() const { return missing + ", " + change; }
};

const char* kind_name(Error::Kind k) {
  switch (k) {
    case Error::Kind::Io: return "Io";
    case Error::Kind::Store: return "Store";
    case Error::Kind::Object: return "Object";
    case Error::Kind::State: return "State";
    case Error::Kind::Msg: return "Msg";
  }
  // Reached only by a value outside the enumeration.
  return "";
}

}  // namespace

std::string ErrorPayload<IoError>::text() const { return "io: " + value.to_string(); }
std::vector<std::string> ErrorPayload<IoError>::causes() const { return {}; }
std::string ErrorPayload<IoError>::debug() const { return debug_quote(value.to_string()); }

Error Error::state_hex(std::string change, std::string missing) {
  return of(Kind::State, MissingDependency{std::move(change), std::move(missing)});
}

Error Error::msg(std::string m) { return of(Kind::Msg, MessageText{std::move(m)}); }

// The reference points into the shared payload, so it lasts only while some Error holds that
// payload; the static fallback lasts for the whole program.
const IoError& Error::io() const {
  static const IoError none{};
  const IoError* e = as<IoError>();
  return e ? *e : none;
}

const std::string& Error::message() const {
  static const std::string none;
  const MessageText* m = as<MessageText>();
  return m ? m->text : none;
}

std::string Error::to_string() const { return detail ? detail->text() : ""; }

std::vector<std::string> Error::causes() const { return detail ? detail->causes() : std::vector<std::string>{}; }

std::string Error::debug() const {
  if (!detail) return "";
  return std::string(kind_name(kind)) + "(" + detail->debug() + ")";
}

}  // namespace vek
