#pragma once
// A shared, immutable table of lines over one byte buffer. Lines keep their newline; only
// 0x0A ends a line.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/util/bytes.hpp"

namespace vek {

class Lines {
 public:
  using Buffer = std::shared_ptr<const Bytes>;

  Lines();  // the empty table
  static Lines make(Buffer text);  // one line after each newline, and a last line without one
  static Lines from_bytes(ByteView text);
  static Lines from_slices(std::span<const ByteView> slices);
  static Lines from_slices(const std::vector<Bytes>& slices);
  static Lines empty() { return Lines(); }

  std::size_t len() const { return t_->ends.size() + t_->wide_ends.size(); }
  ByteView line(std::size_t i) const;
  bool is_well_formed() const;
  // Size of lines [i, j) written as canonical CBOR byte strings.
  std::uint64_t encoded_len(std::size_t i, std::size_t j) const;
  std::vector<Bytes> copy_lines(std::size_t i, std::size_t j) const;

  const Buffer& text() const { return t_->text; }
  // The bytes the lines span: the end of the last line.
  std::uint64_t byte_len() const { return len() == 0 ? 0 : end_of(len() - 1); }
  bool same_table(const Lines& o) const { return t_ == o.t_; }

 private:
  // Where each line ends. A text under 4 GiB (all but none) takes 4 bytes a line, not 8: a
  // whole tree's small files hold millions of lines at once while a first commit is built.
  struct Table {
    std::vector<std::uint32_t> ends;
    std::vector<std::uint64_t> wide_ends;  // used instead of `ends` for a text of 4 GiB or more
    Buffer text;
  };
  std::uint64_t end_of(std::size_t i) const { return t_->wide_ends.empty() ? t_->ends[i] : t_->wide_ends[i]; }
  static Lines from_table(Table t);
  explicit Lines(std::shared_ptr<const Table> t) : t_(std::move(t)) {}
  std::shared_ptr<const Table> t_;
};

// The text of one atom: a line of a shared table.
struct LineRef {
  Lines lines;
  std::uint32_t index = 0;
  ByteView text() const;
};

}  // namespace vek
