#pragma once
// The hand-written JSON of `--json`: one document on one line, keys in a fixed order, no
// blanks. A value is held as its finished text; writers join finished texts.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/hash/hash.hpp"
#include "core/repo/op.hpp"

namespace vek {
class Store;
struct WorkspaceInfo;
}

namespace vek::cli {

// {"key":value,...} with the pairs in the order given; values are finished JSON texts.
std::string json_object(std::initializer_list<std::pair<std::string_view, std::string_view>> fields);
// [item,...] of finished values.
std::string json_array(std::span<const std::string> items);
// Every item through `render`, which gives finished values.
template <class Items, class Render>
std::string json_array_of(const Items& items, Render&& render) {
  std::string out = "[";
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ',';
    first = false;
    out += render(item);
  }
  return out + "]";
}

// A JSON string of the text (bytes read as UTF-8, invalid sequences as U+FFFD).
std::string json_string(std::string_view text);
std::string json_bool(bool value);
std::string json_u64(std::uint64_t value);
std::string json_hash(const Hash& hash);  // 64 hex digits, quoted
std::string json_hashes(std::span<const Hash> hashes);
inline std::string json_hash_list(std::span<const Hash> hashes) { return json_hashes(hashes); }
std::string json_paths(std::span<const std::string> paths);
std::string json_opt_hash(const std::optional<Hash>& hash);
std::string json_opt_string(const std::optional<std::string>& text);
std::string json_opt_u64(const std::optional<std::uint64_t>& value);
// Each hash's full hex between double quotes.
std::vector<std::string> quoted_hex_item(std::span<const Hash> hashes);
// Appends two lowercase hex digits per byte.
void push_hex(std::string& out, std::span<const std::uint8_t> bytes);

// ---- shared records

// {"id","when_ms","command","snapshot","current"}
std::string op_json(const Hash& id, const Op& op, bool current);
// The op log, newest first: only the first is current.
std::string json_ops(std::span<const std::pair<Hash, Op>> ops);
// {"name","state","heads","message","signer"}
std::string tag_json(std::string_view name, const Hash& state, std::span<const Hash> heads, std::string_view message,
                     const std::optional<std::string>& signer);
// {"line","change_id","hash","index","author","when_ms"}
std::string blame_line_json(std::uint64_t line, const ChangeId& change_id, const Hash& hash, std::uint32_t index,
                            std::string_view author, std::uint64_t when_ms);
// {"index","path","text"}
std::string hunk_json(std::uint64_t index, std::string_view path, std::string_view text);
// {"line","text"}
std::string hunk_line_json(std::uint64_t line, std::string_view text);
// {"base_line","added","removed"}; `removed` holds finished hunk lines.
std::string hunk_range_json(std::uint64_t base_line, std::span<const std::string> added,
                            std::span<const std::string> removed_lines);
// {"path","kind","from","hunks"}; `hunks` holds finished hunk ranges.
std::string diff_file_json(std::string_view path, std::string_view kind, const std::optional<std::string>& from,
                           std::span<const std::string> hunks);
// {"path","kind","from"}
std::string show_file_json(std::string_view path, std::string_view kind, const std::optional<std::string>& from);
// {"id","path","current","working_copy"}
std::string workspace_json(const WorkspaceId& id, std::string_view path, bool current,
                           const std::optional<Hash>& working_copy);
// The workspace list, each entry as workspace_json.
std::string json_workspaces(std::span<const WorkspaceInfo> workspaces);
// {"name","heads","current","ahead","behind"}
std::string json_bookmark(std::string_view name, std::span<const Hash> heads, bool current,
                          const std::optional<std::uint64_t>& ahead, const std::optional<std::uint64_t>& behind);
// {"name","heads"}: the heads of the state object `state`, "[]" when it cannot be read.
std::string named_heads_json(Store& store, std::string_view name, const Hash& state);
// {"name","url","ca","bookmarks"}; `bookmarks` holds finished named heads.
std::string remote_json(std::string_view name, std::string_view url, const std::optional<std::string>& ca,
                        std::span<const std::string> bookmarks);
// {"name","heads","new"}
std::string fetched_ref_json(std::string_view name, std::span<const Hash> heads, std::uint64_t new_changes);
// {"name","ok","reason","state"}: the state's hex only when ok and known, else "".
std::string push_result_json(std::string_view name, bool ok, std::string_view reason,
                             const std::optional<Hash>& state);
// {"name","ok","reason","state"} with "state" always "".
std::string delete_result_json(std::string_view name, bool ok, std::string_view reason);
// {"path","pin","actual","at_pin","dirty","committed","url"}; pins are finished records.
std::string subrepo_json(std::string_view path, std::string_view pin, const std::optional<std::string>& actual,
                         bool at_pin, bool dirty, bool committed, const std::optional<std::string>& url);
// {"key","name","email"}
std::string identity_json(const KeyId& key, std::string_view name, std::string_view email);
// {"pattern","keys","threshold","require","allow_conflicts"}; `keys` holds finished key records.
std::string policy_rule_json(std::string_view pattern, std::span<const std::string> keys, std::uint64_t threshold,
                             std::string_view require, bool allow_conflicts);
// {"severity","object","what"}
std::string fsck_problem_json(bool error, const std::optional<Hash>& object, std::string_view what);
// {"area","health","message","hint"} with health 0 ok, 1 warning, 2 fail.
std::string doctor_check_json(std::string_view area, int health, std::string_view message,
                              const std::optional<std::string>& hint);

}  // namespace vek::cli
