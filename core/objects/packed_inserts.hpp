#pragma once
// A large change's small inserts, their lines held packed (PackedTexts) from the build that
// makes them until the change is stored: the writer reads them so, and everything else is
// given them back as lines first.
#include <cstddef>
#include <span>
#include <vector>

#include "core/lines/lines.hpp"
#include "core/objects/types.hpp"

namespace vek::objects {

// About this many bytes of text go into one pack; the packs of a batch are made on the pool.
inline constexpr std::size_t kPackBytes = std::size_t{256} << 10;

// The inserts among edits [first, end) that the change holds inline, with lines that their
// bytes alone give back, are packed and their lines let go. An insert stays as it is where its
// pack cannot be made.
void pack_inserts(std::vector<Edit>& edits, std::size_t first);
// Every packed insert given back its lines, the same as before it was packed.
void unpack_inserts(std::span<Edit> edits);
// An insert's lines, packed or not.
Lines insert_lines(const Edit& e);

// The bytes of the packed texts a writer meets in order, one pack expanded at a time.
class PackReader {
 public:
  ByteView text(const Edit& e);

 private:
  std::shared_ptr<const PackedTexts> open_;
  Bytes expanded_;
};

}  // namespace vek::objects
