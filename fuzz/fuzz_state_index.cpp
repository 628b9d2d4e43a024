// State index bytes from arbitrary input: reading never crashes; whatever reads writes bytes
// that read again and write the same bytes.
#include <cstddef>
#include <cstdint>

#include "core/flat/index.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // gc's in-place read of the file records' base blobs, from an offset the first two bytes give.
  if (size >= 2) {
    const std::size_t at = static_cast<std::size_t>(data[0]) | (static_cast<std::size_t>(data[1]) << 8);
    (void)vek::flat::read_index_base_blobs(vek::ByteView(data + 2, size - 2), at);
  }
  auto s = vek::flat::read_index(vek::ByteView(data, size));
  if (!s) return 0;
  // The tables stay undecoded until used; a damaged block is a program stop by design (the
  // repository checks the bytes' hash first), so only well-formed tables are written again.
  auto tables = vek::tree::read_index_tables(s->tree.index_bytes()->tables);
  if (!tables) return 0;
  auto first = vek::flat::write_index(*s);
  if (!first) return 0;
  auto again = vek::flat::read_index(*first);
  if (!again) __builtin_trap();
  auto second = vek::flat::write_index(*again);
  if (!second || *second != *first) __builtin_trap();
  return 0;
}
