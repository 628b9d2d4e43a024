#include "core/worktree/manifest.hpp"

#include "core/fs/resident.hpp"
#include "core/worktree/manifest_index.hpp"
#include "core/worktree/manifest_match.hpp"
#include "core/worktree/scan_manifest.hpp"
#include "core/worktree/manifest_stage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstring>
#include <functional>
#include <limits>

#include "core/util/count_byte.hpp"
#include "core/util/escape.hpp"
#include "core/util/hex.hpp"
#include "core/util/huge_pages.hpp"
#include "core/store/atomic.hpp"
#include "core/util/utf8.hpp"
#include "core/util/text_lines.hpp"
#include "core/util/parallel.hpp"
#include "core/util/warnings.hpp"

namespace vek {

namespace {

constexpr std::string_view kWrittenPrefix = "# written=";
constexpr u128 kMaxU128 = ~u128{0};
// The bytes read first to tell a manifest's header flags: its three header lines take some 70.
constexpr std::size_t kHeaderLook = 256;

// A manifest whose written time is past this, for its entries' latest time, holds no racy entry.
u128 racy_threshold(u128 latest) { return latest > kMaxU128 - kRacyWindowNs ? kMaxU128 : latest + kRacyWindowNs; }

const std::shared_ptr<const ManifestBody>& empty_body() {
  static const auto body = std::make_shared<const ManifestBody>();
  return body;
}

bool flag_value(std::string_view rest) { return utf8::trim(rest) == "1"; }

// The written time of a header line: the largest value when the text is not a number, so
// that a damaged header makes no entry racy rather than every entry.
u128 written_value(std::string_view rest) {
  return manifest::parse_u128(utf8::trim(rest)).value_or(kMaxU128);
}

// The fields of an entry line, or none when it has not exactly seven.
bool split_fields(std::string_view line, std::string_view (&fields)[7]) {
  std::size_t n = 0;
  const char* p = line.data();
  const char* end = p + line.size();
  while (true) {
    const char* tab = static_cast<const char*>(std::memchr(p, '\t', static_cast<std::size_t>(end - p)));
    if (n == 7) return false;
    if (tab == nullptr) {
      fields[n++] = std::string_view(p, static_cast<std::size_t>(end - p));
      break;
    }
    fields[n++] = std::string_view(p, static_cast<std::size_t>(tab - p));
    p = tab + 1;
  }
  return n == 7;
}

// Plain decimal digits that fit in 64 bits: the common case, without 128-bit arithmetic.
std::optional<u128> parse_number(std::string_view text) {
  if (!text.empty() && text.size() <= 19 && text[0] != '+') {
    std::uint64_t v = 0;
    for (char c : text) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return v;
  }
  return manifest::parse_u128(text);
}

std::size_t path_hash(std::string_view path) { return std::hash<std::string_view>{}(path); }

// A manifest's header lines; `flags_len` is told the length of the flag lines, which a
// comparison with the old text takes without the written time.
std::string header_lines(bool conflicted, bool uncommitted, u128 written, std::size_t& flags_len) {
  std::string out = "# conflicted=";
  out += conflicted ? '1' : '0';
  out += "\n# uncommitted=";
  out += uncommitted ? '1' : '0';
  out += '\n';
  flags_len = out.size();
  out += kWrittenPrefix;
  out += manifest::format_u128(written);
  out += '\n';
  return out;
}

}  // namespace

// ---- ManifestEntries

ManifestEntries::~ManifestEntries() { ::operator delete(rows_); }

void ManifestEntries::finish() {
  // Written manifests are sorted with one line per path; anything else is put in order here,
  // the last line of a path winning.
  auto by_path = [](const value_type& a, const value_type& b) { return a.first < b.first; };
  bool ordered = true;
  for (std::size_t i = 1; i < count_ && ordered; ++i) ordered = rows_[i - 1].first < rows_[i].first;
  if (!ordered) {
    std::stable_sort(rows_, rows_ + count_, by_path);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < count_; ++i)
      if (i + 1 == count_ || rows_[i + 1].first != rows_[i].first) rows_[kept++] = rows_[i];
    count_ = kept;
  }
  std::size_t cap = 16;
  while (cap < count_ * 2) cap *= 2;
  slots_.assign(cap, 0);
  for (std::size_t i = 0; i < count_; ++i) {
    std::size_t at = path_hash(rows_[i].first) & (cap - 1);
    while (slots_[at] != 0) at = (at + 1) & (cap - 1);
    slots_[at] = static_cast<std::uint32_t>(i + 1);
  }
}

ManifestEntries::const_iterator ManifestEntries::find(std::string_view path) const {
  if (count_ == 0) return end();
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t at = path_hash(path) & mask;; at = (at + 1) & mask) {
    std::uint32_t slot = slots_[at];
    if (slot == 0) return end();
    if (rows_[slot - 1].first == path) return begin() + (slot - 1);
  }
}

// ---- Manifest

void ManifestText::let_go_of(std::string_view part) const {
  fs::let_go_of_pages(bytes_, ByteView(reinterpret_cast<const std::uint8_t*>(part.data()), part.size()));
}

Manifest Manifest::empty() { return Manifest{false, false, empty_body()}; }

Manifest Manifest::parse(std::string_view text) {
  return parse(ManifestText(Bytes(reinterpret_cast<const std::uint8_t*>(text.data()),
                                  reinterpret_cast<const std::uint8_t*>(text.data()) + text.size())));
}

