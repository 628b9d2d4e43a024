#include "core/store/object_view.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "core/store/pack_format.hpp"

namespace vek::store {

namespace {

// Smaller objects are cheaper to read than to map.
constexpr std::size_t kMapAtLeast = 1u << 20;

// The loose file, opened once: mapped when large, read from the same descriptor when small.
// False whenever anything differs from the plain case (no such file, another file system, a
// failed read), so the caller reads the object the usual way and gets its usual result or error.
bool open_loose(const Store& store, const Hash& id, void*& map, std::size_t& len, std::optional<Bytes>& small) {
  if (&store.file_system() != &fs::posix()) return false;
  int fd = ::open(store.loose_path(id).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct ::stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size >= kMapAtLeast) {
    void* p = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    ::close(fd);
    if (p == MAP_FAILED) return false;
    map = p;
    len = static_cast<std::size_t>(size);
    return true;
  }
  // The size only sizes the first read; the buffer grows with what the file really holds.
  Bytes out(static_cast<std::size_t>(size) + 1);
  std::size_t got = 0;
  for (;;) {
    if (got == out.size()) out.resize(out.size() * 2);
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  small = std::move(out);
  return true;
}

}  // namespace

ObjectView::~ObjectView() {
  if (map_ != nullptr) ::munmap(map_, map_len_);
}

StoreResult<std::shared_ptr<const ObjectView>> view_object(Store& store, const Hash& id) {
  auto view = std::make_shared<ObjectView>(ObjectView::Token{});
  // A packed object is read from its pack, as read_object reads it; a loose one is read here,
  // from one opening of its file.
  std::optional<Bytes> small;
  if (!store.find_packed(id) && open_loose(store, id, view->map_, view->map_len_, small)) {
    if (small) {
      // Not packed: read_object would give this file's result, error included.
      auto parsed = parse_loose(std::move(*small), id);
      if (!parsed) return store_fail(std::move(parsed.error()));
      view->kind_ = parsed->kind;
      view->owned_ = std::move(parsed->body);
      view->body_ = view->owned_;
      return view;
    }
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
