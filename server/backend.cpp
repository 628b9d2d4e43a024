/*
 * Opens the repositories under one root directory and decides who may push to them. A name is
 * checked before it becomes part of a path, and the directory must hold a .vek directory before
 * Repo::open sees it. DirectoryBackend passes its stored root, tokens and options to the free
 * functions here. The mutexes that order writes live in ServerState, one for each name, and
 * repo_lock hands them out.
 */
#include "server/backend.hpp"

#include <sys/stat.h>

#include "core/fs/fs.hpp"

namespace vek::server {

namespace {

bool visible_ascii(std::string_view v) {
  for (unsigned char c : v)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7e))) return false;
  return true;
}

std::string_view trim(std::string_view v) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!v.empty() && blank(v.front())) v.remove_prefix(1);
  while (!v.empty() && blank(v.back())) v.remove_suffix(1);
  return v;
}

// Equal length and bytes; the time spent depends only on the length of `given`.
bool same_secret(std::string_view given, std::string_view token) {
  // A wrong length is noted here instead of returned, so the loop still runs over all of `given`.
  volatile unsigned char diff = given.size() == token.size() ? 0 : 1;
  // An empty token matches nothing, and the modulo below never divides by zero.
  if (token.empty()) return false;
  for (std::size_t i = 0; i < given.size(); ++i)
    diff = diff | (static_cast<unsigned char>(given[i]) ^ static_cast<unsigned char>(token[i % token.size()]));
  return diff == 0;
}

}  // namespace

bool valid_repo_name(std::string_view name) {
  if (name.empty() || name.front() == '.') return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '_';
    if (!ok) return false;
  }
  return true;
}

std::expected<Repo, Failure> open_repository(const std::filesystem::path& root, std::string_view name,
                                             const LockOf& lock_of, const OpenOptions& options) {
  if (!valid_repo_name(name)) return std::unexpected(Failure{"no such repository", 404});
  std::filesystem::path dir = root / std::string(name);
  struct ::stat st {};
  if (::stat((dir / ".vek").c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return std::unexpected(Failure{"no such repository", 404});
  // Opening upgrades a format-1 repository (under the operation-log lock); here it also waits
  // for the repository's pushes and checkpoints in this server to finish.
  std::shared_ptr<std::mutex> lock;
  // Declared after `lock`, so it is destroyed first: the mutex is unlocked while the shared
  // pointer still keeps it alive.
  std::unique_lock<std::mutex> held;
  if (lock_of) {
    // A format file that cannot be read takes no lock; Repo::open then decides what the directory
    // is.
    auto format = fs::posix().read_file(dir / ".vek" / "format");
    if (format && as_text(*format) == kFormat1) {
      lock = lock_of(name);
      held = std::unique_lock(*lock);
    }
  }
  auto repo = Repo::open(dir, fs::posix(), options);
  if (!repo) return std::unexpected(Failure{repo.error().to_string(), 500});
  return std::move(*repo);
}

std::expected<void, Failure> authorize(const std::vector<std::string>& tokens, bool is_push, const Headers& headers) {
  if (!is_push || tokens.empty()) return {};
  Failure refused{"a valid bearer token is required to push", 401};
  const std::string* value = find_header(headers, "authorization");
  // The scheme is matched with its case, so "bearer abc" is refused. Blanks around the token are
  // trimmed below: "Bearer  abc " gives "abc".
  if (!value || !visible_ascii(*value) || value->size() < 7 || !value->starts_with("Bearer "))
    return std::unexpected(refused);
  std::string_view given = trim(std::string_view(*value).substr(7));
  bool match = false;
  // The call stands left of ||, since on the right an earlier match would skip it.
  for (const auto& token : tokens) match = same_secret(given, token) || match;  // no early exit
  if (!match) return std::unexpected(refused);
  return {};
}

std::expected<Repo, Failure> DirectoryBackend::open(std::string_view name) const {
  return open_repository(root_, name, lock_of_, options_);
}

std::expected<void, Failure> DirectoryBackend::authorize(std::string_view, bool is_push, const Headers& headers) const {
  return server::authorize(tokens_, is_push, headers);
}

void DirectoryBackend::after_push(std::string_view, const std::vector<PushResult>&, const Headers&) const {}

// Opens the repository anew on each call, so the answer comes from the configuration as it is now;
// a failed open gives nothing.
std::optional<std::string> DirectoryBackend::default_bookmark(std::string_view name) const {
  auto repo = open(name);
  if (!repo) return std::nullopt;
  return repo->config.bookmark;
}

// locks_mutex guards the map only and is released on return, before the caller waits for the
// repository's own mutex. A long push to one repository therefore does not block lookups for
// others.
std::shared_ptr<std::mutex> repo_lock(ServerState& state, std::string_view name) {
  std::lock_guard guard(state.locks_mutex);
  auto [it, fresh] = state.locks.try_emplace(std::string(name));
  if (fresh) it->second = std::make_shared<std::mutex>();
  return it->second;
}

}  // namespace vek::server
