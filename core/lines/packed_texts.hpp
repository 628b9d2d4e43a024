#pragma once
// Texts held compressed together while nothing reads them but a writer that goes through them
// in order: a first commit's change holds every small file's lines until it is stored, and
// they compress to a fraction of their size.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/lines/lines.hpp"
#include "core/util/bytes.hpp"

namespace vek {

class PackedTexts {
 public:
  struct Text {
    std::uint64_t offset = 0;  // where its bytes start once the pack is expanded
    std::uint64_t size = 0;
    std::uint32_t lines = 0;
    std::uint64_t encoded = 0;  // its lines written as CBOR byte strings (Lines::encoded_len)
  };

  // Whether `lines` are exactly their bytes cut after each newline (as Lines::make cuts them):
  // only then do the bytes alone give the same lines back.
  static bool packable(const Lines& lines);
  // The texts of packable lines, end to end in one compressed frame; none when the frame
  // cannot be made.
  [[nodiscard]] static std::shared_ptr<const PackedTexts> pack(std::span<const Lines* const> texts);

  std::size_t count() const { return texts_.size(); }
  const Text& text(std::size_t i) const { return texts_[i]; }
  std::uint64_t raw_size() const { return raw_size_; }
  std::uint64_t packed_size() const { return frame_.size(); }
  // Every text end to end, in `out`; false when the frame does not give back what was packed.
  [[nodiscard]] bool expand(Bytes& out) const;

 private:
  Bytes frame_;
  std::uint64_t raw_size_ = 0;
  std::vector<Text> texts_;
};

}  // namespace vek
