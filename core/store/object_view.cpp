#include "core/store/object_view.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/store/pack_format.hpp"

namespace vek::store {

namespace {

// Smaller objects are cheaper to read than to map.
constexpr std::size_t kMapAtLeast = 1u << 20;

// The loose file mapped and verified; none whenever anything differs from the plain case, so
// the caller reads the object the usual way and gets its usual result or error.
bool map_loose(const Store& store, const Hash& id, void*& map, std::size_t& len) {
  if (&store.file_system() != &fs::posix()) return false;
  int fd = ::open(store.loose_path(id).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct ::stat st;
  void* p = MAP_FAILED;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) >= kMapAtLeast)
    p = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  ::close(fd);
  if (p == MAP_FAILED) return false;
  map = p;
  len = static_cast<std::size_t>(st.st_size);
  return true;
}

}  // namespace

ObjectView::~ObjectView() {
  if (map_ != nullptr) ::munmap(map_, map_len_);
}

StoreResult<std::shared_ptr<const ObjectView>> view_object(Store& store, const Hash& id) {
  auto view = std::make_shared<ObjectView>(ObjectView::Token{});
  // A packed object is read from its pack; only a loose one is worth mapping.
  if (!store.find_packed(id) && map_loose(store, id, view->map_, view->map_len_)) {
    auto parsed = parse_loose_in_place(ByteView(static_cast<const std::uint8_t*>(view->map_), view->map_len_), id);
    if (parsed) {
      view->kind_ = parsed->first;
      view->body_ = parsed->second;
      return view;
    }
    ::munmap(view->map_, view->map_len_);
    view->map_ = nullptr;
    view->map_len_ = 0;
  }
  auto obj = store.read_object(id);
  if (!obj) return store_fail(std::move(obj.error()));
  view->kind_ = obj->kind;
  view->owned_ = std::move(obj->body);
  view->body_ = view->owned_;
  return view;
}

}  // namespace vek::store