namespace {

// A piece of the text that ends at a line end (or the text's end), parsed on its own thread.
struct Piece {
  std::string_view text;
  std::size_t room = 0;   // rows it may hold at most
  std::size_t first = 0;  // its first row
  std::size_t rows = 0;   // rows it produced
  // The last header line of each kind in the piece, if any.
  std::optional<bool> conflicted, uncommitted;
  std::optional<u128> written;
};

std::vector<Piece> split_pieces(std::string_view text) {
  constexpr std::size_t kPieceBytes = 512 * 1024;
  const std::size_t n = std::clamp<std::size_t>(text.size() / kPieceBytes, 1, 32);
  std::vector<Piece> pieces;
  std::size_t begin = 0;
  for (std::size_t i = 1; i <= n && begin < text.size(); ++i) {
    std::size_t end = i == n ? text.size() : text.size() * i / n;
    if (end < begin) end = begin;
    if (end < text.size()) {
      std::size_t nl = text.find('\n', end);
      end = nl == std::string_view::npos ? text.size() : nl + 1;
    }
    pieces.push_back(Piece{text.substr(begin, end - begin)});
    begin = end;
  }
  return pieces;
}

// The UTF-8 test of a whole text, its pieces checked on the pool: they end at line feeds,
// which no multi-byte sequence holds, so each piece is valid exactly when its part is.
bool is_valid_utf8_pieces(std::string_view text) {
  std::vector<Piece> pieces = split_pieces(text);
  if (pieces.size() <= 1) return utf8::is_valid(text);
  std::atomic<bool> valid{true};
  util::parallel_for(std::size_t{0}, pieces.size(), [&](std::size_t i) {
    if (valid.load(std::memory_order_relaxed) && !utf8::is_valid(pieces[i].text)) valid.store(false);
  });
  return valid.load();
}

// Room for every entry row of the text: no more rows than lines, and each row's line holds
// six tabs, so a text of junk lines gets no room to speak of.
std::size_t row_room(std::string_view text) {
  if (text.empty()) return 0;
  const std::size_t lines = util::count_byte(text, '\n') + (text.back() == '\n' ? 0 : 1);
  return std::min(lines, util::count_byte(text, '\t') / 6);
}

ManifestEntry entry_of(const std::string_view (&fields)[7]) {
  ManifestEntry e;
  auto size = parse_number(fields[0]);
  e.size = size && *size <= UINT64_MAX ? static_cast<std::uint64_t>(*size) : 0;
  e.mtime_ns = parse_number(fields[1]).value_or(0);
  e.digest = fields[2];
  if (fields[3] != "-") e.content_hash = Hash::from_hex(fields[3]);
  if (fields[4] != "-") e.graph_key = fields[4];
  e.executable = fields[5] == "x";
  return e;
}

// Parses one entry line into `out` (raw storage); false when the line is not an entry.
bool parse_row(std::string_view line, void* out) {
  std::string_view fields[7];
  if (!split_fields(line, fields)) return false;
  ::new (out) ManifestEntries::value_type(fields[6], entry_of(fields));
  return true;
}

}  // namespace

Manifest Manifest::parse(ManifestText bytes) {
  using Row = ManifestEntries::value_type;
  Manifest m;
  auto body = std::make_shared<ManifestBody>();
  ManifestEntries& entries = body->entries;
  entries.text_ = std::move(bytes);
  std::vector<Piece> pieces = split_pieces(entries.text_.view());

  // The pieces are parsed in parallel into one block sized from the lines in hand, so that
  // the block's fresh pages are touched by many threads at once.
  // A small manifest is one piece, parsed here: starting the pool's threads would cost more.
  auto each_piece = [&](auto&& fn) {
    if (pieces.size() == 1) fn(std::size_t{0});
    else util::parallel_for(std::size_t{0}, pieces.size(), fn);
  };
  each_piece([&](std::size_t i) { pieces[i].room = row_room(pieces[i].text); });
  std::size_t total = 0;
  for (Piece& p : pieces) {
    p.first = total;
    total += p.room;
  }
  // The index counts rows in 32 bits; lines past that are dropped (the manifest is a cache).
  total = std::min<std::size_t>(total, 0xFFFFFFFEu);
  util::prefer_huge_pages_for_next(total * sizeof(Row));
  entries.rows_ = static_cast<Row*>(::operator new(std::max<std::size_t>(total, 1) * sizeof(Row)));
  each_piece([&](std::size_t i) {
    Piece& p = pieces[i];
    Row* out = entries.rows_ + p.first;
    const std::size_t fits = p.first >= total ? 0 : std::min(p.room, total - p.first);
    util::for_each_line(p.text, [&](std::string_view line) {
      if (!manifest::read_header_line(line, p.conflicted, p.uncommitted, p.written) && p.rows < fits &&
          parse_row(line, out + p.rows))
        ++p.rows;
    });
  });
  // Each piece filled exactly its range, unless the 32-bit limit cut it short.
  std::size_t count = 0;
  for (const Piece& p : pieces) {
    if (p.first != count)
      for (std::size_t k = 0; k < p.rows; ++k) entries.rows_[count + k] = entries.rows_[p.first + k];
    count += p.rows;
    if (p.conflicted) m.conflicted = *p.conflicted;
    if (p.uncommitted) m.uncommitted = *p.uncommitted;
    if (p.written) body->written = *p.written;
  }
  entries.count_ = count;
  entries.finish();
  m.body = std::move(body);
  return m;
}

const ManifestEntry* Manifest::find(std::string_view path) const {
  auto it = body->entries.find(path);
  return it == body->entries.end() ? nullptr : &it->second;
}

bool Manifest::vouches_for(std::string_view path, const FileStat& stat) const {
  const ManifestEntry* e = find(path);
  return e != nullptr && e->size == stat.size && e->mtime_ns == stat.mtime_ns &&
         stat.mtime_ns + kRacyWindowNs < body->written;
}

std::vector<std::string_view> manifest::line_pieces(std::string_view text) {
  std::vector<std::string_view> out;
  for (const Piece& p : split_pieces(text)) out.push_back(p.text);
  return out;
}

bool manifest::read_header_line(std::string_view line, std::optional<bool>& conflicted,
                                std::optional<bool>& uncommitted, std::optional<u128>& written) {
  if (line.starts_with("# conflicted=")) conflicted = flag_value(line.substr(13));
  else if (line.starts_with("# uncommitted=")) uncommitted = flag_value(line.substr(14));
  else if (line.starts_with(kWrittenPrefix)) written = written_value(line.substr(kWrittenPrefix.size()));
  else return false;
  return true;
}

