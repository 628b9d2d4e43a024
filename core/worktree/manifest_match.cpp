/*
 * Each fed chunk is matched against what is left of the old line at hand, and another line is
 * fetched only when that one and its line feed are used up. The first mismatch or failed read
 * clears a flag that stays cleared, so later chunks cost nothing. The verdict is complete only
 * after the closing check, which reads the old text to its end.
 */
#include "core/worktree/manifest_match.hpp"

#include <algorithm>
#include <span>

#include "core/util/utf8.hpp"
#include "core/worktree/manifest.hpp"

namespace vek {

namespace {
constexpr std::string_view kWrittenPrefix = "# written=";
constexpr std::size_t kBlock = std::size_t{256} << 10;
}  // namespace

std::optional<ManifestTextMatch> ManifestTextMatch::open(fs::FileSystem& fs, const fs::Path& path) {
  auto file = fs.open_read(path);
  if (!file) return std::nullopt;
  auto size = (*file)->size();
  if (!size) return std::nullopt;
  return ManifestTextMatch(std::move(*file), *size);
}

// `line_` views `block_`, which this may shift and regrow, so callers use up `line_` first.
bool ManifestTextMatch::next_line() {
  for (;;) {
    const std::size_t nl = block_.find('\n', pos_);
    std::string_view line;
    if (nl != std::string::npos) {
      line = std::string_view(block_).substr(pos_, nl - pos_);
      if (line.ends_with('\r')) line.remove_suffix(1);
      pos_ = nl + 1;
    } else if (read_ < size_) {
      // Whole lines only: the unfinished one moves to the front and the next block follows it.
      block_.erase(0, pos_);
      pos_ = 0;
      const std::size_t kept = block_.size();
      // A 600 KiB file is read as 256, 256 and 88 KiB; a line longer than a block just makes
      // `block_` grow.
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, size_ - read_));
      block_.resize(kept + n);
      auto r = file_->read_exact_at(
          read_, std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(block_.data()) + kept, n));
      if (!r) {
        same_ = false;
        return false;
      }
      read_ += n;
      continue;
    } else if (pos_ < block_.size()) {
      line = std::string_view(block_).substr(pos_);  // a last line without its line feed
      pos_ = block_.size();
    } else {
      return false;
    }
    if (line.starts_with(kWrittenPrefix)) {
      if (!written_) written_ = manifest::parse_u128(utf8::trim(line.substr(kWrittenPrefix.size())));
      continue;
    }
    line_ = line;
    // Set even when the old last line lacks its line feed, so the new text must still end it with
    // one.
    line_feed_ = true;
    return true;
  }
}

void ManifestTextMatch::feed(std::string_view bytes) {
  while (same_ && !bytes.empty()) {
    // A blank old line is also empty, but its pending line feed keeps it from being skipped.
    if (line_.empty() && !line_feed_ && !next_line()) {
      same_ = false;  // the old text ended first
      return;
    }
    if (!line_.empty()) {
      const std::size_t n = std::min(line_.size(), bytes.size());
      if (line_.substr(0, n) != bytes.substr(0, n)) {
        same_ = false;
        return;
      }
      line_.remove_prefix(n);
      bytes.remove_prefix(n);
      continue;
    }
    if (bytes.front() != '\n') {
      same_ = false;
      return;
    }
    line_feed_ = false;
    bytes.remove_prefix(1);
  }
}

bool ManifestTextMatch::same() {
  if (!same_ || !line_.empty() || line_feed_) return false;
  // Nothing may follow but written times.
  if (next_line()) same_ = false;
  // A failed read also ends `next_line` with false, having cleared `same_`.
  return same_;
}

}  // namespace vek
