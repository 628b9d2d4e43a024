#include "core/objects/packed_inserts.hpp"

#include "core/error/unreachable.hpp"
#include "core/lines/packed_texts.hpp"
#include "core/objects/change_codec.hpp"
#include "core/util/parallel.hpp"

namespace vek::objects {

namespace {

// Inserts are written into changes of this version by the builds that pack them.
constexpr std::uint32_t kVersion = 3;

bool held_inline(const Edit& e) {
  return e.tag == Edit::Tag::Insert && !e.stored_text && !e.packed && e.lines.len() > 0 && !is_large_insert(e, kVersion);
}

}  // namespace

void pack_inserts(std::vector<Edit>& edits, std::size_t first) {
  // The inserts in groups of about kPackBytes, in edit order: a writer expands each pack once.
  std::vector<std::size_t> taken;
  std::vector<std::size_t> group_starts;
  std::uint64_t bytes = 0;
  for (std::size_t i = first; i < edits.size(); ++i) {
    if (!held_inline(edits[i]) || !PackedTexts::packable(edits[i].lines)) continue;
    if (group_starts.empty() || bytes >= kPackBytes) {
      group_starts.push_back(taken.size());
      bytes = 0;
    }
    taken.push_back(i);
    bytes += edits[i].lines.byte_len();
  }
  if (taken.empty()) return;
  group_starts.push_back(taken.size());
  const std::size_t groups = group_starts.size() - 1;
  util::parallel_for(std::size_t{0}, groups, [&](std::size_t g) {
    std::vector<const Lines*> texts;
    for (std::size_t k = group_starts[g]; k < group_starts[g + 1]; ++k) texts.push_back(&edits[taken[k]].lines);
    auto pack = PackedTexts::pack(texts);
    if (!pack) return;
    for (std::size_t k = group_starts[g]; k < group_starts[g + 1]; ++k) {
      Edit& e = edits[taken[k]];
      e.packed = pack;
      e.packed_index = static_cast<std::uint32_t>(k - group_starts[g]);
      e.lines = Lines::empty();
    }
  });
}

void unpack_inserts(std::span<Edit> edits) {
  PackReader reader;
  for (Edit& e : edits) {
    if (!e.packed) continue;
    const ByteView text = reader.text(e);
    e.lines = Lines::make(std::make_shared<const Bytes>(text.begin(), text.end()));
    e.packed.reset();
    e.packed_index = 0;
  }
}

Lines insert_lines(const Edit& e) {
  if (!e.packed) return e.lines;
  PackReader reader;
  const ByteView text = reader.text(e);
  return Lines::make(std::make_shared<const Bytes>(text.begin(), text.end()));
}

ByteView PackReader::text(const Edit& e) {
  if (open_ != e.packed) {
    // Made in this process from lines held in memory: a frame that does not expand is a fault of ours.
    if (!e.packed->expand(expanded_)) VEK_UNREACHABLE("a pack of texts that does not expand");
    open_ = e.packed;
  }
  const PackedTexts::Text& t = e.packed->text(e.packed_index);
  return ByteView(expanded_.data() + t.offset, t.size);
}

}  // namespace vek::objects
