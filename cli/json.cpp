/*
 * Builds the JSON output of the commands by joining strings, with no document tree in between.
 * Small encoders turn a hash, text, number or optional into finished JSON text, and json_object
 * and json_array put such pieces together without encoding them again. A builder therefore has to
 * encode each field exactly once: raw text passed as a value would break the output, and text
 * encoded twice would show its quotes. Results of the record builders are complete values
 * themselves and can serve as items of an outer array.
 */
#include "cli/json.hpp"

#include "core/portable/json.hpp"
#include "core/ops/workspace/workspaces.hpp"
#include "core/store/store.hpp"

namespace vek::cli {

// Keys are quoted here but values are copied as they stand, so line with 3 and text with an
// already quoted a give {"line":3,"text":"a"}. An empty list gives {}. The pairs hold views, often
// of temporary strings that live only until the calling expression ends; a field list stored in a
// variable first would be left with dangling views.
std::string json_object(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : fields) {
    if (!first) out += ',';
    first = false;
    out += portable::json_quote(key);
    out += ':';
    out += value;
  }
  return out + "}";
}

// Hands the items on as they are, so they must be JSON already; json_paths is the one to use for
// plain strings.
std::string json_array(std::span<const std::string> items) { return portable::json_array(items); }

std::string json_string(std::string_view text) { return portable::json_quote(text); }
std::string json_bool(bool value) { return value ? "true" : "false"; }
// Written as a bare number over the full 64-bit range; a reader that stores numbers as doubles
// loses exactness above 2^53.
std::string json_u64(std::uint64_t value) { return std::to_string(value); }
std::string json_hash(const Hash& hash) { return portable::json_hash(hash); }
std::string json_hashes(std::span<const Hash> hashes) { return portable::json_hashes(hashes); }
std::string json_paths(std::span<const std::string> paths) { return json_array_of(paths, json_string); }
// Absence is the bare word null, not a quoted string, here and in the two optional encoders that
// follow.
std::string json_opt_hash(const std::optional<Hash>& hash) { return hash ? json_hash(*hash) : "null"; }
std::string json_opt_string(const std::optional<std::string>& text) { return text ? json_string(*text) : "null"; }
std::string json_opt_u64(const std::optional<std::uint64_t>& value) { return value ? json_u64(*value) : "null"; }

// The quotes can be added by hand because hex digits need no escaping; each item is then ready for
// json_array.
std::vector<std::string> quoted_hex_item(std::span<const Hash> hashes) {
  std::vector<std::string> out;
  out.reserve(hashes.size());
  for (const Hash& h : hashes) out.push_back("\"" + h.to_hex() + "\"");
  return out;
}

// Appends to out without clearing it. The high half of a byte goes first and each byte gives two
// digits: 0xaf gives 10 and 15, hence af, and 0x05 gives 05 with its zero kept.
void push_hex(std::string& out, std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xf];
  }
}

// The snapshot flag is read from the end of the command text: commit (snapshot) gives true, commit
// gives false. Whoever writes these commands must keep that exact ending, or the flag changes.
std::string op_json(const Hash& id, const Op& op, bool current) {
  return json_object({{"id", json_hash(id)},
                      {"when_ms", json_u64(op.hlc.wall_ms)},
                      {"command", json_string(op.command)},
                      {"snapshot", json_bool(std::string_view(op.command).ends_with("(snapshot)"))},
                      {"current", json_bool(current)}});
}

// Only the first entry is marked current, so the caller must pass the current operation first. An
// empty span gives [].
std::string json_ops(std::span<const std::pair<Hash, Op>> ops) {
  std::string out = "[";
  for (std::size_t i = 0; i < ops.size(); ++i) {
    if (i) out += ',';
    out += op_json(ops[i].first, ops[i].second, i == 0);
  }
  return out + "]";
}

std::string tag_json(std::string_view name, const Hash& state, std::span<const Hash> heads, std::string_view message,
                     const std::optional<std::string>& signer) {
  return json_object({{"name", json_string(name)},
                      {"state", json_hash(state)},
                      {"heads", json_hashes(heads)},
                      {"message", json_string(message)},
                      {"signer", json_opt_string(signer)}});
}

std::string blame_line_json(std::uint64_t line, const ChangeId& change_id, const Hash& hash, std::uint32_t index,
                            std::string_view author, std::uint64_t when_ms) {
  return json_object({{"line", json_u64(line)},
                      {"change_id", json_string(change_id.to_hex())},
                      {"hash", json_hash(hash)},
                      {"index", json_u64(index)},
                      {"author", json_string(author)},
                      {"when_ms", json_u64(when_ms)}});
}

std::string hunk_json(std::uint64_t index, std::string_view path, std::string_view text) {
  return json_object({{"index", json_u64(index)}, {"path", json_string(path)}, {"text", json_string(text)}});
}

std::string hunk_line_json(std::uint64_t line, std::string_view text) {
  return json_object({{"line", json_u64(line)}, {"text", json_string(text)}});
}

// The two lists are treated differently: added holds plain text and is quoted here, while
// removed_lines must hold finished JSON values.
std::string hunk_range_json(std::uint64_t base_line, std::span<const std::string> added,
                            std::span<const std::string> removed_lines) {
  return json_object(
      {{"base_line", json_u64(base_line)}, {"added", json_paths(added)}, {"removed", json_array(removed_lines)}});
}

