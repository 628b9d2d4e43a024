// Reading the workspace's cached state file and growing its state by the changes above it.
#include "core/repo/state_cache.hpp"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "core/flat/index.hpp"
#include "core/flat/index_head.hpp"
#include "core/fs/resident.hpp"
#include "core/hash/file_pieces.hpp"
#include "core/repo/cache_parts.hpp"
#include "core/repo/load_below.hpp"
#include "core/repo/repo.hpp"
#include "core/state/apply_order.hpp"
#include "core/timings/timings.hpp"
#include "core/util/parallel.hpp"
#include "core/worktree/beneath.hpp"

namespace vek::repo {

// The cache files mapped last (a checkout maps the current file and the previous one), for
// handing back the pages of their stretches that a load or a write has passed
// (`let_go_of_cache_pages`).
namespace {
std::mutex cache_mapping_mu;
std::weak_ptr<const fs::FileBytes> cache_mappings[2];
}  // namespace

void note_cache_mapping(const std::shared_ptr<const fs::FileBytes>& mapping) {
  std::lock_guard lock(cache_mapping_mu);
  if (cache_mappings[0].lock() == mapping) return;
  cache_mappings[1] = std::move(cache_mappings[0]);
  cache_mappings[0] = mapping;
}

namespace {

std::unexpected<Error> store_err(StoreError e) { return std::unexpected(Error::from_store(std::move(e))); }

using CacheFile = CachedFile;

using Identity = CheckedCacheFile::Identity;

Identity identity_of(const fs::FileInfo& st) {
  auto ns = [](const fs::FileTime& t) { return t.sec * 1'000'000'000 + t.nsec; };
  return Identity{st.device, st.inode, st.size, ns(st.mtime.value_or(fs::FileTime{})), ns(st.ctime)};
}

struct FileBytes {
  std::shared_ptr<const void> owner;
  ByteView bytes;
  std::optional<Identity> identity;
};

std::vector<std::shared_ptr<const fs::FileBytes>> live_cache_mappings() {
  std::lock_guard lock(cache_mapping_mu);
  std::vector<std::shared_ptr<const fs::FileBytes>> out;
  for (const auto& m : cache_mappings)
    if (auto live = m.lock()) out.push_back(std::move(live));
  return out;
}

// The file mapped; none when it cannot be, or (with `too_big` set) when it is larger than
// `max_size`.
// Its pages come straight from the page cache, where reading tens of megabytes into fresh
// memory would fault in every page of the copy. The file is only ever replaced by a rename,
// never rewritten in place, so the mapping keeps its bytes.
std::optional<FileBytes> map_file(fs::FileSystem& files, const std::filesystem::path& path, std::uint64_t max_size,
                                  bool& too_big) {
  fs::FileInfo info;
  auto mapped = files.map_file_within(path, 1, max_size, info);
  if (!mapped) {
    too_big = mapped.error().code == EFBIG;
    return std::nullopt;
  }
  if (!mapped->is_mapped()) return std::nullopt;  // empty
  auto owner = std::make_shared<const fs::FileBytes>(std::move(*mapped));
  return FileBytes{owner, owner->view(), identity_of(info)};
}

// The file's bytes: mapped when it can be, else read through the repository's file system.
std::optional<FileBytes> read_file_bytes(fs::FileSystem& files, const std::filesystem::path& path,
                                         std::uint64_t max_size = std::numeric_limits<std::uint64_t>::max()) {
  bool too_big = false;
  if (auto mapped = map_file(files, path, max_size, too_big)) return mapped;
  if (too_big) return std::nullopt;
  auto file = files.read_file(path);
  if (!file || file->size() > max_size) return std::nullopt;
  auto owner = std::make_shared<const Bytes>(std::move(*file));
  return FileBytes{owner, ByteView(*owner), std::nullopt};
}

// The body's BLAKE3 taken as the file goes by in pieces: the count in its first bytes tells
// where the body starts.
class BodyHash {
 public:
  void feed(ByteView piece) {
    std::size_t i = 0;
    for (; !from_ && i < piece.size(); ++i) {
      count_[have_++] = piece[i];
      if (have_ == flat::kIndexCountSize)
        from_ = flat::index_heads_end(static_cast<std::size_t>(flat::decode_index_count(ByteView(count_, have_)))) + 32;
    }
    const std::uint64_t at = seen_ + i;
    seen_ += piece.size();
    if (!from_ || seen_ <= *from_) return;
    const std::uint64_t skip = *from_ > at ? *from_ - at : 0;
    sum_.update(piece.subspan(i + static_cast<std::size_t>(skip)));
  }
  // Whether what went by is the body of `head`, read from `file`, and hashes to its check;
  // `leaves` gets the values of the body's whole leaves.
  bool holds(const flat::IndexHead& head, ByteView file, std::vector<hash::PieceValue>& leaves) {
    return from_ && *from_ == static_cast<std::uint64_t>(head.body.data() - file.data()) && seen_ == file.size() &&
           sum_.finalize(leaves) == head.check;
  }

 private:
  std::uint8_t count_[flat::kIndexCountSize] = {};
  std::size_t have_ = 0;
  std::optional<std::uint64_t> from_;
  std::uint64_t seen_ = 0;
  hash::LeafHasher sum_;
};

std::shared_ptr<const CheckedCacheFile> checked(const FileBytes& read, const flat::IndexHead& head) {
  auto out = std::make_shared<CheckedCacheFile>();
  out->owner = read.owner;
  out->body = head.body;
  out->heads = head.heads;
  if (read.identity) out->identity = *read.identity;
  return out;
}

// The side file of the leaves' values written for the workspace's own cache file, checked whole
// just now, when it is not there for that body already: the next query that reads a few
// stretches of the file checks those alone.
void note_leaves(Repo& repo, const std::filesystem::path& path, const CheckedCacheFile& file,
                 std::span<const hash::PieceValue> leaves) {
  if (leaves.empty() || path != repo.state_index_path()) return;
  // The check lies just before the body, in the head the body was cut from.
  const Hash check = Hash::from(ByteView(file.body.data() - 32, 32));
  if (!cache_pieces_match(repo, check, file.body.size())) write_cache_pieces(repo, check, file.body.size(), leaves);
}

// Kept for the rest of the command, when it asks for that, once its check has held.
void remember(Repo& repo, std::shared_ptr<const CheckedCacheFile> file, const FileBytes& read) {
  if (repo.keep_state_file && read.identity) repo.state_file_memo = std::move(file);
}

// The memo while the file is the one it was read from; it is dropped otherwise.
std::shared_ptr<const CheckedCacheFile> current_memo(Repo& repo) {
  // A file being read ahead is waited for and taken, whichever reader asks first.
  if (repo.state_file_ahead != nullptr) repo.state_file_ahead->adopt();
  if (!repo.keep_state_file || !repo.state_file_memo) return nullptr;
  if (auto st = repo.file_system().stat(repo.state_index_path());
      st && identity_of(*st) == repo.state_file_memo->identity)
    return repo.state_file_memo;
  repo.state_file_memo.reset();
  return nullptr;
}

// The file's body hashed a piece at a time on a few threads (hash::file_stretch_in_pieces), then
// the file mapped from the same descriptor without reading ahead. A null result is a file not
// trusted (or missing), as the read through one buffer would have it; none leaves the file to
// that read (a body too short to share out, or a read that failed).
std::optional<std::shared_ptr<const CheckedCacheFile>> read_checked_in_pieces(
    fs::FileSystem& files, const std::filesystem::path& path, std::uint64_t max_size, FileBytes& read,
    std::vector<hash::PieceValue>* leaves) {
  auto opened = files.open_to_map(path, max_size);
  if (!opened) {
    const int code = opened.error().code;
    if (code == ENOENT || code == EFBIG || code == EISDIR || code == ENODEV) return nullptr;
    return std::nullopt;
  }
  fs::MappableFile& file = **opened;
  const std::uint64_t size = file.info().size;
  std::uint8_t count[flat::kIndexCountSize];
  if (size < sizeof count || !file.read_exact_at(0, count)) return std::nullopt;
  const std::uint64_t heads = flat::decode_index_count(ByteView(count, sizeof count));
  if (heads > size / 32) return std::nullopt;
  const std::uint64_t from = flat::index_heads_end(static_cast<std::size_t>(heads)) + 32;
  if (from >= size) return std::nullopt;
  const auto sum = hash::file_stretch_in_pieces(file, from, size - from, hash::kPieceLanes, leaves);
  if (!sum) return std::nullopt;
  auto mapped = file.map();
  if (!mapped) {
    if (mapped.error().code == ESTALE) return nullptr;
    return std::nullopt;
  }
  auto owner = std::make_shared<const fs::FileBytes>(std::move(*mapped));
  note_cache_mapping(owner);
  read = FileBytes{owner, owner->view(), identity_of(file.info())};
  auto head = flat::decode_index_head(read.bytes);
  if (!head || static_cast<std::uint64_t>(head->body.data() - read.bytes.data()) != from || *sum != head->check)
    return nullptr;
  return checked(read, *head);
}

// The file checked as it is read through a bounded buffer, then mapped from the same
// descriptor without reading ahead: a command that uses its change records holds those pages,
// not the whole file. A file that changes while it is read or mapped is not trusted; one the
// file system cannot map is read whole and checked in memory.
std::shared_ptr<const CheckedCacheFile> read_checked(fs::FileSystem& files, const std::filesystem::path& path,
                                                     std::uint64_t max_size, FileBytes& read, bool in_pieces = true,
                                                     std::vector<hash::PieceValue>* leaves = nullptr) {
  // A small file is mapped with its pages at once and hashed where it lies: copying it through
  // a buffer first cost more (the buffer's page faults) than holding all of it.
  if (max_size > 0) {
    fs::FileInfo info;
    auto small = files.map_file_within(path, 1, std::min(max_size, kUnfilledCacheFrom), info);
    if (!small && (small.error().code == ENOENT || small.error().code == EISDIR || small.error().code == ENODEV))
      return nullptr;
    if (small && small->view().empty()) return nullptr;
    if (small && small->is_mapped()) {
      auto owner = std::make_shared<const fs::FileBytes>(std::move(*small));
      read = FileBytes{owner, owner->view(), identity_of(info)};
      auto head = flat::decode_index_head(read.bytes);
      if (!head) return nullptr;
      if (leaves != nullptr) {
        hash::LeafHasher sum;
        sum.update(head->body);
        if (sum.finalize(*leaves) != head->check) return nullptr;
      } else if (hash::blake3(head->body) != head->check) {
        return nullptr;
      }
      return checked(read, *head);
    }
    // Larger, or not mappable: the bounded read below, with its own fallbacks.
  }
  if (in_pieces)
    if (auto file = read_checked_in_pieces(files, path, max_size, read, leaves)) return std::move(*file);
  if (leaves != nullptr) leaves->clear();  // only what a check in pieces that held gave
  BodyHash sum;
  fs::FileInfo info;
  auto mapped = files.read_then_map(path, 1, max_size, info, [&](ByteView piece) { sum.feed(piece); });
  if (!mapped) {
    const int code = mapped.error().code;
    if (code == ENOENT || code == EFBIG || code == ESTALE || code == EISDIR || code == ENODEV) return nullptr;
    auto whole = read_file_bytes(files, path, max_size);
    if (!whole) return nullptr;
    auto head = flat::decode_index_head(whole->bytes);
    if (!head || hash::blake3(head->body) != head->check) return nullptr;
    read = std::move(*whole);
    return checked(read, *head);
  }
  if (mapped->view().empty()) return nullptr;
  auto owner = std::make_shared<const fs::FileBytes>(std::move(*mapped));
  note_cache_mapping(owner);
  read = FileBytes{owner, owner->view(), identity_of(info)};
  auto head = flat::decode_index_head(read.bytes);
  std::vector<hash::PieceValue> body_leaves;
  if (!head || !sum.holds(*head, read.bytes, body_leaves)) return nullptr;
  if (leaves != nullptr) *leaves = std::move(body_leaves);
  return checked(read, *head);
}

std::optional<CacheFile> read_cache(Repo& repo, const FileBytes& read, bool remembered = true) {
  auto head = flat::decode_index_head(read.bytes);
  if (!head) return std::nullopt;
  const ByteView body = head->body;
  // The check and the decoding run side by side; a decoded body is only kept when the check
  // holds (the decoder refuses bad bytes on its own, so decoding a damaged body is harmless).
  std::optional<Hash> sum;
  std::optional<objects::ObjResult<State>> state;
  util::parallel_invoke(
      body.size(), [&] { sum = hash::blake3(body); }, [&] { state.emplace(flat::read_index(body, read.owner)); });
  if (*sum != head->check) return std::nullopt;
  if (remembered && repo.keep_state_file) remember(repo, checked(read, *head), read);
  if (!*state) return std::nullopt;
  return CacheFile{std::move(**state), std::move(head->heads)};
}

// The cache file at `path` checked and decoded; none when it is missing, fails its check or
// does not decode. From `unfilled_from` bytes on, it is checked as it is read through a bounded
// buffer, then decoded from a mapping that was not filled in, the pages the decoding walked
// given back as it goes and when it is done: the state keeps its records and tree tables in
// the file, so what a command reads of them later comes back from the page cache, and the rest
// (on a large tree, most of tens of megabytes) is never held beside the scan and the manifest.
std::optional<CacheFile> read_cache_at(Repo& repo, const std::filesystem::path& path, bool remembered,
                                       std::uint64_t unfilled_from) {
  fs::FileSystem& files = repo.file_system();
  if (auto st = files.stat(path); st && st->size >= unfilled_from) {
    FileBytes read;
    // A load goes on to decode the whole file beside other work on the pool (a checkout's
    // two loads measured slower with the pieces' threads): one buffer.
    std::vector<hash::PieceValue> leaves;
    auto file = read_checked(files, path, std::numeric_limits<std::uint64_t>::max(), read, /*in_pieces=*/false, &leaves);
    if (!file) return std::nullopt;
    if (remembered) remember(repo, file, read);
    note_leaves(repo, path, *file, leaves);
    auto state = flat::read_index(file->body, file->owner, let_go_of_cache_pages);
    let_go_of_cache_pages(file->body);
    if (!state) return std::nullopt;
    return CacheFile{std::move(*state), file->heads};
  }
  auto file = read_file_bytes(files, path);
  if (!file) return std::nullopt;
  return read_cache(repo, *file, remembered);
}

// Whether the cache was written for exactly these heads.
bool written_for(const CacheFile& cache, std::span<const Hash> heads) {
  for (const Hash& h : heads)
    if (!cache.state.contains_change(h)) return false;
  // The file's state is exactly the changes its heads reach (it was written for a list whose
  // heads it names). Every requested change lies in it, so each one the file does not name is
  // below one it names; and a named one is below none. When the request holds every named head,
  // its heads are the named ones without building the ancestry.
  // A list not as the writer puts it (strictly ascending) is judged the long way.
  const bool ascending =
      std::adjacent_find(cache.heads.begin(), cache.heads.end(), std::greater_equal<Hash>()) == cache.heads.end();
  if (ascending && !cache.heads.empty()) {
    std::vector<Hash> asked(heads.begin(), heads.end());
    hash::sort_in_place(asked);
    if (std::includes(asked.begin(), asked.end(), cache.heads.begin(), cache.heads.end())) return true;
  }
  std::vector<Hash> want = cache.state.heads_of(heads);
  hash::sort_in_place(want);
  return want == cache.heads;
}

// The previous file's state when that file was written for exactly `heads`. Its head list is
// read first, so a file written for other heads costs a few bytes; the state is then checked
// against `heads` as the current file's is.
std::optional<CacheFile> previous_written_for(Repo& repo, std::span<const Hash> heads) {
  if (heads.empty()) return std::nullopt;
  std::vector<Hash> wanted(heads.begin(), heads.end());
  wanted = hash::sorted_unique(std::move(wanted));
  const std::filesystem::path path = previous_state_path(repo);
  auto listed = cached_heads(repo.file_system(), path, wanted.size());
  if (!listed || *listed != wanted) return std::nullopt;
  // The current file, kept for the command, is let go before this one is mapped and checked:
  // on a large tree the two are tens of megabytes each. A later use maps it again.
  repo.state_file_memo.reset();
  auto cache = read_cache_at(repo, path, /*remembered=*/false, kUnfilledCacheFrom);
  if (!cache || !written_for(*cache, heads)) return std::nullopt;
  return cache;
}

}  // namespace

std::filesystem::path previous_state_path(const Repo& repo) {
  std::filesystem::path path = repo.state_index_path();
  path += ".previous";
  return path;
}

void promote_previous_state(Repo& repo) {
  const std::filesystem::path current = repo.state_index_path(), previous = previous_state_path(repo);
  // The name the writer uses for its new file: a swap cut short leaves nothing behind that the
  // next write does not replace.
  std::filesystem::path aside = current;
  aside += ".tmp";
  fs::FileSystem& files = repo.file_system();
  if (!files.rename(previous, aside)) return;
  (void)files.rename(current, previous);
  if (!files.rename(aside, current)) (void)files.remove_file(aside);
}

std::optional<std::vector<Hash>> cached_heads(fs::FileSystem& files, const std::filesystem::path& index_path,
                                              std::optional<std::size_t> expected) {
  auto file = files.open_read(index_path);
  if (!file) return std::nullopt;
  // The count is checked against what is wanted, or the file's length, before anything is
  // read for the heads.
  std::uint8_t count[flat::kIndexCountSize];
  if (!(*file)->read_exact_at(0, count)) return std::nullopt;
  const std::uint64_t n = flat::decode_index_count(ByteView(count, sizeof count));
  if (expected) {
    if (n != *expected) return std::nullopt;
  } else {
    auto size = (*file)->size();
    if (!size || *size < 4 || n > (*size - 4) / 32) return std::nullopt;
  }
  std::vector<std::uint8_t> listed(flat::index_heads_end(static_cast<std::size_t>(n)) - flat::kIndexCountSize);
  if (!(*file)->read_exact_at(flat::kIndexCountSize, listed)) return std::nullopt;
  return flat::decode_index_heads(listed, static_cast<std::size_t>(n));
}

std::optional<CachedFile> decode_cached_file(ByteView file) {
  auto head = flat::decode_index_head(file);
  if (!head || hash::blake3(head->body) != head->check) return std::nullopt;
  auto state = flat::read_index(head->body);
  if (!state) return std::nullopt;
  return CachedFile{std::move(*state), std::move(head->heads)};
}

const flat::ChangeTable* CheckedCacheFile::change_table() const {
  if (!table_) table_.emplace(flat::ChangeTable::read(body));
  return *table_ ? &**table_ : nullptr;
}

std::shared_ptr<const CheckedCacheFile> checked_cache_file(Repo& repo, std::uint64_t max_size) {
  if (auto memo = current_memo(repo)) return memo;
  FileBytes read;
  std::vector<hash::PieceValue> leaves;
  auto out = read_checked(repo.file_system(), repo.state_index_path(), max_size, read, true, &leaves);
  if (out) {
    remember(repo, out, read);
    note_leaves(repo, repo.state_index_path(), *out, leaves);
  }
  return out;
}

std::shared_ptr<const CheckedCacheFile> checked_cache_file_at(Repo& repo, const std::filesystem::path& path) {
  FileBytes read;
  return read_checked(repo.file_system(), path, std::numeric_limits<std::uint64_t>::max(), read);
}

CacheFileAhead::CacheFileAhead(Repo& repo, std::uint64_t from_size) : repo_(repo) {
  if (!repo.keep_state_file || current_memo(repo)) return;
  const std::filesystem::path path = repo.state_index_path();
  auto st = repo.file_system().stat(path);
  if (!st || st->size < from_size) return;
  fs::FileSystem& files = repo.file_system();
  // A thread that cannot be started leaves the file to be read when it is needed.
  try {
    thread_ = std::thread([this, &files, path] {
      FileBytes read;
      // Beside the walk, which has the pool's threads: read through one buffer.
      auto file = read_checked(files, path, std::numeric_limits<std::uint64_t>::max(), read, /*in_pieces=*/false,
                               &leaves_);
      if (file && read.identity) file_ = std::move(file);
    });
    repo.state_file_ahead = this;
  } catch (const std::system_error&) {
  }
}

CacheFileAhead::~CacheFileAhead() {
  wait();
  if (repo_.state_file_ahead == this) repo_.state_file_ahead = nullptr;
}

void CacheFileAhead::wait() {
  if (thread_.joinable()) thread_.join();
}

void CacheFileAhead::adopt() {
  if (repo_.state_file_ahead == this) repo_.state_file_ahead = nullptr;
  wait();
  if (file_) note_leaves(repo_, repo_.state_index_path(), *file_, leaves_);
  if (!file_ || !repo_.keep_state_file || repo_.state_file_memo) return;
  // Kept only while the file is the one that was read: a command that wrote it meanwhile (a
  // snapshot) replaced it by a rename.
  repo_.state_file_memo = std::move(file_);
  (void)current_memo(repo_);
}

KeepCacheFile::KeepCacheFile(Repo& repo) : repo_(repo), was_(repo.keep_state_file) { repo.keep_state_file = true; }

KeepCacheFile::~KeepCacheFile() {
  repo_.keep_state_file = was_;
  if (!was_) repo_.state_file_memo.reset();
}

void let_go_of_cache_pages(ByteView part) {
  // Each mapping takes only a part that lies inside it.
  for (const auto& mapping : live_cache_mappings()) fs::let_go_of_pages(*mapping, part);
}

void let_go_of_all_cache_pages() {
  for (const auto& mapping : live_cache_mappings()) fs::let_go_of_pages(*mapping, mapping->view());
}

std::optional<CachedFile> read_cached_file(Repo& repo, std::uint64_t unfilled_from) {
  if (auto memo = current_memo(repo)) {
    // Kept for the command, the file was checked as it was read and mapped without its pages.
    auto state = flat::read_index(memo->body, memo->owner, let_go_of_cache_pages);
    let_go_of_cache_pages(memo->body);
    if (!state) return std::nullopt;
    return CachedFile{std::move(*state), memo->heads};
  }
  return read_cache_at(repo, repo.state_index_path(), /*remembered=*/true, unfilled_from);
}

Result<std::optional<CachedState>> cached_state(Repo& repo, std::span<const Hash> heads, bool take_down,
                                                HashSet<Hash>* reached) {
  // Coming back to the heads the previous file was written for (a checkout and back), the
  // current file's head list tells it is not theirs, and that file is never decoded: on a
  // large tree decoding it costs as much as the rest of the load. Heads written by the cache
  // are never redundant, so only a current file that lists exactly these could be written for
  // them; a previous file that lists them is one.
  bool previous_tried = false;
  if (!heads.empty()) {
    const std::vector<Hash> wanted = hash::sorted_unique(std::vector<Hash>(heads.begin(), heads.end()));
    auto listed = cached_heads(repo.file_system(), repo.state_index_path(), wanted.size());
    if (!listed || *listed != wanted) {
      previous_tried = true;
      if (auto previous = previous_written_for(repo, heads))
        return std::optional<CachedState>(
            CachedState{std::move(previous->state), true, true, std::move(previous->heads)});
    }
  }
  auto reading = timings::start("load: cached state file");
  auto cache = read_cached_file(repo);
  reading.finish();
  const bool exact = cache && written_for(*cache, heads);
  if (exact)
    return std::optional<CachedState>(CachedState{std::move(cache->state), true, false, std::move(cache->heads)});
  if (!previous_tried)
    if (auto previous = previous_written_for(repo, heads))
      return std::optional<CachedState>(
          CachedState{std::move(previous->state), true, true, std::move(previous->heads)});
  if (!cache) return std::optional<CachedState>{};
  const auto holds = [&](const Hash& h) { return cache->state.contains_change(h); };
  if (take_down && std::all_of(heads.begin(), heads.end(), holds)) {
    auto taken = state_below(repo.store, std::move(cache->state), heads, reached);
    if (!taken) return std::unexpected(std::move(taken.error()));
    if (!*taken) return std::optional<CachedState>{};
    return std::optional<CachedState>(CachedState{std::move(**taken), false});
  }
  auto grown = grow_cached_file(repo.store, *cache, heads);
  if (!grown) return std::unexpected(std::move(grown.error()));
  if (!*grown) return std::optional<CachedState>{};
  return std::optional<CachedState>(CachedState{std::move(**grown), false});
}

Result<std::optional<State>> grow_cached_file(Store& store, CachedFile& cache, std::span<const Hash> heads) {
  const std::set<Hash> cache_heads(cache.heads.begin(), cache.heads.end());
  std::set<Hash> reached;
  std::map<Hash, StreamedChange> above;
  std::vector<Hash> stack(heads.begin(), heads.end());
  while (!stack.empty()) {
    Hash h = stack.back();
    stack.pop_back();
    if (cache.state.contains_change(h)) {
      if (cache_heads.contains(h)) reached.insert(h);
      continue;
    }
    if (above.contains(h)) continue;
    // Below a shallow boundary the cache cannot be grown; a load from the checkpoint can.
    if (!store.contains(h)) return std::optional<State>{};
    auto c = store.get_change_streamed(h);
    if (!c) return store_err(std::move(c.error()));
    for (const Hash& d : c->change.deps) stack.push_back(d);
    above.emplace(h, std::move(*c));
  }
  if (reached.size() != cache_heads.size()) return std::optional<State>{};
  state::apply_dependencies_first(cache.state, above);
  if (auto missing = cache.state.missing_dependency())
    return std::unexpected(Error::state(missing->change, missing->dependency));
  return std::optional<State>(std::move(cache.state));
}

}  // namespace vek::repo
