#include "core/store/object_view.hpp"

#include <limits>

#include "core/fs/resident.hpp"
#include "core/hash/file_pieces.hpp"
#include "core/store/pack_format.hpp"

namespace vek::store {

namespace {

// Smaller objects are cheaper to read than to map.
constexpr std::size_t kMapAtLeast = 1u << 20;
// A large loose file hashed in pieces side by side (the first change of a large tree is tens of
// megabytes: 70 MB took 35 ms on one thread), then mapped without reading ahead; none
// leaves it to the read through one buffer (too small, a failed read, or a file that changed).
std::optional<std::pair<fs::FileBytes, Hash>> map_hashed_in_pieces(Store& store, const Hash& id) {
  auto opened = store.file_system().open_to_map(store.loose_path(id), std::numeric_limits<std::uint64_t>::max());
  if (!opened) return std::nullopt;
  fs::MappableFile& file = **opened;
  if (file.info().size < hash::kInPiecesFrom) return std::nullopt;
  auto sum = hash::file_stretch_in_pieces(file, 0, file.info().size);
  if (!sum) return std::nullopt;
  auto mapped = file.map();
  if (!mapped) return std::nullopt;
  return std::pair{std::move(*mapped), *sum};
}

}  // namespace

void ObjectView::let_go_of_pages() const { fs::let_go_of_pages(mapped_, body_); }

std::shared_ptr<const ObjectView> view_of_read(ObjectKind kind, Bytes body) {
  auto view = std::make_shared<ObjectView>(ObjectView::Token{});
  view->kind_ = kind;
  view->owned_ = std::move(body);
  view->body_ = view->owned_;
  return view;
}

StoreResult<std::shared_ptr<const ObjectView>> view_object(Store& store, const Hash& id) {
  auto view = std::make_shared<ObjectView>(ObjectView::Token{});
  // A packed object is read from its pack, as read_object reads it; a loose one is read here,
  // from one opening of its file: mapped when large, read when small. Any failure (no such
  // file, a failed read) leaves it to read_object, for its usual result or error.
  if (!store.find_packed(id)) {
    if (auto whole = map_hashed_in_pieces(store, id)) {
      if (auto parsed = parse_loose_in_place(whole->first.view(), id, whole->second)) {
        view->kind_ = parsed->first;
        view->body_ = parsed->second;
        view->mapped_ = std::move(whole->first);
        return view;
      }
    }
    // A large file is hashed as it is read, then mapped without reading ahead: a caller that
    // decodes a few files' lines of a first change holds those pages, not the whole change.
    hash::Hasher sum;
    fs::FileInfo info;
    if (auto file = store.file_system().read_then_map(
            store.loose_path(id), kMapAtLeast, std::numeric_limits<std::uint64_t>::max(), info, [&](ByteView piece) {
              // A small file is checked whole below.
              if (info.size >= kMapAtLeast) sum.update(piece);
            })) {
      if (!file->is_mapped()) {
        // Not packed: read_object would give this file's result, error included.
        auto parsed = parse_loose(std::move(*file).take_bytes(), id);
        if (!parsed) return store_fail(std::move(parsed.error()));
        view->kind_ = parsed->kind;
        view->owned_ = std::move(parsed->body);
        view->body_ = view->owned_;
        return view;
      }
      if (auto parsed = parse_loose_in_place(file->view(), id, sum.finalize())) {
        view->kind_ = parsed->first;
        view->body_ = parsed->second;
        view->mapped_ = std::move(*file);
        return view;
      }
    }
  }
  auto obj = store.read_object(id);
  if (!obj) return store_fail(std::move(obj.error()));
  view->kind_ = obj->kind;
  view->owned_ = std::move(obj->body);
  view->body_ = view->owned_;
  return view;
}

}  // namespace vek::store
