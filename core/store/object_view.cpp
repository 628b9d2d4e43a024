#include "core/store/object_view.hpp"

#include <sys/mman.h>

#include "core/store/pack_format.hpp"
#include "core/store/loose_windows.hpp"

namespace vek::store {

namespace {

// Smaller objects are cheaper to read than to map.
constexpr std::size_t kMapAtLeast = 1u << 20;

}  // namespace

StoreResult<std::shared_ptr<const ObjectView>> view_object(Store& store, const Hash& id) {
  auto view = std::make_shared<ObjectView>(ObjectView::Token{});
  // A packed object is read from its pack, as read_object reads it; a loose one is read here,
  // from one opening of its file: mapped when large, read when small. Any failure (no such
  // file, a failed read) leaves it to read_object, for its usual result or error.
  if (!store.find_packed(id)) {
    if (auto file = store.file_system().map_file(store.loose_path(id), kMapAtLeast)) {
      if (!file->is_mapped()) {
        // Not packed: read_object would give this file's result, error included.
        auto parsed = parse_loose(std::move(*file).take_bytes(), id);
        if (!parsed) return store_fail(std::move(parsed.error()));
        view->kind_ = parsed->kind;
        view->owned_ = std::move(parsed->body);
        view->body_ = view->owned_;
        return view;
      }
      // Each window of the mapping goes back to the page cache once hashed: of a large object
      // (the first change of a big tree) only the ranges read afterwards come back.
      auto give_back = [](ByteView window) {
        (void)::madvise(const_cast<std::uint8_t*>(window.data()), window.size(), MADV_DONTNEED);
      };
      if (auto parsed = parse_loose_in_place(file->view(), id, give_back)) {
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
