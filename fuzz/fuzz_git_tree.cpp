// Raw Git tree objects: whatever the bytes, parsing ends with entries or an error; each entry's
// mode is octal digits and its name holds no NUL, and the entries written back in Git's form
// read as the same entries.
#include <string>
#include <string_view>

#include "core/ops/git/tree_check.hpp"
#include "core/util/hex.hpp"
#include "fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the id length: SHA-1 or SHA-256.
  const std::size_t id_bytes = data[0] % 2 == 0 ? 20 : 32;
  const vek::ByteView raw(data + 1, size - 1);
  auto entries = vek::git::parse_tree_object(raw, id_bytes);
  if (!entries) {
    FUZZ_CHECK(!entries.error().to_string().empty());
    return 0;
  }
  vek::Bytes again;
  for (const auto& e : *entries) {
    FUZZ_CHECK(!e.mode.empty() && e.mode.find_first_not_of("01234567") == std::string::npos);
    FUZZ_CHECK(e.name.find('\0') == std::string::npos);
    FUZZ_CHECK(e.id.size() == id_bytes * 2);
    const std::string head = e.mode + " " + e.name;
    again.insert(again.end(), head.begin(), head.end());
    again.push_back(0);
    auto id = vek::hex::decode(e.id);
    FUZZ_CHECK(id && id->size() == id_bytes);
    again.insert(again.end(), id->begin(), id->end());
  }
  FUZZ_CHECK(again == vek::Bytes(raw.begin(), raw.end()));
  (void)vek::git::tree_entry_problem(*entries, "the root tree");
  return 0;
}
