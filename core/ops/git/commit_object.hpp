#pragma once
// A Git commit object read from its raw bytes: the headers Git writes, then a blank line and the
// message as it is. The message is free text, so it is never split on anything but that blank line.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/error.hpp"

namespace vek::git {

struct GitCommitObject {
  std::string tree;
  std::vector<std::string> parents;  // the object's own, in order
  std::string author_name;           // as Git writes it, trailing blanks dropped
  std::string author_email;
  std::uint64_t author_time = 0;     // seconds since the epoch; 0 when not a number
  std::string encoding;              // the "encoding" header; empty when there is none
  std::string message;               // every byte after the blank line
};

// The commit SHA's raw bytes RAW; a malformed object fails with an error naming SHA.
[[nodiscard]] Result<GitCommitObject> parse_commit_object(std::string_view sha, std::string_view raw);

// A Git object name: 40 (SHA-1) or 64 (SHA-256) lowercase hex digits.
bool is_object_name(std::string_view s);

}  // namespace vek::git
