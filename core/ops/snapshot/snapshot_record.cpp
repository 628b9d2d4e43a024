#include "core/ops/snapshot/snapshot.hpp"
#include "core/ops/snapshot/snapshot_record.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "core/hash/hash.hpp"
#include "core/worktree/dirty.hpp"
#include "core/ops/snapshot/dependencies.hpp"
#include "core/repo/file_views.hpp"
#include "core/repo/load.hpp"
#include "core/repo/repo.hpp"
#include "core/ops/snapshot/node_path.hpp"
#include "core/ops/snapshot/subrepo_pins.hpp"
#include "core/timings/timings.hpp"
#include "core/util/random.hpp"

namespace vek::snapshot_record {

namespace {

constexpr std::string_view kMagic = "vek snapshot record 2\n";
constexpr std::string_view kSumPrefix = "sum ";
constexpr PathChangeKind kLastKind = PathChangeKind::Resolved;
constexpr std::string_view kCommitOp = "vek commit";

std::filesystem::path record_path(const Repo& repo) {
  return Repo::workspace_dir(repo.repo_dir, repo.workspace_id) / "snapshot-record";
}

// A strict reader of the record's lines: each field must be exactly where it is expected.
struct Cursor {
  std::string_view rest;

  bool literal(std::string_view s) {
    if (!rest.starts_with(s)) return false;
    rest.remove_prefix(s.size());
    return true;
  }
  std::optional<std::string_view> until(char end) {
    auto at = rest.find(end);
    if (at == std::string_view::npos) return std::nullopt;
    auto out = rest.substr(0, at);
    rest.remove_prefix(at + 1);
    return out;
  }
  std::optional<u128> number(char end) {
    auto text = until(end);
    if (!text || text->empty() || text->size() > 39) return std::nullopt;
    u128 v = 0;
    for (char c : *text) {
      if (c < '0' || c > '9') return std::nullopt;
      const u128 next = v * 10 + static_cast<unsigned>(c - '0');
      if (next / 10 != v) return std::nullopt;  // past 128 bits
      v = next;
    }
    return v;
  }
  std::optional<std::uint64_t> u64(char end) {
    auto v = number(end);
    if (!v || *v > std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
    return static_cast<std::uint64_t>(*v);
  }
  std::optional<Hash> hash(char end) {
    auto text = until(end);
    if (!text || text->size() != 64) return std::nullopt;
    return Hash::from_hex(*text);
  }
  std::optional<bool> flag(char end) {
    auto text = until(end);
    if (!text || (*text != "0" && *text != "1")) return std::nullopt;
    return *text == "1";
  }
  std::optional<std::string_view> bytes(std::uint64_t n) {
    if (n > rest.size()) return std::nullopt;
    auto out = rest.substr(0, n);
    rest.remove_prefix(n);
    return out;
  }
};

std::string u128_text(u128 v) { return manifest::format_u128(v); }

// The record file's identity check reads the first bytes only: the header lines of a manifest.
struct ManifestHead {
  bool conflicted = false;
  std::optional<u128> written;
};

std::optional<ManifestHead> read_manifest_head(fs::FileSystem& fs, const std::filesystem::path& path,
                                              struct ::stat& st) {
  repo::Fd fd(fs.open_read_at(AT_FDCWD, path.c_str()));
  if (fd.fd < 0) return std::nullopt;
  std::uint8_t buf[256];
  long n = -1;
  if (fs.stat_handle(fd.fd, st) && S_ISREG(st.st_mode)) n = fs.read_handle_at(fd.fd, buf, 0);
  if (n <= 0) return std::nullopt;
  // The writer puts these three lines first, in this order.
  Cursor c{std::string_view(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n))};
  ManifestHead head;
  if (!c.literal("# conflicted=")) return std::nullopt;
  auto conflicted = c.flag('\n');
  if (!conflicted || !c.literal("# uncommitted=")) return std::nullopt;
  if (!c.flag('\n') || !c.literal("# written=")) return std::nullopt;
  head.conflicted = *conflicted;
  head.written = c.number('\n');
  if (!head.written) return std::nullopt;
  return head;
}

// Replaces the record without syncing: a torn file fails its checksum and is ignored.
void write_record(fs::FileSystem& fs, const std::filesystem::path& path, std::string_view text) {
  const std::filesystem::path tmp = path.parent_path() / (".snapshot-record.tmp-" + random::hex(6));
  auto file = fs.create(tmp, 0666, true);
  if (!file) return;
  const bool appended = (*file)->append(as_bytes(text)).has_value();
  const bool closed = (*file)->close().has_value();
  if (!appended || !closed || !fs.rename(tmp, path)) (void)fs.remove_file(tmp);
}

std::optional<std::string> read_small(fs::FileSystem& fs, const std::filesystem::path& path) {
  auto bytes = fs.read_file(path);
  if (!bytes) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

}  // namespace

std::string encode(const Record& r) {
  std::string out(kMagic);
  out += "change " + r.working_copy.to_hex() + "\n";
  out += "manifest " + u128_text(r.manifest_mtime_ns) + " " + std::to_string(r.manifest_size) + " " +
         std::to_string(r.manifest_inode) + " " + u128_text(r.manifest_written) + "\n";
  out += "settings " + r.settings.to_hex() + "\n";
  out += std::string("touches-conflict ") + (r.touches_conflict ? "1" : "0") + "\n";
  out += "conflicted " + std::to_string(r.conflicted_paths.size()) + "\n";
  for (const auto& path : r.conflicted_paths) out += std::to_string(path.size()) + " " + path + "\n";
  out += "paths " + std::to_string(r.path_changes.size()) + "\n";
  // Paths go by length: any byte may be in one.
  for (const auto& pc : r.path_changes) {
    out += std::to_string(static_cast<unsigned>(pc.kind)) + " " + std::to_string(pc.path.size()) + " ";
    out += pc.path;
    out += "\n";
  }
  out += std::string(kSumPrefix) + hash::blake3(as_bytes(out)).to_hex() + "\n";
  return out;
}

std::optional<Record> decode(std::string_view text) {
  const std::size_t sum_line = std::string(kSumPrefix).size() + 64 + 1;
  if (text.size() < kMagic.size() + sum_line) return std::nullopt;
  const std::string_view body = text.substr(0, text.size() - sum_line);
  Cursor tail{text.substr(body.size())};
  if (!tail.literal(kSumPrefix)) return std::nullopt;
  auto sum = tail.hash('\n');
  if (!sum || !tail.rest.empty() || *sum != hash::blake3(as_bytes(body))) return std::nullopt;

  Record r;
  Cursor c{body};
  if (!c.literal(kMagic) || !c.literal("change ")) return std::nullopt;
  auto wc = c.hash('\n');
  if (!wc || !c.literal("manifest ")) return std::nullopt;
  r.working_copy = *wc;
  auto mtime = c.number(' ');
  auto size = mtime ? c.u64(' ') : std::nullopt;
  auto inode = size ? c.u64(' ') : std::nullopt;
  auto written = inode ? c.number('\n') : std::nullopt;
  if (!written || !c.literal("settings ")) return std::nullopt;
  r.manifest_mtime_ns = *mtime;
  r.manifest_size = *size;
  r.manifest_inode = *inode;
  r.manifest_written = *written;
  auto settings = c.hash('\n');
  if (!settings || !c.literal("touches-conflict ")) return std::nullopt;
  r.settings = *settings;
  auto touches = c.flag('\n');
  if (!touches || !c.literal("conflicted ")) return std::nullopt;
  r.touches_conflict = *touches;
  auto conflicted = c.u64('\n');
  if (!conflicted) return std::nullopt;
  // Grown as lines arrive, never sized from the count.
  for (std::uint64_t i = 0; i < *conflicted; ++i) {
    auto len = c.u64(' ');
    if (!len) return std::nullopt;
    auto path = c.bytes(*len);
    if (!path || !c.literal("\n")) return std::nullopt;
    r.conflicted_paths.emplace_back(*path);
  }
  if (!c.literal("paths ")) return std::nullopt;
  auto count = c.u64('\n');
  if (!count) return std::nullopt;
  // Grown as lines arrive, never sized from the count.
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto kind = c.u64(' ');
    if (!kind || *kind > static_cast<unsigned>(kLastKind)) return std::nullopt;
    auto len = c.u64(' ');
    if (!len) return std::nullopt;
    auto path = c.bytes(*len);
    if (!path || !c.literal("\n")) return std::nullopt;
    r.path_changes.push_back({std::string(*path), static_cast<PathChangeKind>(*kind)});
  }
  if (!c.rest.empty()) return std::nullopt;
  return r;
}

Hash settings_of(const Repo& repo) {
  std::string text = "author " + repo.config.author_key.value_or(KeyId{}).to_hex() + "\n";
  text += "filter " + std::to_string(repo.config.filter_paths.size()) + "\n";
  for (const auto& p : repo.config.filter_paths) text += std::to_string(p.size()) + " " + p + "\n";
  text += "max-blob " + (repo.config.max_blob ? std::to_string(*repo.config.max_blob) : std::string("-")) + "\n";
  text += std::string("exec ") + (repo.exec_bits ? "1" : "0") + (repo.symlinks ? "1" : "0") + "\n";
  return hash::blake3(as_bytes(text));
}

void save(Repo& repo, const Found& found) {
  // A commit's snapshot (also of its hunk listing, and of a restore) is followed by a change
  // of the working copy that no record could answer for.
  if (found.op_name == kCommitOp) return;
  // Tree problems are told by a render alone; a conflicted base names its conflicted files.
  // Resolving asks for further dependencies, which only a record touching a conflict may carry:
  // no commit takes that record.
  if (found.tree_problems || found.conflicted == found.conflicted_paths.empty()) return;
  if (found.extra_deps && !found.touches_conflict) return;
  auto phase = timings::start("snapshot: record");
  const auto manifest_file = repo.manifest_path();
  struct ::stat st;
  auto head = read_manifest_head(repo.file_system(), manifest_file, st);
  if (!head || head->conflicted != found.conflicted) return;
  // A manifest the snapshot left in place is still the cached one; one it wrote describes the
  // scan by construction. Any other was replaced since: nothing is known of it.
  const auto& cell = repo.manifest_cache;
  if (cell && (manifest::mtime_ns(st) != cell->mtime_ns || static_cast<std::uint64_t>(st.st_size) != cell->size ||
               static_cast<std::uint64_t>(st.st_ino) != cell->inode))
    return;
  const u128 mtime = manifest::mtime_ns(st);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const auto inode = static_cast<std::uint64_t>(st.st_ino);
  Record r;
  r.working_copy = found.working_copy;
  r.manifest_mtime_ns = mtime;
  r.manifest_size = size;
  r.manifest_inode = inode;
  r.manifest_written = *head->written;
  r.settings = settings_of(repo);
  r.touches_conflict = found.touches_conflict;
  r.conflicted_paths = found.conflicted_paths;
  r.path_changes = found.path_changes;
  const std::string text = encode(r);
  const auto path = record_path(repo);
  if (auto old = read_small(repo.file_system(), path); old && *old == text) return;
  write_record(repo.file_system(), path, text);
}

namespace {

// Whether a path the record names as changed differs from its manifest entry as the dirty test
// would find it: by size or executable bit, or by content where its time moved. Such a path is
// the likeliest to have been edited again, and finding it spares the walk of the tree, which
// would answer the same. Anything short of a difference is left to the walk.
bool recorded_path_differs(Repo& repo, const Manifest& m, const Record& record) {
  if (!repo.config.filter_paths.empty()) return false;
  std::optional<repo::Beneath> beneath;
  for (const PathChange& c : record.path_changes) {
    const ManifestEntry* e = m.find(c.path);
    if (e == nullptr) continue;
    if (!beneath) {
      beneath.emplace(repo.file_system(), repo.root);
      if (!beneath->ok()) return false;
    }
    struct ::stat st;
    if (!beneath->lstat(c.path, st) || !S_ISREG(st.st_mode)) continue;
    if (static_cast<std::uint64_t>(st.st_size) != e->size || ((st.st_mode & 0111) != 0) != e->executable) return true;
    if (manifest::mtime_ns(st) == e->mtime_ns) continue;
    auto read = beneath->digest(c.path);
    if (read && read->length == e->size && !read->digest.is_hex(e->digest)) return true;
  }
  return false;
}

}  // namespace

std::optional<Proven> prove(Repo& repo, bool conflicts) {
  auto phase = timings::start("status: check the snapshot record");
  const std::optional<Proven> none;
  auto text = read_small(repo.file_system(), record_path(repo));
  if (!text) return none;
  auto record = decode(*text);
  if (!record) return none;
  const bool conflicted = !record->conflicted_paths.empty();
  if (!conflicts && (conflicted || record->touches_conflict)) return none;
  if (record->settings != settings_of(repo)) return none;

  auto read = repo.read_manifest();
  if (!read || !*read || (*read)->conflicted != conflicted) return none;
  const Manifest m = std::move(**read);
  // read_manifest leaves the file's identity in the cache cell.
  const auto& cell = repo.manifest_cache;
  if (!cell || cell->mtime_ns != record->manifest_mtime_ns || cell->size != record->manifest_size ||
      cell->inode != record->manifest_inode || m.written() != record->manifest_written)
    return none;
  // Subrepos are never judged from the record; nor is a tree whose ".vekmodules" cannot be
  // looked at.
  if (auto st = repo.file_system().stat(repo.root / subrepo::kVekmodules); st || !st.error().not_found()) return none;

  auto wc = repo.working_copy_change();
  if (!wc || wc->first != record->working_copy) return none;
  if (wc->second.author != repo.config.author_key.value_or(KeyId{})) return none;

  if (recorded_path_differs(repo, m, *record)) {
    timings::start("status: a recorded path changed again").finish();
    return none;
  }
  // Taken before any content is read, as the quick status does.
  const u128 checked_at = manifest::now_ns();
  dirty::Retimed retimed;
  auto differs =
      dirty::working_copy_differs({repo.file_system(), repo.root, repo.config.filter_paths}, m, true, 0, &retimed);
  if (!differs || *differs) return none;
  // Racy entries, and files touched without a change, would be read again by every status
  // until the next snapshot: the manifest records their times or moves its written time, and
  // the record follows it.
  auto follow = [&] {
    struct ::stat now;
    auto head = read_manifest_head(repo.file_system(), repo.manifest_path(), now);
    if (!head) return;
    Record moved = *record;
    moved.manifest_mtime_ns = manifest::mtime_ns(now);
    moved.manifest_size = static_cast<std::uint64_t>(now.st_size);
    moved.manifest_inode = static_cast<std::uint64_t>(now.st_ino);
    moved.manifest_written = *head->written;
    write_record(repo.file_system(), record_path(repo), encode(moved));
  };
  if (!retimed.files.empty()) snapshot::record_new_times(repo, checked_at, retimed.files, follow);
  else snapshot::settle_racy_entries(repo, m, checked_at, follow);
  return Proven{wc->first, std::move(wc->second), std::move(*record)};
}

std::optional<Proven> prove_for_reader(Repo& repo) {
  const auto& read = repo.manifest_cache;
  if (!read || !(read->manifest.uncommitted || read->manifest.conflicted)) return std::nullopt;
  return prove(repo, /*conflicts=*/true);
}

Result<std::optional<Recalled>> recall(Repo& repo, const Change& working_copy, std::string_view phase_name,
                                        bool views, bool for_commit) {
  std::optional<State> base;
  {
    auto phase = timings::start("snapshot: load base history");
    auto loaded =
        repo::load_state(repo, working_copy.deps, {.cache = repo::CacheUse::Refresh, .write_cache = !for_commit});
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    base.emplace(std::move(*loaded));
  }
  auto phase = timings::start(phase_name);
  auto [problems, entries] = base->tree_entries();
  if (!problems.empty()) return std::optional<Recalled>{};
  // A snapshot loads the graph of every base file it could not prove unchanged against the
  // base, which takes in every file the change edits, removes or moves; what follows the
  // snapshot looks at no other graph.
  const std::unordered_set<NodeId> touched = snapshot::touched_nodes(working_copy);
  std::vector<NodeId> nodes;
  if (!touched.empty())
    for (const auto& [path, e] : *entries)
      if (e.kind == NodeKind::File && touched.contains(e.node)) nodes.push_back(e.node);
  snapshot::BaseViews served;
  if (views && base->deferred)
    std::erase_if(nodes, [&](const NodeId& node) {
      if (!base->deferred->contains(node)) return false;
      const auto key = base->graph_key(node);
      auto view = key ? repo::read_file_view(repo, node, *key) : std::nullopt;
      if (!view) return false;
      served.emplace(node, std::make_shared<const FileView>(std::move(*view)));
      return true;
    });
  if (!served.empty()) timings::start("snapshot:   some from kept views").finish();
  if (auto loaded = repo.load_file_graphs(*base, nodes); !loaded) return std::unexpected(std::move(loaded.error()));
  // A deleted line a view does not hold is known to the graph alone.
  if (auto missed = snapshot::nodes_views_miss(working_copy, *base, served); !missed.empty())
    if (auto loaded = repo.load_file_graphs(*base, missed); !loaded) return std::unexpected(std::move(loaded.error()));
  Recalled out{std::move(*base), {}, std::move(served)};
  out.rendered.entries = std::move(entries);
  return std::optional<Recalled>(std::move(out));
}

}  // namespace vek::snapshot_record
