/*
 * Keeps a text record of file sizes, times and hashes for each workspace, so that vouches_for can
 * tell whether a file's stat still matches its entry. read_manifest parses the record and keeps
 * one result in manifest_cache under the file's time, size and inode; copies of a Manifest share
 * the parsed body. write_manifest turns a scan into the same line format and stamps it with the
 * current time. That stamp decides which entries may be relied on, so write_manifest and
 * vouches_for must apply the racy window alike.
 */
#include "core/repo/manifest.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include "core/repo/repo.hpp"
#include "core/store/atomic.hpp"
#include "core/util/utf8.hpp"

namespace vek {

namespace {

constexpr std::string_view kWrittenPrefix = "# written=";
constexpr u128 kMaxU128 = ~u128{0};

const std::shared_ptr<const ManifestBody>& empty_body() {
  static const auto body = std::make_shared<const ManifestBody>();
  return body;
}

// Calls `fn` with each line of `text`, without its "\n" and a "\r" before it; a last line
// without a line feed counts too.
template <class Fn>
void for_each_line(std::string_view text, Fn&& fn) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(pos, end - pos);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    fn(line);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
  }
}

bool flag_value(std::string_view rest) { return utf8::trim(rest) == "1"; }

// The written time of a header line: the largest value when the text is not a number, so
// that a damaged header makes no entry racy rather than every entry.
u128 written_value(std::string_view rest) {
  return manifest::parse_u128(utf8::trim(rest)).value_or(kMaxU128);
}

bool is_valid_utf8(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    if (static_cast<unsigned char>(s[pos]) < 0x80) {
      ++pos;
      continue;
    }
    std::size_t start = pos;
    char32_t c = utf8::next(s, pos);
    // A decoded replacement character is valid only when it was spelled out in the text.
    if (c == utf8::kReplacement && s.substr(start, pos - start) != "\xEF\xBF\xBD") return false;
  }
  return true;
}

// Splits a line into size, mtime, digest, content hash, graph key, executable flag and path. A
// line without exactly seven fields is refused, which also drops blank lines, and `path` is then
// left untouched. A size or time that is not a number becomes 0 and does not cost the entry.
std::optional<ManifestEntry> parse_entry(std::string_view line, std::string& path) {
  std::string_view fields[7];
  std::size_t n = 0;
  std::size_t pos = 0;
  while (true) {
    std::size_t tab = line.find('\t', pos);
    if (n == 7) return std::nullopt;
    fields[n++] = line.substr(pos, tab == std::string_view::npos ? std::string_view::npos : tab - pos);
    if (tab == std::string_view::npos) break;
    pos = tab + 1;
  }
  if (n != 7) return std::nullopt;
  ManifestEntry e;
  auto size = manifest::parse_u128(fields[0]);
  e.size = size && *size <= UINT64_MAX ? static_cast<std::uint64_t>(*size) : 0;
  e.mtime_ns = manifest::parse_u128(fields[1]).value_or(0);
  e.digest = std::string(fields[2]);
  e.content_hash = Hash::from_hex(fields[3]);
  if (fields[4] != "-") e.graph_key = std::string(fields[4]);
  e.executable = fields[5] == "x";
  path = std::string(fields[6]);
  return e;
}

}  // namespace

// ---- Manifest

Manifest Manifest::empty() { return Manifest{false, false, empty_body()}; }

// Reads the text in one pass and reports no errors: lines it does not know are skipped. Header
// lines are accepted anywhere, and when a header or a path occurs twice the last one wins.
Manifest Manifest::parse(std::string_view text) {
  Manifest m;
  auto body = std::make_shared<ManifestBody>();
  std::string path;
  for_each_line(text, [&](std::string_view line) {
    if (line.starts_with("# conflicted=")) {
      m.conflicted = flag_value(line.substr(13));
    } else if (line.starts_with("# uncommitted=")) {
      m.uncommitted = flag_value(line.substr(14));
    } else if (line.starts_with(kWrittenPrefix)) {
      body->written = written_value(line.substr(kWrittenPrefix.size()));
    } else if (auto e = parse_entry(line, path)) {
      body->entries.insert_or_assign(std::move(path), std::move(*e));
    }
  });
  m.body = std::move(body);
  return m;
}

const ManifestEntry* Manifest::find(std::string_view path) const {
  auto it = body->entries.find(path);
  return it == body->entries.end() ? nullptr : &it->second;
}

