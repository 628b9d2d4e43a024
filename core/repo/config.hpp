#pragma once
// The effective configuration: built-in defaults, then the per-user `config.toml`, then the
// repository's `.vek/config`, each layer overriding the one before.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/error.hpp"
#include "core/objects/types.hpp"
#include "core/repo/config_format.hpp"

namespace vek {

namespace config {
// Entries of one configuration file, ordered bytewise by key.
using Entries = std::map<std::string, std::string>;
// The sparse filter's key: paths separated by commas.
inline constexpr std::string_view kFilterPathsKey = "filter.paths";
}  // namespace config

struct Config {
  std::optional<std::uint64_t> max_blob;
  std::string author_name;
  std::string author_email;
  std::string bookmark = "main";
  std::vector<std::string> filter_paths;
  // The raw entries of the repository file that passed validation: what save_config writes.
  config::Entries repo_entries;
  std::map<std::string, std::string> remote_urls;
  // Secrets: never printed, never part of a message.
  std::map<std::string, std::string> remote_tokens;
  std::map<std::string, std::string> remote_cas;
  std::uint64_t op_retention_days = 90;
  std::uint64_t gc_grace_days = 14;
  std::uint64_t checkpoint_interval = 256;
  std::optional<KeyId> author_key;
  bool sign_changes = false;
  bool semantic_deps = false;

  // The built-in defaults, reading USER, VEK_AUTHOR_NAME and VEK_AUTHOR_EMAIL.
  static Config defaults();
  // Defaults < per-user file < repository file. Invalid entries are skipped silently; a file
  // that exists but cannot be read fails the load.
  [[nodiscard]] static Result<Config> load(const std::filesystem::path& user_file,
                                           const std::filesystem::path& repo_file);
};

namespace config {

// Validates one pair and stores its typed value; refusals are Msg errors.
[[nodiscard]] Result<void> apply(Config& cfg, std::string_view key, std::string_view value);

// Refuses keys and values that the line syntax cannot hold back unchanged: a double quote,
// a line break or a NUL byte would let one value inject other keys. The value is never shown.
[[nodiscard]] Result<void> check_storable(std::string_view key, std::string_view value);

// The `key = "value"` line syntax.
Entries parse(std::string_view text);
// (config::format, the writer's side, is in config_format.hpp.)
// A missing file is an empty map; any other failure (including invalid UTF-8) is Io.
[[nodiscard]] Result<Entries> read_file(const std::filesystem::path& path);
// Replaces the file atomically, readable by its owner only (it may hold remote tokens).
[[nodiscard]] Result<void> write_file(const std::filesystem::path& path, const Entries& entries);

// Sets (non-empty value) or removes (empty value) one key in the per-user file.
[[nodiscard]] Result<void> set_user(const std::filesystem::path& path, std::string_view key,
                                    std::string_view value);

[[nodiscard]] Result<std::uint64_t> parse_days(std::string_view text);
[[nodiscard]] Result<std::uint64_t> parse_size(std::string_view text);

}  // namespace config

}  // namespace vek
