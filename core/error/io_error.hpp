#pragma once
// An operating-system I/O failure: the errno and its text, or a message of the kind "other".
#include <cerrno>
#include <cstddef>
#include <string>
#include <string_view>

namespace vek {

struct IoError {
  int code = 0;         // errno; 0 for the kind "other"
  std::string message;  // the text shown
  // Length of the "op PATH: " start of `message` that the file system put before the
  // reason, 0 when it named no file: context from the caller replaces it.
  std::size_t named_prefix = 0;

  static IoError from_errno(int err);
  // The failure of `op` on `path` as the system reports it: "op PATH: reason", the path told
  // once (the prefix is `named_prefix` long).
  static IoError at(int err, std::string_view op, std::string_view path) { return from_errno(err).named(op, path); }
  // This error with that "op PATH: " prefix put before its text.
  IoError named(std::string_view op, std::string_view path) &&;
  static IoError other(std::string msg) { return IoError{0, std::move(msg)}; }
  bool not_found() const { return code == ENOENT; }
  const std::string& to_string() const { return message; }
};

}  // namespace vek