// A file changed again shortly after it was recorded could keep the same size and time, so a match
// alone proves nothing near the written time. The file's time must therefore lie more than the
// racy window before it: with a window of w, a file timed 500 needs a written time of at least 501
// + w, as the comparison is strict.
bool Manifest::vouches_for(std::string_view path, const FileStat& stat) const {
  const ManifestEntry* e = find(path);
  return e != nullptr && e->size == stat.size && e->mtime_ns == stat.mtime_ns &&
         stat.mtime_ns + kRacyWindowNs < body->written;
}

// Field order and the "-" placeholders must match parse_entry, which reads by position.
// write_manifest also compares this text byte for byte with the old file, so a format change makes
// it rewrite existing manifests.
std::string Manifest::format_entry(std::string_view path, std::uint64_t size, u128 mtime_ns, std::string_view digest,
                                   const std::optional<Hash>& content_hash,
                                   const std::optional<std::string>& graph_key, bool executable) {
  std::string out;
  out.reserve(path.size() + digest.size() + 170);
  out += std::to_string(size);
  out += '\t';
  out += manifest::format_u128(mtime_ns);
  out += '\t';
  out += digest;
  out += '\t';
  out += content_hash ? content_hash->to_hex() : std::string("-");
  out += '\t';
  out += graph_key ? *graph_key : std::string("-");
  out += '\t';
  out += executable ? 'x' : '-';
  out += '\t';
  out += path;
  out += '\n';
  return out;
}

std::string Manifest::lines_without_written(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for_each_line(text, [&](std::string_view line) {
    if (line.starts_with(kWrittenPrefix)) return;
    out += line;
    out += '\n';
  });
  return out;
}

// ---- free helpers

