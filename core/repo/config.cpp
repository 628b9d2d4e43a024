/*
 * Turns key = value text into a Config and writes single settings back to a file. Loading starts
 * from defaults, then applies the user file and after it the repository file, so the later source
 * wins. Every key goes through one apply function, whose errors are ignored while loading but stop
 * a setting from being stored. Storing tries the value on a throwaway Config, checks that it
 * survives the line format, then reads, alters and rewrites the whole file.
 */
#include "core/repo/config.hpp"

#include "core/fs/files.hpp"
#include "core/util/text.hpp"
#include "core/util/quote.hpp"
#include "core/util/utf8.hpp"

namespace vek {

namespace fs = std::filesystem;
using repo::trim;

// With USER set to dev and neither override set, this gives the name dev and the address
// dev@localhost; without USER, "unknown" takes its place.
Config Config::defaults() {
  Config c;
  std::string user = repo::env_utf8("USER").value_or("unknown");
  c.author_name = repo::env_utf8("VEK_AUTHOR_NAME").value_or(user);
  // The host part names no real host: it only makes the address well-formed.
  c.author_email = repo::env_utf8("VEK_AUTHOR_EMAIL").value_or(user + "@localhost");
  return c;
}

Result<Config> Config::load(const fs::path& user_file, const fs::path& repo_file) {
  Config c = defaults();
  auto user = config::read_file(user_file);
  if (!user) return std::unexpected(std::move(user.error()));
  // A bad entry is skipped instead of failing the load, so one unknown key doesn't make the
  // configuration unusable. An unreadable file still fails it.
  for (const auto& [k, v] : *user) (void)config::apply(c, k, v);
  auto repo = config::read_file(repo_file);
  if (!repo) return std::unexpected(std::move(repo.error()));
  // repo_entries records only entries that apply accepted, so it never lists a setting that had no
  // effect.
  for (const auto& [k, v] : *repo)
    if (config::apply(c, k, v)) c.repo_entries[k] = v;
  return c;
}

namespace config {

namespace {

std::unexpected<Error> unknown_key(std::string_view key) {
  return fail_msg("unknown configuration key " + std::string(key));
}

// Splits at commas and strips leading "./" and slashes and trailing slashes from each piece:
// "./src/, ,/docs" gives "src" and "docs". An empty value gives an empty list, which clears the
// setting.
std::vector<std::string> parse_paths(std::string_view value) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = value.find(',', start);
    std::string_view piece =
        trim(value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    while (piece.starts_with("./")) piece.remove_prefix(2);
    while (piece.starts_with('/')) piece.remove_prefix(1);
    while (piece.ends_with('/')) piece.remove_suffix(1);
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

Result<void> apply_remote(Config& cfg, std::string_view key, std::string_view value) {
  // The key must start with "remote.", which apply has tested before calling; a shorter key would
  // make substr throw.
  std::string_view rest = key.substr(std::string_view("remote.").size());
  // Splitting at the last dot lets a remote's name contain dots: "remote.a.b.url" is field "url"
  // of remote "a.b".
  std::size_t dot = rest.rfind('.');
  if (dot == std::string_view::npos) return unknown_key(key);
  std::string name(rest.substr(0, dot));
  std::string_view field = rest.substr(dot + 1);
  if (name.empty() || name.find('/') != std::string::npos)
    return fail_msg("invalid remote name in " + std::string(key));
  std::map<std::string, std::string>* target;
  if (field == "url") target = &cfg.remote_urls;
  else if (field == "token") target = &cfg.remote_tokens;
  else if (field == "ca") target = &cfg.remote_cas;
  else return unknown_key(key);
  if (!value.empty()) {
    (*target)[name] = std::string(value);
    return {};
  }
  // An empty value removes the entry, so a repository file can cancel what the user file set.
  target->erase(name);
  // Removing a remote's URL removes the whole remote.
  if (field == "url") {
    cfg.remote_tokens.erase(name);
    cfg.remote_cas.erase(name);
  }
  return {};
}

}  // namespace

// Each branch validates before it assigns, so a refused value leaves cfg unchanged. Config::load
// relies on this when it ignores errors.
Result<void> apply(Config& cfg, std::string_view key, std::string_view value) {
  if (key == "core.sign") {
    if (value == "seal") cfg.sign_changes = false;
    else if (value == "change") cfg.sign_changes = true;
    else return fail_msg("core.sign must be \"change\" or \"seal\"");
  } else if (key == "author.key") {
    if (value.empty()) {
      cfg.author_key.reset();
    } else {
      auto h = Hash::from_hex(value);
      if (!h) return fail_msg("author.key must be a 64-character hex KeyId");
      cfg.author_key = *h;
    }
  } else if (key == "author.name") {
    cfg.author_name = value;
  } else if (key == "author.email") {
    cfg.author_email = value;
  } else if (key == config::kFilterPathsKey) {
    // Replaces the whole list; paths from an earlier source are not kept.
    cfg.filter_paths = parse_paths(value);
  } else if (key == "core.gc-grace" || key == "core.op-retention") {
    auto days = parse_days(value);
    if (!days) return std::unexpected(std::move(days.error()));
    (key == "core.gc-grace" ? cfg.gc_grace_days : cfg.op_retention_days) = *days;
  } else if (key == "filter.max-blob") {
    if (value.empty()) {
      cfg.max_blob.reset();
    } else {
      auto size = parse_size(value);
      if (!size) return std::unexpected(std::move(size.error()));
      cfg.max_blob = *size;
    }
  } else if (key == "workspace.bookmark") {
    cfg.bookmark = value;
  } else if (key == "hooks.semantic-deps") {
    // Anything else, including "on" or "TRUE", switches this off without an error.
    cfg.semantic_deps = value == "1" || value == "yes" || value == "true";
  } else if (key == "core.checkpoint-interval") {
    auto n = repo::parse_u64(value);
    if (!n) return fail_msg("expected a number, got " + std::string(value));
    cfg.checkpoint_interval = *n;
  } else if (key.starts_with("remote.")) {
    return apply_remote(cfg, key, value);
  } else {
    return unknown_key(key);
  }
  return {};
}

Result<void> check_storable(std::string_view key, std::string_view value) {
  // The explicit length 4 is needed: built from the literal alone, the view would end before the
  // NUL and never match one.
  auto bad = [](std::string_view s) { return s.find_first_of(std::string_view("\"\r\n\0", 4)) != std::string_view::npos; };
  // "=" is refused only in keys, because parse splits at the first one: "a=b=c" reads back as key
  // "a" with value "b=c".
  if (bad(key) || key.find('=') != std::string_view::npos)
    return fail_msg("invalid configuration key " + debug_quote(key) +
                    ": a key cannot hold a double quote, a line break, a NUL byte or \"=\"");
  // The value itself may be a secret (a token), so only the key is named.
  if (bad(value))
    return fail_msg("invalid value for " + std::string(key) +
                    ": a value cannot hold a double quote, a line break or a NUL byte");
  return {};
}

// Lines that are blank, start with "#" or lack "=" are skipped, and quotes are stripped from both
// ends of a value. A repeated key keeps its last value.
Entries parse(std::string_view text) {
  Entries out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // Without a further newline, start moves past the end and stops the loop: "a=1" has size 3, so
    // start becomes 4.
    start = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    line = trim(line);
    if (line.empty() || line.front() == '#') continue;
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = trim(line.substr(0, eq));
    std::string_view value = trim(line.substr(eq + 1));
    while (value.starts_with('"')) value.remove_prefix(1);
    while (value.ends_with('"')) value.remove_suffix(1);
    out[std::string(key)] = std::string(value);
  }
  return out;
}

Result<Entries> read_file(const fs::path& path) {
  auto text = repo::read_file(path);
  if (!text) {
    // A missing file is an ordinary state and reads as no entries.
    if (text.error().io().not_found()) return Entries{};
    return std::unexpected(std::move(text.error()));
  }
  if (!utf8::is_valid(as_bytes(*text)))
    return std::unexpected(Error::from_io(IoError::other("read " + path.string() + ": stream did not contain valid UTF-8")));
  return parse(*text);
}

Result<void> write_file(const fs::path& path, const Entries& entries) {
  // A line break or NUL would turn one entry into others when the file is read back.
  for (const auto& [k, v] : entries) {
    // A double quote is let through here, unlike in check_storable, so an inner quote already in
    // the file doesn't block rewriting it. What this does refuse, check_storable refuses too, so
    // the error() call below always has an error to take.
    auto structural = [](std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; };
    if (structural(k) || k.find('=') != std::string::npos || structural(v))
      return std::unexpected(check_storable(k, v).error());
  }
  // The text is built from the entries alone, so "#" lines and other lines parse skipped don't
  // survive a rewrite.
  std::string text = format(entries);
  return repo::write_private(path, as_bytes(text));
}

Result<void> set_user(const fs::path& path, std::string_view key, std::string_view value) {
  // The scratch Config exists only to run apply's checks, so a bad key or value is rejected before
  // the file is read or changed.
  Config scratch = Config::defaults();
  if (auto ok = apply(scratch, key, value); !ok) return ok;
  if (auto ok = check_storable(key, value); !ok) return ok;
  auto entries = read_file(path);
  if (!entries) return std::unexpected(std::move(entries.error()));
  if (value.empty()) entries->erase(std::string(key));
  else (*entries)[std::string(key)] = std::string(value);
  // A bare file name has no parent, and there is then no directory to create.
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(repo::io_error("create directory", path.parent_path(), ec.value()));
  }
  return write_file(path, *entries);
}

Result<std::uint64_t> parse_days(std::string_view text) {
  std::string_view s = text;
  while (s.ends_with('d')) s.remove_suffix(1);
  auto n = repo::parse_u64(s);
  if (!n) return fail_msg("expected a number of days, got " + std::string(text));
  return *n;
}

// The suffix is a power of 1024 in either case, and space before it is allowed: "2 k" gives 2048.
Result<std::uint64_t> parse_size(std::string_view text) {
  std::string_view t = trim(text);
  std::uint64_t factor = 1;
  if (!t.empty()) {
    switch (t.back()) {
      case 'K': case 'k': factor = 1024; break;
      case 'M': case 'm': factor = 1048576; break;
      case 'G': case 'g': factor = 1073741824; break;
      default: break;
    }
  }
  std::string_view digits = factor == 1 ? t : trim(t.substr(0, t.size() - 1));
  auto n = repo::parse_u64(digits);
  // A product that does not fit 64 bits is refused rather than wrapped.
  if (!n || *n > UINT64_MAX / factor) return fail_msg("expected a size like 1M, got " + std::string(t));
  // The division keeps this product in range: with G, 17179869183 is the largest count accepted,
  // as one more would reach 2^64.
  return *n * factor;
}

}  // namespace config

}  // namespace vek