std::optional<std::pair<std::string_view, ManifestEntry>> manifest::entry_line(std::string_view line) {
  std::string_view fields[7];
  if (!split_fields(line, fields)) return std::nullopt;
  return std::pair<std::string_view, ManifestEntry>(fields[6], entry_of(fields));
}

ManifestEntry manifest::entry_line_value(std::string_view line) {
  std::string_view fields[7];
  (void)split_fields(line, fields);
  return entry_of(fields);
}

namespace {

// The decimal digits of `v` written at `at` (room for 40), answering the end: as
// std::to_chars and format_u128 give them.
char* put_decimal(char* at, u128 v) {
  if (v <= UINT64_MAX) return std::to_chars(at, at + 20, static_cast<std::uint64_t>(v)).ptr;
  const std::string text = manifest::format_u128(v);
  return std::copy(text.begin(), text.end(), at);
}

// The lowercase hex of `h` written at `at`, answering the end.
char* put_hex(char* at, const Hash& h) {
  return at + hex::encode_into(h.bytes, std::span<char>(at, 2 * h.bytes.size())).size();
}

char* put_text(char* at, std::string_view text) { return std::copy(text.begin(), text.end(), at); }

// One entry line appended to `out`, sized once and written in place (this runs once per file
// of the tree): size, time, digest, content hash, graph key, executable bit, path.
// `put_digest(at)` and `put_key(at)` write theirs, of at most `digest_room` and `key_room`
// characters, and answer the end; without a key, "-".
template <class PutDigest, class PutKey>
void append_fields(std::string& out, std::string_view path, std::uint64_t size, u128 mtime_ns, std::size_t digest_room,
                   const PutDigest& put_digest, const std::optional<Hash>& content_hash, bool has_key,
                   std::size_t key_room, const PutKey& put_key, bool executable) {
  constexpr std::size_t kNumbers = 20 + 40;  // the size's digits and the time's, at most
  const std::size_t most = kNumbers + digest_room + 2 * std::tuple_size_v<decltype(Hash::bytes)> +
                           (has_key ? key_room : 1) + path.size() + 8;
  const std::size_t at = out.size();
  out.resize_and_overwrite(at + most, [&](char* data, std::size_t) {
    char* p = std::to_chars(data + at, data + at + 20, size).ptr;
    *p++ = '\t';
    p = put_decimal(p, mtime_ns);
    *p++ = '\t';
    p = put_digest(p);
    *p++ = '\t';
    if (content_hash) p = put_hex(p, *content_hash);
    else *p++ = '-';
    *p++ = '\t';
    if (has_key) p = put_key(p);
    else *p++ = '-';
    *p++ = '\t';
    *p++ = executable ? 'x' : '-';
    *p++ = '\t';
    p = put_text(p, path);
    *p++ = '\n';
    return static_cast<std::size_t>(p - data);
  });
}

// Manifest::append_entry, the graph key given as a view.
void append_line(std::string& out, std::string_view path, std::uint64_t size, u128 mtime_ns, std::string_view digest,
                 const std::optional<Hash>& content_hash, std::optional<std::string_view> graph_key,
                 bool executable) {
  append_fields(
      out, path, size, mtime_ns, digest.size(), [&](char* p) { return put_text(p, digest); }, content_hash,
      graph_key.has_value(), graph_key ? graph_key->size() : 0, [&](char* p) { return put_text(p, *graph_key); },
      executable);
}

}  // namespace

void Manifest::append_entry(std::string& out, std::string_view path, std::uint64_t size, u128 mtime_ns,
                            std::string_view digest, const std::optional<Hash>& content_hash,
                            const std::optional<std::string>& graph_key, bool executable) {
  append_line(out, path, size, mtime_ns, digest, content_hash,
              graph_key ? std::optional<std::string_view>(*graph_key) : std::nullopt, executable);
}

std::string Manifest::format_entry(std::string_view path, std::uint64_t size, u128 mtime_ns, std::string_view digest,
                                   const std::optional<Hash>& content_hash,
                                   const std::optional<std::string>& graph_key, bool executable) {
  std::string out;
  out.reserve(path.size() + digest.size() + 170);
  append_entry(out, path, size, mtime_ns, digest, content_hash, graph_key, executable);
  return out;
}

std::string Manifest::lines_without_written(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  util::for_each_line(text, [&](std::string_view line) {
    if (line.starts_with(kWrittenPrefix)) return;
    out += line;
    out += '\n';
  });
  return out;
}

// ---- free helpers

