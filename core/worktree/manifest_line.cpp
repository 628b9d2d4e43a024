#include "core/worktree/manifest_line.hpp"

#include <cstring>
#include <functional>
#include <map>
#include <span>
#include <vector>

#include "core/fs/fs.hpp"

namespace vek {

namespace {

// A text read a block at a time from a source of known size; the blocks read are kept (a
// search reads a few dozen).
class BlockText {
 public:
  using Fill = std::function<bool(std::uint64_t at, std::span<std::uint8_t> out)>;
  BlockText(std::uint64_t size, Fill fill) : size_(size), fill_(std::move(fill)) {}
  std::uint64_t size() const { return size_; }
  // The byte at `i` (below size()); none when the read fails.
  std::optional<char> at(std::uint64_t i) {
    const std::uint64_t block = i / kBlock;
    if (block != last_block_ || last_ == nullptr) {
      auto it = blocks_.find(block);
      if (it == blocks_.end()) {
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, size_ - block * kBlock)));
        if (!fill_(block * kBlock, bytes)) return std::nullopt;
        it = blocks_.emplace(block, std::move(bytes)).first;
      }
      last_block_ = block;
      last_ = &it->second;
    }
    return static_cast<char>((*last_)[static_cast<std::size_t>(i - block * kBlock)]);
  }

 private:
  static constexpr std::uint64_t kBlock = 8192;
  std::uint64_t size_;
  Fill fill_;
  std::map<std::uint64_t, std::vector<std::uint8_t>> blocks_;
  std::uint64_t last_block_ = 0;
  const std::vector<std::uint8_t>* last_ = nullptr;
};

// Longer than any entry line the manifest writes (a path is at most a few KiB).
constexpr std::uint64_t kLongestLine = 64 << 10;

struct Line {
  std::uint64_t begin = 0, end = 0;  // `end` at its line feed, or the text's end
  std::string text;                  // without the line feed
};

// The line that holds byte `at`, which lies in [from, size); `from` begins a line.
std::optional<Line> line_at(BlockText& text, std::uint64_t from, std::uint64_t at) {
  Line line;
  line.begin = at;
  while (line.begin > from) {
    auto c = text.at(line.begin - 1);
    if (!c) return std::nullopt;
    if (*c == '\n') break;
    if (at - line.begin >= kLongestLine) return std::nullopt;
    --line.begin;
  }
  for (line.end = line.begin; line.end < text.size(); ++line.end) {
    auto c = text.at(line.end);
    if (!c) return std::nullopt;
    if (*c == '\n') break;
    if (line.end - line.begin >= kLongestLine) return std::nullopt;
    line.text += *c;
  }
  return line;
}

// The path field: what follows the line's last tab (a path holds none). None for a line
// without one.
std::optional<std::string_view> path_of(const Line& line) {
  const std::size_t tab = line.text.rfind('\t');
  if (tab == std::string::npos) return std::nullopt;
  return std::string_view(line.text).substr(tab + 1);
}

std::optional<std::string> find_line(BlockText& text, std::string_view path) {
  // The header lines, which begin with '#', come first.
  std::uint64_t first = 0;
  for (;;) {
    if (first >= text.size()) return std::nullopt;
    auto c = text.at(first);
    if (!c) return std::nullopt;
    if (*c != '#') break;
    auto header = line_at(text, first, first);
    if (!header || header->end >= text.size()) return std::nullopt;
    first = header->end + 1;
  }
  std::uint64_t lo = first, hi = text.size();
  while (lo < hi) {
    auto line = line_at(text, first, lo + (hi - lo) / 2);
    if (!line) return std::nullopt;
    const auto name = path_of(*line);
    if (!name) return std::nullopt;
    const int order = name->compare(path);
    if (order < 0) {
      lo = line->end + 1;
      continue;
    }
    if (order > 0) {
      hi = line->begin;
      continue;
    }
    // A second line for the path proves nothing.
    if (line->begin > first) {
      auto before = line_at(text, first, line->begin - 1);
      const auto name_before = before ? path_of(*before) : std::nullopt;
      if (!name_before || *name_before == path) return std::nullopt;
    }
    if (line->end + 1 < text.size()) {
      auto after = line_at(text, first, line->end + 1);
      const auto name_after = after ? path_of(*after) : std::nullopt;
      if (!name_after || *name_after == path) return std::nullopt;
    }
    if (line->end < text.size()) line->text += '\n';
    return std::move(line->text);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> find_manifest_line(std::string_view text, std::string_view path) {
  BlockText blocks(text.size(), [&](std::uint64_t at, std::span<std::uint8_t> out) {
    std::memcpy(out.data(), text.data() + at, out.size());
    return true;
  });
  return find_line(blocks, path);
}

std::optional<std::string> find_manifest_line(const fs::ReadableFile& file, std::string_view path) {
  auto size = file.size();
  if (!size) return std::nullopt;
  BlockText blocks(*size, [&](std::uint64_t at, std::span<std::uint8_t> out) {
    return file.read_exact_at(at, out).has_value();
  });
  return find_line(blocks, path);
}

}  // namespace vek
