// The cached state file trusted a stretch at a time, against the leaf values kept beside it.
#include "core/repo/cache_parts.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string_view>

#include "core/flat/index_head.hpp"
#include "core/repo/repo.hpp"
#include "core/repo/state_cache.hpp"
#include "core/store/atomic.hpp"
#include "core/util/little_endian.hpp"
#include "core/util/parallel.hpp"

namespace vek::repo {

namespace {

constexpr std::string_view kMagic = "vek cache pieces 1\n";
constexpr std::size_t kHead = kMagic.size() + 32 + 8;

std::uint64_t whole_leaves(std::uint64_t body_size) { return body_size / hash::kLeafBytes; }

// The leaf values the side file holds for a body of `body_size` bytes checked as `check`; none
// when it is missing or written for another body.
bool head_matches(const std::uint8_t* p, const Hash& check, std::uint64_t body_size) {
  return std::memcmp(p, kMagic.data(), kMagic.size()) == 0 &&
         std::memcmp(p + kMagic.size(), check.bytes.data(), 32) == 0 && load_u64le(p + kMagic.size() + 32) == body_size;
}

std::optional<std::vector<hash::PieceValue>> read_side_file(Repo& repo, const Hash& check, std::uint64_t body_size) {
  const std::uint64_t n = whole_leaves(body_size);
  if (n < 2) return std::nullopt;
  auto bytes = repo.file_system().read_file(cache_pieces_path(repo));
  if (!bytes || bytes->size() != kHead + 32 * n) return std::nullopt;
  if (!head_matches(bytes->data(), check, body_size)) return std::nullopt;
  std::vector<hash::PieceValue> values(static_cast<std::size_t>(n));
  std::memcpy(values.data(), bytes->data() + kHead, 32 * values.size());
  return values;
}

}  // namespace

std::filesystem::path cache_pieces_path(const Repo& repo) {
  return repo.repo_dir / "index" / ("pieces-" + repo.workspace_id.to_hex());
}

bool cache_pieces_match(Repo& repo, const Hash& check, std::uint64_t body_size) {
  auto file = repo.file_system().open_read(cache_pieces_path(repo));
  if (!file) return false;
  std::uint8_t head[kHead];
  auto size = (*file)->size();
  return size && *size == kHead + 32 * whole_leaves(body_size) && (*file)->read_exact_at(0, head) &&
         head_matches(head, check, body_size);
}

bool cache_file_has_pieces(Repo& repo) {
  auto file = repo.file_system().open_read(repo.state_index_path());
  if (!file) return false;
  auto size = (*file)->size();
  std::uint8_t count[flat::kIndexCountSize];
  if (!size || !(*file)->read_exact_at(0, count)) return false;
  const std::uint64_t heads = flat::decode_index_count(ByteView(count, sizeof count));
  if (heads > *size / 32) return false;
  const std::uint64_t check_at = flat::index_heads_end(static_cast<std::size_t>(heads));
  Hash check;
  if (check_at + 32 > *size || !(*file)->read_exact_at(check_at, check.bytes)) return false;
  return cache_pieces_match(repo, check, *size - check_at - 32);
}

void write_cache_pieces(Repo& repo, const Hash& check, std::uint64_t body_size,
                        std::span<const hash::PieceValue> leaves) {
  if (leaves.size() < 2 || leaves.size() != whole_leaves(body_size)) return;
  Bytes head(kHead);
  std::memcpy(head.data(), kMagic.data(), kMagic.size());
  std::memcpy(head.data() + kMagic.size(), check.bytes.data(), 32);
  store_u64le(head.data() + kMagic.size() + 32, body_size);
  const std::string_view pieces[] = {
      as_text(head), std::string_view(reinterpret_cast<const char*>(leaves.data()), 32 * leaves.size())};
  (void)store::replace_unsynced_pieces(cache_pieces_path(repo), pieces, store::kFileMode, repo.file_system());
}

bool CacheFileInParts::vouch(ByteView part) const {
  if (values_.empty()) return true;
  if (part.empty()) return true;
  if (part.data() < body.data() || part.data() + part.size() > body.data() + body.size()) return false;
  const std::size_t from = static_cast<std::size_t>(part.data() - body.data());
  const std::size_t first = from / hash::kLeafBytes;
  // The tail, past the last whole leaf, was hashed when the values were joined to the check.
  const std::size_t last = std::min((from + part.size() - 1) / hash::kLeafBytes + 1, values_.size());
  std::lock_guard lock(mu_);
  if (refused_) return false;
  std::vector<std::size_t> unchecked;
  for (std::size_t i = first; i < last; ++i)
    if (checked_[i] == 0) unchecked.push_back(i);
  // Each leaf is hashed as read from the file into a buffer rather than through the mapping:
  // faulting its pages in would keep them (and those around them) resident, where the readers
  // in place touch only what they read and hand long stretches back as they pass them.
  auto holds = [&](std::size_t i, Bytes& buffer) {
    const bool read = file_ != nullptr && file_->read_exact_at(body_at_ + i * hash::kLeafBytes, buffer);
    const ByteView leaf = read ? ByteView(buffer) : body.subspan(i * hash::kLeafBytes, hash::kLeafBytes);
    return hash::leaf_value(leaf, i) == values_[i];
  };
  // A long stretch (a whole table of a large tree) is hashed a few lanes at a time, as a file
  // checked whole is, each lane reading into its own buffer.
  constexpr std::size_t kLanesFrom = 64;
  const std::size_t lanes = unchecked.size() >= kLanesFrom ? hash::kPieceLanes : 1;
  std::vector<Bytes> buffers(lanes, Bytes(hash::kLeafBytes));
  std::vector<char> held(unchecked.size(), 0);
  std::atomic<std::size_t> next{0};
  util::parallel_for(std::size_t{0}, lanes, [&](std::size_t lane) {
    for (std::size_t k; (k = next.fetch_add(1, std::memory_order_relaxed)) < unchecked.size();)
      held[k] = holds(unchecked[k], buffers[lane]) ? 1 : 0;
  });
  for (std::size_t k = 0; k < unchecked.size(); ++k) {
    if (held[k] == 0) {
      refused_ = true;
      return false;
    }
    checked_[unchecked[k]] = 1;
  }
  return true;
}

util::Vouch CacheFileInParts::voucher() const {
  if (values_.empty()) return {};
  return [this](ByteView part) { return vouch(part); };
}

const flat::ChangeTable* CacheFileInParts::change_table() const {
  // The file kept for the command reads its records once for every reader that asks.
  if (whole_) return whole_->change_table();
  if (!table_) {
    // Read in place first, then the stretch it read vouched for: the reader refuses bytes it
    // cannot take and never reads outside the body, and nothing it found is used before that.
    auto table = flat::ChangeTable::read(body);
    if (table && !vouch(body.first(table->end()))) table.reset();
    table_.emplace(std::move(table));
  }
  return *table_ ? &**table_ : nullptr;
}

std::shared_ptr<const CacheFileInParts> CacheFileInParts::whole(std::shared_ptr<const CheckedCacheFile> file) {
  auto out = std::make_shared<CacheFileInParts>();
  out->owner = file->owner;
  out->body = file->body;
  out->heads = file->heads;
  out->whole_ = std::move(file);
  return out;
}

std::shared_ptr<const CacheFileInParts> CacheFileInParts::in_parts(std::shared_ptr<const void> owner, ByteView body,
                                                                 std::vector<Hash> heads,
                                                                 std::vector<hash::PieceValue> leaves,
                                                                 std::shared_ptr<fs::ReadableFile> file,
                                                                 std::uint64_t body_at) {
  auto out = std::make_shared<CacheFileInParts>();
  out->owner = std::move(owner);
  out->file_ = std::move(file);
  out->body_at_ = body_at;
  out->body = body;
  out->heads = std::move(heads);
  out->checked_.assign(leaves.size(), 0);
  out->values_ = std::move(leaves);
  return out;
}

std::shared_ptr<const CacheFileInParts> cache_file_in_parts(Repo& repo, bool or_whole) {
  auto whole = [&]() -> std::shared_ptr<const CacheFileInParts> {
    if (!or_whole) return nullptr;
    auto file = checked_cache_file(repo);
    return file ? CacheFileInParts::whole(file) : nullptr;
  };
  if (repo.state_file_memo || repo.state_file_ahead != nullptr) {
    auto file = checked_cache_file(repo);  // the kept one while it is the file read
    if (file || or_whole) return file ? CacheFileInParts::whole(file) : nullptr;
  }
  auto opened = repo.file_system().open_to_map(repo.state_index_path(), std::numeric_limits<std::uint64_t>::max());
  if (!opened) return opened.error().code == ENOENT ? nullptr : whole();
  std::shared_ptr<fs::MappableFile> file = std::move(*opened);
  auto mapped = file->map();
  if (!mapped || !mapped->is_mapped()) return whole();
  auto owner = std::make_shared<const fs::FileBytes>(std::move(*mapped));
  // The walks of its large sections hand back the pages they passed.
  note_cache_mapping(owner);
  auto head = flat::decode_index_head(owner->view());
  if (!head) return nullptr;
  auto leaves = read_side_file(repo, head->check, head->body.size());
  if (!leaves) return whole();
  const ByteView tail = head->body.subspan(leaves->size() * hash::kLeafBytes);
  if (hash::joined_leaves(*leaves, tail) != head->check) {
    // Written for this body but damaged since (or the body is): gone, so that the next check of
    // the whole file writes it again.
    (void)repo.file_system().remove_file(cache_pieces_path(repo));
    return whole();
  }
  const auto body_at = static_cast<std::uint64_t>(head->body.data() - owner->view().data());
  return CacheFileInParts::in_parts(std::move(owner), head->body, std::move(head->heads), std::move(*leaves),
                                    std::move(file), body_at);
}

}  // namespace vek::repo
