#pragma once
// Whole descriptors read for a command: a commit message or a secret given on standard input.
#include <expected>
#include <string>

#include "core/error/io_error.hpp"

namespace vek::cli {

// Reads a whole descriptor; grows as the bytes arrive.
[[nodiscard]] std::expected<std::string, IoError> read_all(int fd);

}  // namespace vek::cli
