// vek config KEY VALUE: one key set in this repository's `.vek/config` or, with --user, in the
// per-user file.
#include <unistd.h>

#include <iostream>
#include <string>

#include "cli/handlers.hpp"
#include "cli/open_repo.hpp"
#include "cli/read_input.hpp"
#include "cli/ui/escape.hpp"
#include "cli/ui/style.hpp"
#include "core/ops/sync/url.hpp"
#include "core/repo/config.hpp"
#include "core/repo/repo.hpp"
#include "core/util/utf8.hpp"

namespace vek::cli {

namespace {

bool is_token_key(std::string_view key) { return key.starts_with("remote.") && key.ends_with(".token"); }
bool is_url_key(std::string_view key) { return key.starts_with("remote.") && key.ends_with(".url"); }

// "-" takes the value from standard input, so that a token need not sit in the argument list
// or the shell's history; one line ending is dropped.
std::expected<std::string, Report> value_from(const Text& value) {
  if (value != "-") return value;
  auto read = read_all(STDIN_FILENO);
  if (!read) return std::unexpected(Report::msg("reading the value from standard input: " + read.error().to_string()));
  std::string text = std::move(*read);
  if (text.ends_with('\n')) text.pop_back();
  if (text.ends_with('\r')) text.pop_back();
  if (!utf8::is_valid(text))
    return std::unexpected(Report::msg("reading the value from standard input: stream did not contain valid UTF-8"));
  if (text.empty())
    return std::unexpected(Report::msg("no value on standard input; to remove the key, give \"\" as the value"));
  return text;
}

// What the confirmation shows of the value: never a token.
std::string shown_value(std::string_view key, std::string_view value) {
  if (is_token_key(key) && !value.empty()) return "********";
  return ui::escape_controls(value);
}

void confirm(std::string_view key, std::string_view value, const std::string& where) {
  std::cout << ui::success("Set") << ' ' << ui::escape_controls(key) << " = " << shown_value(key, value) << ' '
            << ui::dim("(in " + where + ")") << '\n';
}

}  // namespace

Outcome config(const Text& key, const Text& value, bool user) {
  auto given = value_from(value);
  if (!given) return std::unexpected(std::move(given.error()));
  std::string v = std::move(*given);
  // A password in a remote's URL is not kept in a plain file: the remote is stored without it.
  const bool redacted = is_url_key(key) && sync::redact_url(v) != v;
  if (redacted) v = sync::redact_url(v);
  if (user) {
    const auto path = repo::user_config_path();
    if (auto set = config::set_user(path, key, v); !set) return std::unexpected(Report::from(set.error()));
    confirm(key, v, ui::escape_path(path.string()));
  } else {
    auto repo = open_repo();
    if (!repo) return std::unexpected(std::move(repo.error()));
    if (auto set = repo->set_config(key, v); !set) return std::unexpected(Report::from(set.error()));
    if (auto saved = repo->save_config(); !saved) return std::unexpected(Report::from(saved.error()));
    confirm(key, v, "this repository");
  }
  if (redacted)
    std::cout << "  " << ui::dim("the credentials in the URL were not stored; keep a token under the remote's "
                                 ".token key, given as - to read it from standard input")
              << '\n';
  return 0;
}

}  // namespace vek::cli
