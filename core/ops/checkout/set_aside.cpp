#include "core/ops/checkout/set_aside.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "core/fs/files.hpp"
#include "core/repo/repo.hpp"
#include "core/store/blob_hash.hpp"
#include "core/worktree/beneath.hpp"

namespace vek::checkout {

namespace {

// A name this checkout could have made: "<key>-<digest>", both hex.
std::optional<std::pair<std::string, std::string>> split_name(std::string_view n) {
  const auto dash = n.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == n.size()) return std::nullopt;
  for (char c : n)
    if (!(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  if (n.find('-', dash + 1) != std::string_view::npos) return std::nullopt;
  return std::pair{std::string(n.substr(0, dash)), std::string(n.substr(dash + 1))};
}

std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (const dirent* e = ::readdir(d)) {
    std::string_view n(e->d_name);
    if (n != "." && n != "..") out.emplace_back(n);
  }
  ::closedir(d);
  return out;
}

}  // namespace

std::filesystem::path SetAside::dir_of(const Repo& repo) {
  return repo.state_index_path().parent_path() / ("set-aside-" + repo.workspace_id.to_hex());
}

std::string SetAside::name(std::string_view key, std::string_view digest) const {
  std::string n(key);
  n += '-';
  n += digest;
  return n;
}

void SetAside::list() {
  if (listed_) return;
  listed_ = true;
  for (const auto& n : names_in(dir_))
    if (auto kd = split_name(n)) digests_.insert_or_assign(std::move(kd->first), std::move(kd->second));
}

bool SetAside::ensure_dir() {
  if (made_) return true;
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  made_ = !ec;
  return made_;
}

bool SetAside::move_in(const std::string& full, std::string_view key, std::string_view digest) {
  if (!split_name(name(key, digest)) || !ensure_dir()) return false;
  list();
  const std::string n = name(key, digest);
  if (::rename(full.c_str(), (dir_ / n).c_str()) != 0) return false;
  digests_.insert_or_assign(std::string(key), std::string(digest));
  fresh_.insert(n);
  return true;
}

bool SetAside::copy_in(const std::string& full, std::string_view key, std::string_view digest) {
  if (!split_name(name(key, digest)) || !ensure_dir()) return false;
  list();
  const std::string n = name(key, digest);
  repo::Fd from(::open(full.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (from.fd < 0 || ::fstat(from.fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > kCopyBudget - std::min(copied_, kCopyBudget)) return false;
  copied_ += size;
  // Written under a name no reader takes, then renamed: a half-copied file is never found.
  const std::filesystem::path part = dir_ / (n + ".part");
  bool ok = false;
  {
    repo::Fd to(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (to.fd < 0) return false;
    bool written = true;
    auto read = repo::read_pieces(from.fd, [&](ByteView window) { return written = repo::write_all(to.fd, window); });
    ok = read && written;
  }
  if (!ok || ::rename(part.c_str(), (dir_ / n).c_str()) != 0) {
    (void)::unlink(part.c_str());
    return false;
  }
  digests_.insert_or_assign(std::string(key), std::string(digest));
  fresh_.insert(n);
  return true;
}

std::optional<SetAside::Found> SetAside::find(std::string_view key) {
  list();
  auto it = digests_.find(std::string(key));
  if (it == digests_.end()) return std::nullopt;
  return Found{(dir_ / name(key, it->second)).native(), it->second};
}

void SetAside::taken(std::string_view key) {
  auto it = digests_.find(std::string(key));
  if (it == digests_.end()) return;
  const std::string n = name(key, it->second);
  (void)::unlink((dir_ / n).c_str());  // gone already when it was moved out
  fresh_.erase(n);
  digests_.erase(it);
}

void SetAside::trim() {
  for (const auto& n : names_in(dir_))
    if (!fresh_.contains(n)) (void)::unlink((dir_ / n).c_str());
}

}  // namespace vek::checkout
