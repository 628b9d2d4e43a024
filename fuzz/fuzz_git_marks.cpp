// The Git bridge's marks files (`git-marks` is written by git): the first byte picks the
// reader. What a reader keeps must write back to lines it reads the same way.
#include <string>
#include <string_view>

#include "core/ids/hash_lines.hpp"
#include "core/ops/git/marks.hpp"
#include "fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto marks = vek::git::parse_hash_numbers(text);
      FUZZ_CHECK(vek::git::parse_hash_numbers(vek::ids::hash_value_lines(marks)) == marks);
      break;
    }
    case 1: {
      auto states = vek::git::parse_states(text);
      for (const auto& [state, commit] : states) FUZZ_CHECK(commit.find('\n') == std::string::npos);
      break;
    }
    default: {
      auto marks = vek::git::parse_git_marks(text);
      for (const auto& [mark, commit] : marks) FUZZ_CHECK(commit.find('\n') == std::string::npos);
      break;
    }
  }
  return 0;
}
