// The bisect state files, read leniently from whatever `.vek/bisect/` holds: the first byte
// picks the reader. What a reader keeps must read back the same once written.
#include <string>
#include <string_view>

#include "core/ops/bisect/bisect_state.hpp"
#include "fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 2 == 0) {
    auto hashes = vek::bisect::parse_hashes(text);
    FUZZ_CHECK(vek::bisect::parse_hashes(vek::bisect::join_hex(hashes)) == hashes);
  } else {
    auto numbers = vek::bisect::parse_numbers(text);
    std::string written;
    for (auto n : numbers) written += std::to_string(n) + " ";
    FUZZ_CHECK(vek::bisect::parse_numbers(written) == numbers);
  }
  for (std::string_view word : vek::bisect::words(text)) FUZZ_CHECK(!word.empty());
  return 0;
}
