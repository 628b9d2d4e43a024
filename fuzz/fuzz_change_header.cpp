// The header-only change decoder: it accepts whatever the full decoder accepts, with the same
// metadata.
#include "core/objects/types.hpp"
#include "fuzz/change_fuzz.hpp"
#include "fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vek::ByteView input(data, size);
  auto header = vek::Change::decode_header(input);
  if (header) FUZZ_CHECK(header->tree_ops.empty() && header->edits.empty());
  vek::fuzzing::MadeUpTexts texts;
  auto full = vek::Change::decode(input, texts.source());
  if (full) {
    FUZZ_CHECK(header);
    FUZZ_CHECK(*header == vek::fuzzing::header_of(*full));
  }
  return 0;
}