// Each hunk must be a finished JSON value. from is null when absent, so the key is present either
// way.
std::string diff_file_json(std::string_view path, std::string_view kind, const std::optional<std::string>& from,
                           std::span<const std::string> hunks) {
  return json_object({{"path", json_string(path)},
                      {"kind", json_string(kind)},
                      {"from", json_opt_string(from)},
                      {"hunks", json_array(hunks)}});
}

std::string show_file_json(std::string_view path, std::string_view kind, const std::optional<std::string>& from) {
  return json_object({{"path", json_string(path)}, {"kind", json_string(kind)}, {"from", json_opt_string(from)}});
}

std::string workspace_json(const WorkspaceId& id, std::string_view path, bool current,
                           const std::optional<Hash>& working_copy) {
  return json_object({{"id", json_string(id.to_hex())},
                      {"path", json_string(path)},
                      {"current", json_bool(current)},
                      {"working_copy", json_opt_hash(working_copy)}});
}

// The change recorded in each WorkspaceInfo is what appears under the key working_copy, null if
// there is none.
std::string json_workspaces(std::span<const WorkspaceInfo> workspaces) {
  return json_array_of(workspaces,
                       [](const WorkspaceInfo& w) { return workspace_json(w.id, w.path, w.current, w.change); });
}

// ahead and behind are null when not given, which keeps them distinct from a count of 0.
std::string json_bookmark(std::string_view name, std::span<const Hash> heads, bool current,
                          const std::optional<std::uint64_t>& ahead, const std::optional<std::uint64_t>& behind) {
  return json_object({{"name", json_string(name)},
                      {"heads", json_hashes(heads)},
                      {"current", json_bool(current)},
                      {"ahead", json_opt_u64(ahead)},
                      {"behind", json_opt_u64(behind)}});
}

// If the state cannot be read from the store, heads becomes an empty array and the error is not
// passed on, so the caller still gets a well-formed object.
std::string named_heads_json(Store& store, std::string_view name, const Hash& state) {
  auto heads = store.get_state(state);
  return json_object({{"name", json_string(name)}, {"heads", heads ? json_hashes(*heads) : "[]"}});
}

std::string remote_json(std::string_view name, std::string_view url, const std::optional<std::string>& ca,
                        std::span<const std::string> bookmarks) {
  return json_object({{"name", json_string(name)},
                      {"url", json_string(url)},
                      {"ca", json_opt_string(ca)},
                      {"bookmarks", json_array(bookmarks)}});
}

std::string fetched_ref_json(std::string_view name, std::span<const Hash> heads, std::uint64_t new_changes) {
  return json_object({{"name", json_string(name)}, {"heads", json_hashes(heads)}, {"new", json_u64(new_changes)}});
}

// state is a string in every case: the hex hash only when the push succeeded and a state was
// given, otherwise an empty string. It is never null, unlike fields written by json_opt_hash.
std::string push_result_json(std::string_view name, bool ok, std::string_view reason,
                             const std::optional<Hash>& state) {
  return json_object({{"name", json_string(name)},
                      {"ok", json_bool(ok)},
                      {"reason", json_string(reason)},
                      {"state", json_string(ok && state ? state->to_hex() : "")}});
}

// Shares the push result's shape so that readers parse both alike; with no state passed, that
// field is always the empty string.
std::string delete_result_json(std::string_view name, bool ok, std::string_view reason) {
  return push_result_json(name, ok, reason, std::nullopt);
}

// pin and actual are inserted unencoded, so the caller must pass them as finished JSON, quotes
// included if they are strings. A missing actual becomes null. path and url are plain text and are
// encoded here.
std::string subrepo_json(std::string_view path, std::string_view pin, const std::optional<std::string>& actual,
                         bool at_pin, bool dirty, bool committed, const std::optional<std::string>& url) {
  return json_object({{"path", json_string(path)},
                      {"pin", pin},
                      {"actual", actual ? std::string_view(*actual) : std::string_view("null")},
                      {"at_pin", json_bool(at_pin)},
                      {"dirty", json_bool(dirty)},
                      {"committed", json_bool(committed)},
                      {"url", json_opt_string(url)}});
}

std::string identity_json(const KeyId& key, std::string_view name, std::string_view email) {
  return json_object({{"key", json_string(key.to_hex())}, {"name", json_string(name)}, {"email", json_string(email)}});
}

// keys must be JSON values already, while pattern and require are plain text quoted here.
std::string policy_rule_json(std::string_view pattern, std::span<const std::string> keys, std::uint64_t threshold,
                             std::string_view require, bool allow_conflicts) {
  return json_object({{"pattern", json_string(pattern)},
                      {"keys", json_array(keys)},
                      {"threshold", json_u64(threshold)},
                      {"require", json_string(require)},
                      {"allow_conflicts", json_bool(allow_conflicts)}});
}

std::string fsck_problem_json(bool error, const std::optional<Hash>& object, std::string_view what) {
  return json_object({{"severity", json_string(error ? "error" : "warning")},
                      {"object", json_opt_hash(object)},
                      {"what", json_string(what)}});
}

std::string doctor_check_json(std::string_view area, int health, std::string_view message,
                              const std::optional<std::string>& hint) {
  // 0 and anything below it read as ok, 1 as warning, and 2 or more as fail.
  std::string_view word = health <= 0 ? "ok" : health == 1 ? "warning" : "fail";
  return json_object({{"area", json_string(area)},
                      {"health", json_string(word)},
                      {"message", json_string(message)},
                      {"hint", json_opt_string(hint)}});
}

}  // namespace vek::cli