namespace manifest {

// 0 stands for an absent time or one before 1970. The seconds are widened before multiplying, so 2
// s and 5 ns give 2000000005 with no 64-bit overflow on large values.
u128 mtime_ns(const fs::FileInfo& info) {
  if (!info.mtime || info.mtime->sec < 0) return 0;
  return static_cast<u128>(info.mtime->sec) * 1'000'000'000u + info.mtime->nsec;
}

u128 mtime_ns(const struct ::stat& st) {
  if (st.st_mtim.tv_sec < 0 || st.st_mtim.tv_nsec < 0) return 0;
  return static_cast<u128>(st.st_mtim.tv_sec) * 1'000'000'000u + static_cast<u128>(st.st_mtim.tv_nsec);
}

std::optional<u128> parse_u128(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  u128 v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    unsigned d = static_cast<unsigned>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap unnoticed. The largest value
    // ends in 5: with all its other digits in `v`, a final 5 passes the test, while a 6 lowers the
    // limit by one and is refused.
    if (v > (kMaxU128 - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::string format_u128(u128 value) {
  if (value == 0) return "0";
  // The largest u128 has 39 decimal digits. They come out lowest first, hence the reversal: 120 is
  // stored as 0, 2, 1.
  char buf[40];
  std::size_t n = 0;
  while (value != 0) {
    buf[n++] = static_cast<char>('0' + static_cast<unsigned>(value % 10));
    value /= 10;
  }
  std::reverse(buf, buf + n);
  return std::string(buf, n);
}

u128 now_ns() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return ns < 0 ? 0 : static_cast<u128>(ns);
}

}  // namespace manifest

// ---- Repo

std::filesystem::path Repo::manifest_path() const { return workspace_dir(repo_dir, workspace_id) / "manifest"; }

Result<std::optional<Manifest>> Repo::read_manifest() {
  const auto path = manifest_path();
  auto info = fs_->stat(path);
  if (!info) {
    if (info.error().not_found()) return std::optional<Manifest>{};
    return std::unexpected(Error::from_io(std::move(info.error())));
  }
  const u128 mtime = manifest::mtime_ns(*info);
  if (manifest_cache && manifest_cache->mtime_ns == mtime && manifest_cache->size == info->size &&
      manifest_cache->inode == info->inode)
    return std::optional<Manifest>(manifest_cache->manifest);

  auto bytes = fs_->read_file(path);
  if (!bytes) {
    // The file may vanish between the stat and the read; that too counts as having no manifest.
    if (bytes.error().not_found()) return std::optional<Manifest>{};
    return std::unexpected(Error::from_io(std::move(bytes.error())));
  }
  std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (!is_valid_utf8(text))
    return std::unexpected(Error::from_io(IoError::other("stream did not contain valid UTF-8")));
  Manifest m = Manifest::parse(text);
  // The key comes from the stat taken before the read: if the file is replaced in between, the
  // cell holds the old key, and a later stat that differs forces a fresh read.
  manifest_cache = ManifestCacheCell{m, mtime, info->size, info->inode};
  return std::optional<Manifest>(std::move(m));
}

Result<void> Repo::write_manifest(bool conflicted, bool uncommitted, const ScanMap& scan,
                                  const std::map<std::string, Hash>& content_hashes) {
  // Dropped before anything can fail, so the next read goes to the disk whatever the outcome here.
  manifest_cache.reset();
  // Taken before the lstat calls, so a file changed while the loop runs gets a time near or past
  // it, and vouches_for will not accept the entry.
  const u128 now = manifest::now_ns();

  std::string expected = "# conflicted=";
  expected += conflicted ? '1' : '0';
  expected += "\n# uncommitted=";
  expected += uncommitted ? '1' : '0';
  expected += '\n';
  const std::size_t header_len = expected.size();

  u128 latest = 0;
  for (const auto& [path, entry] : scan) {
    std::uint64_t size = 0;
    u128 mtime = 0;
    if (entry.stat) {
      size = entry.stat->size;
      mtime = entry.stat->mtime_ns;
    } else if (struct ::stat st; ::lstat((root / path).c_str(), &st) == 0) {
      size = static_cast<std::uint64_t>(st.st_size);
      mtime = manifest::mtime_ns(st);
    } else {
      size = entry.content ? entry.content->size() : 0;
    }
    std::string digest = entry.digest ? *entry.digest
                                      : hash::blake3(entry.content ? ByteView(*entry.content) : ByteView{}).to_hex();
    auto ch = content_hashes.find(path);
    std::optional<Hash> content_hash = ch != content_hashes.end() ? std::optional<Hash>(ch->second)
                                                                   : entry.content_hash;
    expected += Manifest::format_entry(path, size, mtime, digest, content_hash, entry.graph_key, entry.executable);
    latest = std::max(latest, mtime);
  }
  // The sum stops at the largest value instead of wrapping to a small one, which would make a racy
  // file look old. At that value the test below cannot pass, and the manifest is rewritten.
  const u128 threshold = latest > kMaxU128 - kRacyWindowNs ? kMaxU128 : latest + kRacyWindowNs;

  const auto path = manifest_path();
  // An unchanged manifest is left alone, so that repeated status runs do not rewrite it;
  // unless a file's time lies near its written time, which must then move past that time.
  if (auto old = fs_->read_file(path)) {
    std::string_view text(reinterpret_cast<const char*>(old->data()), old->size());
    std::optional<u128> written;
    for_each_line(text, [&](std::string_view line) {
      if (written || !line.starts_with(kWrittenPrefix)) return;
      written = manifest::parse_u128(utf8::trim(line.substr(kWrittenPrefix.size())));
    });
    if (written && threshold < *written && Manifest::lines_without_written(text) == expected) return {};
  }

  std::string out;
  out.reserve(expected.size() + 52);
  // header_len is 31, 15 bytes for the first flag line and 16 for the second, so the written line
  // lands between the flags and the entries.
  out.append(expected, 0, header_len);
  out += kWrittenPrefix;
  out += manifest::format_u128(now);
  out += '\n';
  out.append(expected, header_len);

  const auto dir = workspace_dir(repo_dir, workspace_id);
  if (auto d = fs_->create_dirs(dir, store::kDirMode); !d) return std::unexpected(Error::from_io(std::move(d.error())));
  if (auto w = store::write_atomic(path, std::string_view(out), store::kFileMode, *fs_); !w)
    return std::unexpected(Error::from_io(std::move(w.error())));
  return {};
}

void Repo::forget_manifest_of(const WorkspaceId& id) {
  // The cache holds only this object's own workspace, so it is kept when another one's file goes.
  // The result of the removal is ignored, so a manifest that is already absent causes no error.
  if (id == workspace_id) manifest_cache.reset();
  (void)fs_->remove_file(workspace_dir(repo_dir, id) / "manifest");
}

void Repo::forget_manifest() { forget_manifest_of(workspace_id); }

}  // namespace vek
