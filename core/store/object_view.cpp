#include "core/store/object_view.hpp"

#include <limits>

#include "core/fs/resident.hpp"
#include "core/hash/file_pieces.hpp"
#include "core/store/pack_format.hpp"

namespace vek::store {

namespace {

// Smaller objects are cheaper to read than to map.
constexpr std::size_t kMapAtLeast = 1u << 20;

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
    if (auto opened =
            store.file_system().open_to_map(store.loose_path(id), std::numeric_limits<std::uint64_t>::max())) {
      fs::MappableFile& file = **opened;
      const std::uint64_t size = file.info().size;
      if (size < kMapAtLeast) {
        Bytes bytes(static_cast<std::size_t>(size));
        if (file.read_exact_at(0, bytes)) {
          // Not packed: read_object would give this file's result, error included.
          auto parsed = parse_loose(std::move(bytes), id);
          if (!parsed) return store_fail(std::move(parsed.error()));
          view->kind_ = parsed->kind;
          view->owned_ = std::move(parsed->body);
          view->body_ = view->owned_;
          return view;
        }
      } else {
        // A large file is hashed as it is read (in pieces side by side from hash::kInPiecesFrom:
        // a large tree's first change is tens of megabytes), then mapped without reading ahead:
        // a caller that decodes a few files' lines of it holds those pages, not the whole change.
        const std::size_t lanes = size >= hash::kInPiecesFrom ? hash::kPieceLanes : 1;
        if (auto sum = hash::file_stretch_in_pieces(file, 0, size, lanes))
          if (auto mapped = file.map())
            if (auto parsed = parse_loose_in_place(mapped->view(), id, *sum)) {
              view->kind_ = parsed->first;
              view->body_ = parsed->second;
              view->mapped_ = std::move(*mapped);
              return view;
            }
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
