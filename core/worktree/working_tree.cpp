#include "core/worktree/working_tree.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <unordered_set>

#include "core/worktree/beneath.hpp"
#include "core/util/utf8.hpp"

namespace vek {

namespace repo {

namespace {

namespace stdfs = std::filesystem;

// A regular file read whole, through no symbolic link at the last component; none on any
// failure (a pipe is refused rather than waited on).
std::optional<Bytes> read_regular(fs::FileSystem& fs, int dir_fd, const char* name) {
  Fd fd{fs.open_read_at(dir_fd, name)};
  if (fd.fd < 0) return std::nullopt;
  struct stat st;
  if (!fs.stat_handle(fd.fd, st) || !S_ISREG(st.st_mode)) return std::nullopt;
  auto bytes = read_fd(fs, fd.fd);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// Whether the directory entry holds `child` ("/.vek"), following links.
bool exists_below(const WalkEntry& entry, std::string_view child) {
  char buf[512];
  if (entry.dir_fd >= 0 && entry.name.size() + child.size() < sizeof buf) {
    std::memcpy(buf, entry.name.data(), entry.name.size());
    std::memcpy(buf + entry.name.size(), child.data(), child.size());
    buf[entry.name.size() + child.size()] = '\0';
    return entry.fs->exists_at(entry.dir_fd, buf);
  }
  return entry.fs->stat(entry.path() / child.substr(1)).has_value();
}

}  // namespace

namespace {

// The rules of the attribute files a walk of the working copy finds in the directories
// `descend` admits (all of them without it).
AttributeRules walk_attribute_files(fs::FileSystem& fs, const stdfs::path& root,
                                    const std::function<bool(std::string_view)>& descend) {
  std::vector<std::pair<std::string, Bytes>> files;
  if (Fd fd{fs.open_dir_handle(root)}; fd.fd >= 0) {
    if (auto content = read_regular(fs, fd.fd, ".vekattributes"))
      files.emplace_back(std::string(kAttributesName), std::move(*content));
  }
  WalkSettings settings{root, [&descend](const WalkEntry& e) {
                          if (is_vek_entry(e)) return false;
                          return !descend || e.is_root || e.type != EntryType::Dir || descend(e.rel);
                        }};
  settings.fs = &fs;
  // The rules do not depend on the order the files are found in (deeper files apply later),
  // so the walk may run on several threads.
  std::mutex found;
  walk_parallel(settings, [&](const WalkEvent& ev) {
    if (!ev) return WalkControl::Continue;
    const WalkEntry& e = *ev;
    if (e.is_root || e.name != kAttributesName || e.rel == kAttributesName) return WalkControl::Continue;
    if (e.type != EntryType::File) return WalkControl::Continue;
    if (auto content = read_regular(fs, e.dir_fd, e.name.data())) {
      std::lock_guard lock(found);
      files.emplace_back(e.rel, std::move(*content));
    }
    return WalkControl::Continue;
  });
  return load_attribute_files(files);
}

}  // namespace

AttributeRules walk_working_tree(const stdfs::path& root, fs::FileSystem& fs) {
  return walk_attribute_files(fs, root, {});
}

AttributeRules walk_working_tree_above(const stdfs::path& root, std::span<const std::string> paths, fs::FileSystem& fs) {
  std::unordered_set<std::string_view> above;
  for (std::string_view path : paths) {
    for (auto slash = path.rfind('/'); slash != std::string_view::npos; slash = path.rfind('/')) {
      path = path.substr(0, slash);
      if (!above.insert(path).second) break;
    }
  }
  return walk_attribute_files(fs, root, [&above](std::string_view dir) { return above.contains(dir); });
}

bool skip_nested_repositories(NestedRepositories& nested, const WalkEntry& entry) {
  if (is_vek_entry(entry)) return false;
  if (entry.is_root || entry.type != EntryType::Dir) return true;
  if (exists_below(entry, "/.vek") || exists_below(entry, "/.git")) {
    std::lock_guard lock(nested.mutex);
    nested.paths.push_back(entry.path());
    return false;
  }
  return true;
}

WalkSettings nested_aware_settings(const stdfs::path& root, NestedRepositories& nested, fs::FileSystem& fs) {
  WalkSettings settings{root, [](const WalkEntry& e) { return !is_vek_entry(e); }};
  settings.fs = &fs;
  settings.nested = [&nested](const stdfs::path& dir) {
    std::lock_guard lock(nested.mutex);
    nested.paths.push_back(dir);
  };
  return settings;
}

bool path_in_filter(std::span<const std::string> filter, std::string_view path) {
  if (filter.empty()) return true;
  for (const auto& e : filter) {
    if (path == e) return true;
    if (path.size() > e.size() && path.starts_with(e) && path[e.size()] == '/') return true;
  }
  return false;
}

}  // namespace repo

namespace inspect {

bool path_matches_any(std::span<const std::string> named, std::string_view path) {
  for (const auto& n : named) {
    if (path == n) return true;
    std::string_view base = n;
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    if (path.size() > base.size() && path.starts_with(base) && path[base.size()] == '/') return true;
  }
  return false;
}

}  // namespace inspect

}  // namespace vek
