// Records read from git: rev-list lines, tree listings and change-id trailers. Whatever the bytes,
// parsing ends with entries or an error, and every entry keeps the shape Git gives it.
#include <string_view>

#include "core/ops/git/readers.hpp"
#include "core/util/hex.hpp"
#include "fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto entries = vek::git::parse_rev_list(text)) {
    for (const auto& e : *entries) {
      FUZZ_CHECK((e.sha.size() == 40 || e.sha.size() == 64) && vek::hex::is_lower_hex(e.sha));
      for (const auto& p : e.parents) FUZZ_CHECK((p.size() == 40 || p.size() == 64) && vek::hex::is_lower_hex(p));
    }
  }
  for (const auto& [path, entry] : vek::git::parse_ls_tree(text)) {
    FUZZ_CHECK(path.find('\0') == std::string::npos);
    FUZZ_CHECK(entry.first.find(' ') == std::string::npos && entry.second.find(' ') == std::string::npos);
  }
  (void)vek::git::import_change_id("0", text);
  return 0;
}
