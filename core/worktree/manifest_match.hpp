#pragma once
// Whether a manifest about to be written is the file already there, told as the new text is
// made: the old file is read a block at a time beside it, so that neither text is held whole.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/fs/fs.hpp"
#include "core/worktree/scanned_entry.hpp"

namespace vek {

// Compares the bytes fed to it, in order, with the old file's text without its "# written="
// lines, each line ended by "\n" (a line's "\r" before its line feed left out).
class ManifestTextMatch {
 public:
  // None when there is no old file or it cannot be opened: nothing is then the same.
  static std::optional<ManifestTextMatch> open(fs::FileSystem& fs, const fs::Path& path);

  // The next bytes of the new text (without its own written time).
  void feed(std::string_view bytes);
  // After the last bytes: whether the old text was exactly what was fed. A failed read of the
  // old file counts as a difference.
  bool same();
  // The old text's first readable written time, once same() found it the same.
  std::optional<u128> written() const { return written_; }

 private:
  ManifestTextMatch(std::unique_ptr<fs::ReadableFile> file, std::uint64_t size)
      : file_(std::move(file)), size_(size) {}
  // The next line of the old text that is not a written time, into `line_`; false at its end.
  bool next_line();

  std::unique_ptr<fs::ReadableFile> file_;
  std::uint64_t size_ = 0;
  std::uint64_t read_ = 0;  // bytes of the file read into `block_` so far
  std::string block_;
  std::size_t pos_ = 0;     // the first byte of `block_` not yet taken as a line
  std::string_view line_;   // what is left to match of the old line at hand
  bool line_feed_ = false;  // its line feed, still to match
  bool same_ = true;
  std::optional<u128> written_;
};

}  // namespace vek
