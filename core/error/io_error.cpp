#include "core/error/io_error.hpp"

#include <cstring>

namespace vek {

IoError IoError::from_errno(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return IoError{err, std::string(text) + " (os error " + std::to_string(err) + ")"};
}

IoError IoError::named(std::string_view op, std::string_view path) && {
  std::string prefix = std::string(op) + " " + std::string(path) + ": ";
  named_prefix = prefix.size();
  message = prefix + message;
  return std::move(*this);
}

}  // namespace vek