namespace manifest {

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
    if (v > (kMaxU128 - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::string format_u128(u128 value) {
  if (value == 0) return "0";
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

// ---- the manifest file

namespace {

// The manifest file's bytes; none when it is gone. All but a small file is mapped rather than
// read: copying it into fresh memory faults in every page of the copy, which costs more than
// mapping the pages the system already holds (a 1,000-file manifest is some 170 KiB).
Result<std::optional<ManifestText>> read_manifest_text(fs::FileSystem& fs, const std::filesystem::path& path,
                                                       std::uint64_t size_hint) {
  constexpr std::uint64_t kMapFrom = 16 << 10;
  if (size_hint >= kMapFrom) {
    auto mapped = fs.map_file(path, kMapFrom);
    if (mapped) return std::optional<ManifestText>(ManifestText(std::move(*mapped)));
    if (mapped.error().not_found()) return std::optional<ManifestText>{};
    // Any other failure: the plain read below tells it, or succeeds where a mapping cannot.
  }
  auto bytes = fs.read_file(path);
  if (!bytes) {
    if (bytes.error().not_found()) return std::optional<ManifestText>{};
    return std::unexpected(Error::from_io(std::move(bytes.error())));
  }
  return std::optional<ManifestText>(ManifestText(std::move(*bytes)));
}

// read_manifest_text for the index, whose pages come in as it reads them (and go back as it
// is done with them): a plain mapping of a file this size is faulted in whole at once. The
// only such mapping on offer reads the file once through a small buffer first.
Result<std::optional<ManifestText>> read_manifest_text_unpopulated(fs::FileSystem& fs, const std::filesystem::path& path,
                                                                   std::uint64_t size_hint) {
  constexpr std::uint64_t kMapFrom = 16 << 10;
  if (size_hint < kMapFrom) return read_manifest_text(fs, path, size_hint);
  fs::FileInfo opened;
  auto mapped = fs.read_then_map(path, kMapFrom, std::numeric_limits<std::uint64_t>::max(), opened, [](ByteView) {});
  if (mapped) return std::optional<ManifestText>(ManifestText(std::move(*mapped)));
  if (mapped.error().not_found()) return std::optional<ManifestText>{};
  // Replaced while it was read, or not mappable: the plain read decides.
  return read_manifest_text(fs, path, size_hint);
}

// The manifest file's metadata; none when there is no file.
Result<std::optional<fs::FileInfo>> stat_manifest(fs::FileSystem& fs, const fs::Path& path) {
  auto info = fs.stat(path);
  if (info) return std::optional<fs::FileInfo>(std::move(*info));
  if (info.error().not_found()) return std::optional<fs::FileInfo>{};
  return std::unexpected(Error::from_io(std::move(info.error())));
}

// A manifest whose bytes are not a manifest's (not UTF-8) is a damaged cache, not a failure:
// it is removed and said so, and the reader answers as if there were none, so that the scan
// reads every file and writes the manifest anew. A file that cannot be read at all stays an
// error: it may read well the next time.
template <class T>
std::optional<T> set_aside_corrupt(const ManifestFile& file) {
  const auto path = file.path();
  file.cache.reset();
  (void)file.fs.remove_file(path);
  util::warn("the working-copy manifest " + util::escape_path(path.string()) +
             " is corrupt (not valid UTF-8); it is a cache, rebuilt from the working copy");
  return std::nullopt;
}

// Whether the cached manifest is the file's: unchanged in time, size and inode since it was read.
bool cache_describes(const std::optional<ManifestCacheCell>& cache, const fs::FileInfo& info) {
  return cache && cache->mtime_ns == manifest::mtime_ns(info) && cache->size == info.size && cache->inode == info.inode;
}

}  // namespace

Result<std::optional<Manifest>> manifest::read_file(const ManifestFile& file) {
  const auto path = file.path();
  auto info = stat_manifest(file.fs, path);
  if (!info) return std::unexpected(std::move(info.error()));
  if (!*info) return std::optional<Manifest>{};
  const u128 mtime = manifest::mtime_ns(**info);
  auto& cache = file.cache;
  if (cache_describes(cache, **info)) return std::optional<Manifest>(cache->manifest);

  auto text = read_manifest_text(file.fs, path, (*info)->size);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return std::optional<Manifest>{};
  if (!is_valid_utf8_pieces((*text)->view())) return set_aside_corrupt<Manifest>(file);
  Manifest m = Manifest::parse(std::move(**text));
  cache = ManifestCacheCell{m, mtime, (*info)->size, (*info)->inode};
  return std::optional<Manifest>(std::move(m));
}

std::optional<manifest::Problem> manifest::problem(fs::FileSystem& fs, const std::filesystem::path& path) {
  auto info = stat_manifest(fs, path);
  if (!info) return manifest::Problem{false, info.error().to_string()};
  if (!*info) return std::nullopt;
  auto text = read_manifest_text(fs, path, (*info)->size);
  if (!text) return manifest::Problem{false, text.error().to_string()};
  if (*text && !is_valid_utf8_pieces((**text).view())) return manifest::Problem{true, "not valid UTF-8"};
  return std::nullopt;
}

Result<std::optional<ScanManifest>> manifest::read_for_scan(const ManifestFile& file,
                                                             std::optional<IndexedManifest> indexed) {
  const auto path = file.path();
  auto info = stat_manifest(file.fs, path);
  if (!info) return std::unexpected(std::move(info.error()));
  if (!*info) return std::optional<ScanManifest>{};
  if (cache_describes(file.cache, **info)) return std::optional<ScanManifest>(ScanManifest::of(file.cache->manifest));
  if (indexed && indexed->mtime_ns == manifest::mtime_ns(**info) && indexed->size == (*info)->size &&
      indexed->inode == (*info)->inode)
    return std::optional<ScanManifest>(ScanManifest::of(std::move(indexed->index)));
  indexed.reset();  // its mapping, before the file is mapped again
  auto text = read_manifest_text_unpopulated(file.fs, path, (*info)->size);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return std::optional<ScanManifest>{};
  bool valid = true;
  ScanManifest m = ScanManifest::parse(std::move(**text), &valid);
  if (!valid) return set_aside_corrupt<ScanManifest>(file);
  return std::optional<ScanManifest>(std::move(m));
}

namespace {

// Whether the header lines that open `text` say conflicted or uncommitted; none when `text`,
// the start of a longer file, ends before they do.
std::optional<bool> header_flagged(std::string_view text, bool whole) {
  std::optional<bool> conflicted, uncommitted;
  std::optional<u128> written;
  bool ended = false;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos && !whole) return std::nullopt;  // a line cut short
    std::string_view line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!manifest::read_header_line(line, conflicted, uncommitted, written)) {
      ended = true;
      break;
    }
    at = nl == std::string_view::npos ? text.size() : nl + 1;
  }
  if (!ended && !whole) return std::nullopt;
  return conflicted.value_or(false) || uncommitted.value_or(false);
}

}  // namespace

Result<std::optional<IndexedManifest>> manifest::read_index(const ManifestFile& file, bool unless_flagged) {
  const auto path = file.path();
  auto info = stat_manifest(file.fs, path);
  if (!info) return std::unexpected(std::move(info.error()));
  if (!*info) return std::optional<IndexedManifest>{};
  if (unless_flagged && (*info)->size > kHeaderLook) {
    // The header alone tells a flagged manifest, which is not read further.
    std::array<std::uint8_t, kHeaderLook> head;
    if (auto f = file.fs.open_read(path); f && (*f)->read_exact_at(0, head))
      if (header_flagged(std::string_view(reinterpret_cast<const char*>(head.data()), head.size()), false) == true)
        return std::optional<IndexedManifest>{};
  }
  auto text = read_manifest_text_unpopulated(file.fs, path, (*info)->size);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return std::optional<IndexedManifest>{};
  if (unless_flagged && header_flagged((*text)->view(), true) == true) return std::optional<IndexedManifest>{};
  // Checked piece by piece as the index reads it: the text is never resident whole.
  bool valid = true;
  auto index = ManifestIndex::parse(std::move(**text), &valid);
  if (!index) return std::optional<IndexedManifest>{};
  if (!valid) return set_aside_corrupt<IndexedManifest>(file);
  return std::optional<IndexedManifest>(IndexedManifest{std::move(*index), manifest::mtime_ns(**info), (*info)->size, (*info)->inode});
}

namespace {

// Whether `text` without its "# written=" lines, each line ended by "\n", is the parts one
// after another; compared line by line, without copying the text.
bool same_without_written(std::string_view text, std::span<const std::string_view> parts) {
  std::size_t part = 0;  // the part at hand and the position in it
  std::size_t at = 0;
  auto expect = [&](std::string_view piece) {
    while (!piece.empty()) {
      while (part < parts.size() && at == parts[part].size()) ++part, at = 0;
      if (part == parts.size()) return false;
      std::string_view rest = parts[part].substr(at);
      std::size_t n = std::min(rest.size(), piece.size());
      if (rest.substr(0, n) != piece.substr(0, n)) return false;
      at += n;
      piece.remove_prefix(n);
    }
    return true;
  };
  bool same = true;
  util::for_each_line(text, [&](std::string_view line) {
    if (!same || line.starts_with(kWrittenPrefix)) return;
    same = expect(line) && expect("\n");
  });
  if (!same) return false;
  while (part < parts.size() && at == parts[part].size()) ++part, at = 0;
  return part == parts.size();
}

// The old manifest's text for the unchanged test: the cached copy when the file is still the
// one it came from, else the file read again; none when it cannot be read.
struct OldText {
  std::shared_ptr<const ManifestBody> body;
  std::optional<Bytes> bytes;
  std::string_view view;
};

}  // namespace

namespace {

// One scan entry's line with this content hash (manifest::write_scan), answering its time;
// `root` is the working copy's.
// `digest_of_content`, when given, is the digest of the entry's content, which then is not hashed again.
u128 append_scanned(fs::FileSystem& fs, std::string& text, const std::filesystem::path& root, std::string_view path,
                    const ScannedEntry& entry, const std::optional<Hash>& content_hash,
                    const std::optional<Hash>& digest_of_content = std::nullopt) {
  std::uint64_t size = 0;
  u128 mtime = 0;
  if (entry.stat) {
    size = entry.stat->size;
    mtime = entry.stat->mtime_ns;
  } else if (auto info = fs.stat_nofollow(root / path)) {
    size = info->size;
    mtime = manifest::mtime_ns(*info);
  } else {
    size = entry.content ? entry.content->size() : 0;
  }
  // The hex texts are written straight into the line.
  const Hash digest = entry.digest       ? *entry.digest
                      : digest_of_content ? *digest_of_content
                                          : hash::blake3(entry.content ? ByteView(*entry.content) : ByteView{});
  constexpr std::size_t kHexLength = 2 * std::tuple_size_v<decltype(Hash::bytes)>;
  append_fields(
      text, path, size, mtime, kHexLength, [&](char* p) { return put_hex(p, digest); }, content_hash,
      entry.graph_key.has_value(), kHexLength, [&](char* p) { return put_hex(p, *entry.graph_key); }, entry.executable);
  return mtime;
}

// When the line appended to `text` from `at` on is byte for byte `path`'s line in the manifest
// read last (`old`), points `reuse` at that line and drops the copy: the old bytes are
// written, and a whole tree's unchanged lines are never held formatted again. `recorded`,
// when given, must be the old row the line was made from.
void reuse_old_line(const ManifestBody* old, std::string_view path, const ManifestEntry* recorded,
                    std::string& text, std::size_t at, std::string_view& reuse) {
  if (old == nullptr) return;
  auto row = old->entries.find(path);
  if (row == old->entries.end() || (recorded != nullptr && &row->second != recorded)) return;
  const std::string_view all = old->entries.text();
  const std::string_view formatted = std::string_view(text).substr(at);
  // The recorded path ends its line; the line feed follows it.
  const std::size_t path_end = static_cast<std::size_t>(row->first.data() - all.data()) + row->first.size();
  if (path_end >= all.size() || all[path_end] != '\n' || path_end + 1 < formatted.size()) return;
  const std::string_view old_line = all.substr(path_end + 1 - formatted.size(), formatted.size());
  if (old_line == formatted) {
    reuse = old_line;
    text.resize(at);
  }
}

// Writes the manifest whose `count` entry lines `format(i, text, reuse)` gives in path order,
// answering each line's time: it appends the line to `text`, or points `reuse` at bytes that
// hold exactly the line and stay unchanged until the write is done (a line of the manifest
// read before). `format` runs on several threads at once.
// `reusing`: most lines are expected to be the old manifest's bytes (`reuse`), so the pieces'
// texts are left to grow as lines are formatted rather than sized for every line up front.
template <class Format>
Result<void> write_entries(const ManifestFile& file, bool conflicted, bool uncommitted, std::size_t count,
                           bool reusing, Format&& format, const ManifestWriteOptions& options = {},
                           std::optional<store::StagedFile>* staged = nullptr) {
  std::optional<ManifestCacheCell> cached = std::move(file.cache);
  file.cache.reset();
  fs::FileSystem& fs = file.fs;
  const u128 now = options.written ? *options.written : manifest::now_ns();

  std::size_t header_len = 0;
  std::string out = header_lines(conflicted, uncommitted, now, header_len);

  // The entry lines, formatted in pieces on the pool; each piece also finds its latest time.
  // A piece is a list of runs: of its own text, or of reused bytes. The runs are compared and
  // written as they are, never joined into one text.
  struct Run {
    const char* reused = nullptr;  // else a range of the piece's own text
    std::size_t begin = 0, size = 0;
  };
  // Sized for every line, a piece's text is touched at its first line before that line is
  // found to be the old one and dropped: on huge pages, a mostly reused manifest of a large
  // tree made some megabytes resident per few pieces for nothing.
  constexpr std::size_t kLineGuess = 200;
  if (!reusing) util::prefer_huge_pages_for_next(count * kLineGuess);
  constexpr std::size_t kPiece = 2048;
  const std::size_t pieces = (count + kPiece - 1) / kPiece;
  std::vector<std::string> texts(pieces);
  std::vector<std::vector<Run>> runs(pieces);
  std::vector<u128> latest_of(pieces, 0);
  auto format_piece = [&](std::size_t p) {
    std::string& text = texts[p];
    std::vector<Run>& out_runs = runs[p];
    const std::size_t end = std::min(count, (p + 1) * kPiece);
    if (!reusing) text.reserve((end - p * kPiece) * kLineGuess);
    std::size_t own_from = 0;
    for (std::size_t i = p * kPiece; i < end; ++i) {
      std::string_view reuse;
      latest_of[p] = std::max(latest_of[p], format(i, text, reuse));
      if (reuse.empty()) continue;
      if (text.size() > own_from) out_runs.push_back(Run{nullptr, own_from, text.size() - own_from});
      own_from = text.size();
      if (!out_runs.empty() && out_runs.back().reused && out_runs.back().reused + out_runs.back().size == reuse.data())
        out_runs.back().size += reuse.size();
      else
        out_runs.push_back(Run{reuse.data(), 0, reuse.size()});
    }
    if (text.size() > own_from) out_runs.push_back(Run{nullptr, own_from, text.size() - own_from});
  };
  if (pieces == 1) format_piece(0);
  else util::parallel_for(std::size_t{0}, pieces, format_piece);
  u128 latest = 0;
  for (u128 t : latest_of) latest = std::max(latest, t);
  const u128 threshold = racy_threshold(latest);
  // The header, then the entry lines, adjacent runs joined; `parts[0]` is replaced by the
  // header without its written time for the comparison.
  std::vector<std::string_view> parts;
  parts.emplace_back(out);
  for (std::size_t p = 0; p < pieces; ++p) {
    for (const Run& r : runs[p]) {
      const std::string_view v = r.reused ? std::string_view(r.reused, r.size)
                                          : std::string_view(texts[p]).substr(r.begin, r.size);
      if (parts.size() > 1 && parts.back().data() + parts.back().size() == v.data())
        parts.back() = std::string_view(parts.back().data(), parts.back().size() + v.size());
      else
        parts.push_back(v);
    }
  }
  // Each part is a write of its own: many small ones are joined first.
  constexpr std::size_t kMostParts = 512;
  std::string joined;
  if (parts.size() > kMostParts) {
    std::size_t total = 0;
    for (std::size_t k = 1; k < parts.size(); ++k) total += parts[k].size();
    joined.reserve(total);
    for (std::size_t k = 1; k < parts.size(); ++k) joined += parts[k];
    parts.resize(1);
    parts.emplace_back(joined);
  }

  const auto path = file.path();
  // An unchanged manifest is left alone, so that repeated status runs do not rewrite it;
  // unless a file's time lies near its written time, which must then move past that time.
  {
    OldText old;
    if (cached) {
      auto info = fs.stat(path);
      if (info && cache_describes(cached, *info)) {
        old.body = cached->manifest.body;
        old.view = old.body->entries.text();
      }
    }
    if (!old.body) {
      if (auto bytes = fs.read_file(path)) {
        old.bytes = std::move(*bytes);
        old.view = std::string_view(reinterpret_cast<const char*>(old.bytes->data()), old.bytes->size());
      }
    }
    if (old.body || old.bytes) {
      std::optional<u128> written;
      util::for_each_line(old.view, [&](std::string_view line) {
        if (written || !line.starts_with(kWrittenPrefix)) return;
        written = manifest::parse_u128(utf8::trim(line.substr(kWrittenPrefix.size())));
      });
      parts[0] = std::string_view(out).substr(0, header_len);
      const bool same = written && threshold < *written && same_without_written(old.view, parts);
      parts[0] = out;
      if (same) return {};
    }
  }

  if (auto d = fs.create_dirs(file.dir, store::kDirMode); !d)
    return std::unexpected(Error::from_io(std::move(d.error())));
  if (staged) {
    auto made = store::stage_atomic_pieces(path, parts, store::kFileMode, fs);
    if (!made) return std::unexpected(Error::from_io(std::move(made.error())));
    staged->emplace(std::move(*made));
    return {};
  }
  auto w = options.synced ? store::write_atomic_pieces(path, parts, store::kFileMode, fs)
                          : store::replace_unsynced_pieces(path, parts, store::kFileMode, fs);
  if (!w) return std::unexpected(Error::from_io(std::move(w.error())));
  return {};
}

}  // namespace

namespace {

// Whether a snapshot may still change a scanned entry's manifest line after its scan: a file
// the scan found changed (its graph key is settled by the build), one it left unread (the build
// notes its digest), or an entry whose line asks the file system (no metadata kept).
bool may_settle(const ScannedEntry& e) {
  return !e.clean || !e.stat || e.unread || e.streamed || e.kind != NodeKind::File;
}

using SettlingLines = std::vector<manifest::EarlyManifest::Settling>;

// The scan's entry lines (with these content hashes in place of the scan's), formatted on the
// pool a batch at a time and handed to `emit` in path order; answers their latest time.
// `settling`, when given, gets each line of an entry that may_settle picks, and of each entry
// without a content hash given one from `foreseen`.
fs::IoResult<u128> emit_scan_lines(fs::FileSystem& fs, const std::filesystem::path& root, const ScanMap& scan,
                                   const std::map<std::string, Hash>& content_hashes,
                                   const std::function<fs::IoResult<void>(std::string_view)>& emit,
                                   SettlingLines* settling, const manifest::ForeseenContentHashes* foreseen = nullptr) {
  // The scan map's entries are taken by position, in path order.
  const auto items = scan.begin();
  const std::size_t count = scan.size();
  constexpr std::size_t kChunk = 256;        // lines formatted by one task
  constexpr std::size_t kChunksAtOnce = 16;  // chunks made before they are written
  u128 latest = 0;
  std::vector<std::string> texts(kChunksAtOnce);
  std::vector<u128> latest_of(kChunksAtOnce, 0);
  std::vector<SettlingLines> settling_of(settling ? kChunksAtOnce : 0);
  for (std::size_t first = 0; first < count; first += kChunk * kChunksAtOnce) {
    const std::size_t chunks = std::min(kChunksAtOnce, (count - first + kChunk - 1) / kChunk);
    auto format_chunk = [&](std::size_t p) {
      std::string& text = texts[p];
      text.clear();
      const std::size_t begin = first + p * kChunk;
      const std::size_t end = std::min(count, begin + kChunk);
      for (std::size_t i = begin; i < end; ++i) {
        const auto& item = items[static_cast<std::ptrdiff_t>(i)];
        const auto& [item_path, entry] = item;
        std::optional<Hash> content_hash = entry.content_hash;
        if (!content_hashes.empty())
          if (auto ch = content_hashes.find(std::string(item_path)); ch != content_hashes.end())
            content_hash = ch->second;
        bool foreseen_hash = false;
        if (foreseen && !content_hash)
          if (auto ch = foreseen->find(item_path); ch != foreseen->end()) {
            content_hash = ch->second;
            foreseen_hash = true;
          }
        const std::size_t at = text.size();
        if (!settling || (!foreseen_hash && !may_settle(entry))) {
          latest_of[p] = std::max(latest_of[p], append_scanned(fs, text, root, item_path, entry, content_hash));
          continue;
        }
        manifest::EarlyManifest::Settling kept{&item, {}, entry.content.get(), std::nullopt};
        if (!entry.digest) kept.digest = hash::blake3(entry.content ? ByteView(*entry.content) : ByteView{});
        latest_of[p] = std::max(latest_of[p], append_scanned(fs, text, root, item_path, entry, content_hash, kept.digest));
        kept.line = hash::blake3(as_bytes(std::string_view(text).substr(at)));
        settling_of[p].push_back(std::move(kept));
      }
    };
    if (chunks == 1) format_chunk(0);
    else util::parallel_for(std::size_t{0}, chunks, format_chunk);
    for (std::size_t p = 0; p < chunks; ++p) {
      if (auto w = emit(texts[p]); !w) return std::unexpected(std::move(w.error()));
      latest = std::max(latest, latest_of[p]);
      if (settling) {
        for (auto& line : settling_of[p]) settling->push_back(std::move(line));
        settling_of[p].clear();
      }
    }
  }
  return latest;
}

// The scan map's manifest, made a batch of lines at a time (formatted on the pool) and written
// as it is made, while the old file is read beside it to tell whether it is the same: neither
// text, nor the old manifest's rows, is held whole. `staged`: left synced under a temporary
// name for the caller to place, else put in place here.
Result<void> write_scan_to(const ManifestFile& file, const std::filesystem::path& root, bool conflicted,
                           bool uncommitted, const ScanMap& scan, const std::map<std::string, Hash>& content_hashes,
                           std::optional<store::StagedFile>* staged) {
  file.cache.reset();
  fs::FileSystem& fs = file.fs;
  const u128 now = manifest::now_ns();
  std::size_t header_len = 0;
  const std::string header = header_lines(conflicted, uncommitted, now, header_len);

  const auto path = file.path();
  auto old = ManifestTextMatch::open(fs, path);
  if (auto d = fs.create_dirs(file.dir, store::kDirMode); !d)
    return std::unexpected(Error::from_io(std::move(d.error())));

  auto produce = [&](const store::StagedWriter& write) -> fs::IoResult<bool> {
    if (auto w = write(header); !w) return std::unexpected(std::move(w.error()));
    if (old) old->feed(std::string_view(header).substr(0, header_len));
    auto latest = emit_scan_lines(fs, root, scan, content_hashes, [&](std::string_view text) -> fs::IoResult<void> {
      if (auto w = write(text); !w) return w;
      if (old) old->feed(text);
      return {};
    }, nullptr);
    if (!latest) return std::unexpected(std::move(latest.error()));
    // An unchanged manifest is left alone, so that repeated status runs do not rewrite it;
    // unless a file's time lies near its written time, which must then move past that time.
    const bool same = old && old->same() && old->written() && racy_threshold(*latest) < *old->written();
    return !same;
  };
  auto made = store::stage_atomic_produced(path, store::kFileMode, fs, produce);
  if (!made) return std::unexpected(Error::from_io(std::move(made.error())));
  if (!*made) return {};
  if (staged) {
    staged->emplace(std::move(**made));
    return {};
  }
  if (auto placed = (*made)->place(); !placed) return std::unexpected(Error::from_io(std::move(placed.error())));
  return {};
}

}  // namespace

Result<manifest::EarlyManifest> manifest::stage_scan_early(const ManifestFile& file, const std::filesystem::path& root,
                                                           bool conflicted, bool uncommitted, const ScanMap& scan,
                                                           const ForeseenContentHashes& foreseen) {
  fs::FileSystem& fs = file.fs;
  EarlyManifest out;
  out.conflicted = conflicted;
  out.uncommitted = uncommitted;
  std::size_t header_len = 0;
  const std::string header = header_lines(conflicted, uncommitted, manifest::now_ns(), header_len);
  if (auto d = fs.create_dirs(file.dir, store::kDirMode); !d)
    return std::unexpected(Error::from_io(std::move(d.error())));
  auto made = store::stage_atomic_produced_unsynced(file.path(), store::kFileMode, fs,
                                                    [&](const store::StagedWriter& write) -> fs::IoResult<void> {
    if (auto w = write(header); !w) return w;
    auto latest = emit_scan_lines(fs, root, scan, {}, write, &out.settling, &foreseen);
    if (!latest) return std::unexpected(std::move(latest.error()));
    return {};
  });
  if (!made) return std::unexpected(Error::from_io(std::move(made.error())));
  out.staged.emplace(std::move(*made));
  return out;
}

Result<manifest::EarlyOutcome> manifest::confirm_early(const ManifestFile& file, const std::filesystem::path& root,
                                                       EarlyManifest early, bool conflicted, bool uncommitted,
                                                       const ScanMap& scan,
                                                       const std::map<std::string, Hash>& content_hashes) {
  file.cache.reset();
  EarlyOutcome out;
  if (!early.staged || !early.staged->pending()) return out;
  auto content_hash_of = [&](std::string_view path, const ScannedEntry& e) {
    if (auto ch = content_hashes.find(std::string(path)); ch != content_hashes.end()) return std::optional<Hash>(ch->second);
    return e.content_hash;
  };
  // Every line the snapshot may have changed since is made again (a touched tree's may be
  // every line: in blocks on the pool); any other line changes only where a stored content
  // takes the place of the scan's content hash.
  std::atomic<bool> differs{false};
  util::parallel_for_blocks(0, early.settling.size(), 1024, [&](std::size_t begin, std::size_t end) {
    std::string line;
    for (std::size_t i = begin; i < end && !differs.load(std::memory_order_relaxed); ++i) {
      const EarlyManifest::Settling& kept = early.settling[i];
      const ScannedEntry& e = kept.item->second;
      // The same content (never changed in place) gives the same digest.
      const bool same_content = !e.digest && kept.digest && e.content.get() == kept.content;
      line.clear();
      (void)append_scanned(file.fs, line, root, kept.item->first, e, content_hash_of(kept.item->first, e),
                           same_content ? kept.digest : std::nullopt);
      if (hash::blake3(as_bytes(line)) != kept.line) differs.store(true, std::memory_order_relaxed);
    }
  });
  if (differs.load()) return out;
  auto settles = [&](std::string_view path) {
    auto at = std::lower_bound(early.settling.begin(), early.settling.end(), path,
                               [](const EarlyManifest::Settling& k, std::string_view p) { return k.item->first < p; });
    return at != early.settling.end() && at->item->first == path;
  };
  for (const auto& [path, h] : content_hashes) {
    auto e = scan.find(path);
    if (e != scan.end() && e->second.content_hash != h && !settles(path)) return out;
  }
  out.stands = true;
  // The flags are one character each at fixed places of the header.
  std::size_t header_len = 0;
  const std::string header = header_lines(conflicted, uncommitted, 0, header_len);
  for (std::string_view key : {std::string_view("# conflicted="), std::string_view("# uncommitted=")}) {
    const std::size_t at = header.find(key) + key.size();
    if (auto w = early.staged->write_at(at, std::string_view(header).substr(at, 1)); !w)
      return std::unexpected(Error::from_io(std::move(w.error())));
  }
  if (auto synced = early.staged->sync(); !synced) return std::unexpected(Error::from_io(std::move(synced.error())));
  out.staged = std::move(early.staged);
  return out;
}

Result<void> manifest::write_scan(const ManifestFile& file, const std::filesystem::path& root, bool conflicted,
                                  bool uncommitted, const ScanMap& scan,
                                  const std::map<std::string, Hash>& content_hashes) {
  return write_scan_to(file, root, conflicted, uncommitted, scan, content_hashes, nullptr);
}

Result<std::optional<store::StagedFile>> manifest::stage_scan(const ManifestFile& file, const std::filesystem::path& root,
                                                              bool conflicted, bool uncommitted, const ScanMap& scan,
                                                              const std::map<std::string, Hash>& content_hashes) {
  std::optional<store::StagedFile> staged;
  if (auto r = write_scan_to(file, root, conflicted, uncommitted, scan, content_hashes, &staged); !r)
    return std::unexpected(std::move(r.error()));
  return staged;
}

Result<void> manifest::write_lines(const ManifestFile& file, const std::filesystem::path& root, bool conflicted,
                                   bool uncommitted, std::size_t count,
                                   const std::function<ManifestLine(std::size_t)>& line,
                                   const ManifestWriteOptions& options) {
  // A carried entry of the manifest read last is written as its old line when that line
  // holds exactly the text the entry gives: the old text is copied, not formatted again.
  const std::shared_ptr<const ManifestBody> old = file.cache ? file.cache->manifest.body : nullptr;
  return write_entries(file, conflicted, uncommitted, count, old != nullptr,
                       [&](std::size_t i, std::string& text, std::string_view& reuse) -> u128 {
    const ManifestLine l = line(i);
    if (l.scanned) return append_scanned(file.fs, text, root, l.path, *l.scanned, l.scanned->content_hash);
    if (!l.recorded) return 0;
    const ManifestEntry& e = *l.recorded;
    const std::size_t at = text.size();
    append_line(text, l.path, e.size, e.mtime_ns, e.digest, l.with_content_hash ? e.content_hash : std::nullopt,
                e.graph_key, l.executable);
    reuse_old_line(old.get(), l.path, l.recorded, text, at, reuse);
    return e.mtime_ns;
  }, options);
}

}  // namespace vek
