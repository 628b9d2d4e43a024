/*
 * Keeps files that a checkout displaces in one directory, where the file name alone records key
 * and digest, so no separate index has to be written. The first lookup or set-aside reads those
 * names into a map, and later steps update map and directory together. Names added in this run are
 * also remembered as fresh. Trimming deletes whatever is not fresh, so it belongs after the last
 * lookup.
 */
#include "core/ops/checkout/set_aside.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "core/fs/fs.hpp"
#include "core/repo/repo.hpp"
#include "core/store/atomic.hpp"

namespace vek::checkout {

namespace {

// A name this checkout could have made: "<key>-<digest>", both hex.
std::optional<std::pair<std::string, std::string>> split_name(std::string_view n) {
  // Exactly one dash, with lowercase hex on both sides: "ab-12" gives "ab" and "12", while
  // "ab-12.part" is refused, which hides unfinished copies from lookups.
  const auto dash = n.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == n.size()) return std::nullopt;
  for (char c : n)
    if (!(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  if (n.find('-', dash + 1) != std::string_view::npos) return std::nullopt;
  return std::pair{std::string(n.substr(0, dash)), std::string(n.substr(dash + 1))};
}

std::vector<std::string> names_in(fs::FileSystem& files, const std::filesystem::path& dir) {
  std::vector<std::string> out;
  auto listed = files.list_dir(dir);
  // A directory that cannot be listed counts as empty, so lookups simply find nothing.
  if (!listed) return out;
  for (auto& e : *listed) out.push_back(std::move(e.name));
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
  // With two files for one key, the one listed last wins; the other stays on disk until trimming.
  for (const auto& n : names_in(files_, dir_))
    if (auto kd = split_name(n)) digests_.insert_or_assign(std::move(kd->first), std::move(kd->second));
}

bool SetAside::ensure_dir() {
  if (made_) return true;
  made_ = files_.create_dirs(dir_, store::kDirMode).has_value();
  return made_;
}

bool SetAside::move_in(const std::string& full, std::string_view key, std::string_view digest) {
  if (!split_name(name(key, digest)) || !ensure_dir()) return false;
  // Listing must come before the insert below: done later, it could put an older file's digest
  // back over the new one.
  list();
  const std::string n = name(key, digest);
  // Moving the file out changes the working copy: made directly, as the writer makes the
  // checkout's other changes there, none of which is synced.
  if (!files_.rename_at(AT_FDCWD, full.c_str(), AT_FDCWD, (dir_ / n).c_str())) return false;
  digests_.insert_or_assign(std::string(key), std::string(digest));
  fresh_.insert(n);
  return true;
}

bool SetAside::copy_in(const std::string& full, std::string_view key, std::string_view digest) {
  if (!split_name(name(key, digest)) || !ensure_dir()) return false;
  list();
  const std::string n = name(key, digest);
  auto from = files_.open_read_regular(full);
  if (!from) return false;
  auto length = (*from)->size();
  if (!length) return false;
  const std::uint64_t size = *length;
  // The inner minimum keeps the unsigned subtraction from wrapping. With 60 MiB already copied, 4
  // MiB remain: a 5 MiB file is refused, a 3 MiB one still fits.
  if (size > kCopyBudget - std::min(copied_, kCopyBudget)) return false;
  // Charged before copying, so a failed copy uses up budget too.
  copied_ += size;
  // Written under a name no reader takes, then renamed: a half-copied file is never found.
  // Made afresh and exclusively, so a link left at that name is never written through.
  const std::filesystem::path part = dir_ / (n + ".part");
  files_.remove_quietly(part);
  bool ok = false;
  if (auto to = files_.create(part, 0600, /*exclusive=*/true)) {
    ok = true;
    Bytes window(static_cast<std::size_t>(std::min<std::uint64_t>(size, kWindow)));
    // A file of 2.5 MiB goes in pieces of 1, 1 and 0.5 MiB; an empty one skips the loop and is
    // kept as an empty file.
    for (std::uint64_t at = 0; ok && at < size;) {
      const auto len = static_cast<std::size_t>(std::min<std::uint64_t>(size - at, window.size()));
      const std::span<std::uint8_t> piece(window.data(), len);
      ok = (*from)->read_exact_at(at, piece).has_value() && (*to)->append(piece).has_value();
      at += len;
    }
    // Close stands first so that it runs even after a failed piece, and its own failure rejects
    // the copy.
    ok = (*to)->close().has_value() && ok;
  }
  if (!ok || !files_.rename(part, dir_ / n)) {
    files_.remove_quietly(part);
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
  // Looks only in the map, without listing, so a key not yet loaded is left alone.
  auto it = digests_.find(std::string(key));
  if (it == digests_.end()) return;
  const std::string n = name(key, it->second);
  files_.remove_quietly(dir_ / n);
  fresh_.erase(n);
  digests_.erase(it);
}

void SetAside::moved_out(std::string_view key) {
  auto it = digests_.find(std::string(key));
  if (it == digests_.end()) return;
  fresh_.erase(name(key, it->second));
  digests_.erase(it);
}

void SetAside::trim() {
  // Reads the directory again instead of using the map, so leftover partial copies and shadowed
  // duplicates go as well.
  for (const auto& n : names_in(files_, dir_))
    if (!fresh_.contains(n)) files_.remove_quietly(dir_ / n);
}

}  // namespace vek::checkout
