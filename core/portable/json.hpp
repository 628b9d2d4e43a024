#pragma once
// Hand-written JSON for `--json` output and hook payloads. Hook programs and scripts read
// these bytes, so the form is fixed: no whitespace anywhere, and only the escapes below.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/hash/hash.hpp"
#include "core/ids/ids.hpp"

namespace vek::portable {

// A JSON string literal: \t \n \r \" \\, every other character below U+0020 as \u00xx
// (lowercase hex, so backspace is \u0008), everything else unchanged. The input should be
// UTF-8; a byte sequence that is not is written as U+FFFD so the output stays valid JSON.
[[nodiscard]] std::string json_quote(std::string_view text);

// "[" + the rendered items joined by "," + "]".
template <class Items, class Render>
[[nodiscard]] std::string json_array(const Items& items, Render&& render) {
  std::string out = "[";
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ',';
    first = false;
    out += std::invoke(render, item);
  }
  out += ']';
  return out;
}

// Items that already hold JSON text, written as they are.
[[nodiscard]] std::string json_array(std::span<const std::string> rendered);

// The names of a file change's kind, by code: 0 Added, 1 Modified, 2 Removed, 3 Renamed,
// 4 ModeChanged, 5 ConflictEdited, 6 Resolved; none for any other code.
[[nodiscard]] std::optional<std::string_view> change_kind_name(std::uint8_t code);

// The item renderings shared by the JSON reports and hook payloads.
[[nodiscard]] std::string json_id16(const Id16Bytes& id);  // Q(32 hex digits)
[[nodiscard]] std::string json_hash(const Hash& h);        // Q(64 hex digits)
// {"path":Q(path),"status":Q(kind_name)}
[[nodiscard]] std::string json_path_change(std::string_view path, std::string_view kind_name);
// A change of a state: Q(its ChangeId) when the state holds it, else Q(the full hash).
[[nodiscard]] std::string json_state_change(const Hash& change, const std::optional<ChangeId>& id);
[[nodiscard]] std::string json_hashes(std::span<const Hash> hashes);
[[nodiscard]] std::string json_texts(std::span<const std::string> texts);
// {"change_id":Q(id),"hash":Q(hash),"paths":[Q(path),...]}
[[nodiscard]] std::string json_change_paths(const Hash& change, const ChangeId& id,
                                            std::span<const std::string> paths);
// {"name":Q(name),"heads":[Q(hash),...]}
[[nodiscard]] std::string json_named_heads(std::string_view name, std::span<const Hash> heads);

}  // namespace vek::portable
