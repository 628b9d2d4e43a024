#include "core/store/atomic.hpp"

#include "core/util/random.hpp"

namespace vek::store {
namespace {

bool is_lower_hex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Length in bytes of the valid UTF-8 sequence at the start of s, or 0.
std::size_t utf8_seq_len(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  std::size_t n;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c >= 0xE0 && c <= 0xEF) n = 3;
  else if (c >= 0xF0 && c <= 0xF4) n = 4;
  else return 0;
  if (s.size() < n) return 0;
  for (std::size_t i = 1; i < n; ++i)
    if ((b(i) & 0xC0) != 0x80) return 0;
  if (c == 0xE0 && b(1) < 0xA0) return 0;
  if (c == 0xED && b(1) > 0x9F) return 0;
  if (c == 0xF0 && b(1) < 0x90) return 0;
  if (c == 0xF4 && b(1) > 0x8F) return 0;
  return n;
}

}  // namespace

std::string lossy_file_name(const fs::Path& path) {
  std::string raw = path.filename().native();
  std::string out;
  std::string_view rest = raw;
  while (!rest.empty()) {
    std::size_t n = utf8_seq_len(rest);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      rest.remove_prefix(1);
    } else {
      out.append(rest.substr(0, n));
      rest.remove_prefix(n);
    }
  }
  return out;
}

bool is_temporary_name(std::string_view name) {
  // ".{name}.tmp-{12 hex}"
  if (name.size() > 18 && name[0] == '.') {
    auto tail = name.substr(name.size() - 17);
    if (tail.starts_with(".tmp-") && is_lower_hex(tail.substr(5))) return true;
  }
  // "tmp-{16 hex}[.ext]" and "sigs-tmp-{16 hex}"
  for (std::string_view prefix : {std::string_view("tmp-"), std::string_view("sigs-tmp-")}) {
    if (name.starts_with(prefix) && name.size() >= prefix.size() + 16 &&
        is_lower_hex(name.substr(prefix.size(), 16))) {
      auto ext = name.substr(prefix.size() + 16);
      if (ext.empty() || ext[0] == '.') return true;
    }
  }
  return false;
}

fs::IoResult<void> write_atomic(const fs::Path& path, ByteView contents, mode_t mode, fs::FileSystem& fs) {
  const std::string_view piece(reinterpret_cast<const char*>(contents.data()), contents.size());
  return write_atomic_pieces(path, std::span<const std::string_view>(&piece, 1), mode, fs);
}

namespace {

fs::IoResult<void> replace_with_pieces(const fs::Path& path, std::span<const std::string_view> pieces, mode_t mode,
                                       fs::FileSystem& fs, bool synced) {
  const fs::Path dir = path.parent_path();
  const std::string shown = path.string();
  std::string tmp_name = ".";
  tmp_name.append(lossy_file_name(path)).append(".tmp-").append(random::hex(6));
  const fs::Path tmp = dir / tmp_name;
  auto fail = [&](const IoError& e, bool remove_tmp) -> fs::IoResult<void> {
    if (remove_tmp) (void)fs.remove_file(tmp);  // the step's own error is the one to report
    return fs::io_fail(fs::with_context(e, "write " + shown));
  };

  auto file = fs.create(tmp, mode);
  if (!file) return fail(file.error(), false);
  for (std::string_view piece : pieces) {
    if (piece.empty()) continue;
    if (auto r = (*file)->append(as_bytes(piece)); !r) return fail(r.error(), true);
  }
  if (!synced) {
    if (auto r = (*file)->close(); !r) return fail(r.error(), true);
    if (auto r = fs.rename(tmp, path); !r) return fail(r.error(), true);
    return {};
  }
  if (auto r = (*file)->sync(); !r) return fail(r.error(), true);
  if (auto r = fs.rename(tmp, path); !r) return fail(r.error(), true);
  (void)(*file)->close();  // the data is synced and in place; a close error changes nothing
  if (auto r = fs.sync_dir(dir); !r)
    return fs::io_fail(fs::with_context(r.error(), "sync the directory of " + shown));
  return {};
}

}  // namespace

fs::IoResult<void> write_atomic_pieces(const fs::Path& path, std::span<const std::string_view> pieces, mode_t mode,
                                       fs::FileSystem& fs) {
  return replace_with_pieces(path, pieces, mode, fs, true);
}

fs::IoResult<void> replace_unsynced_pieces(const fs::Path& path, std::span<const std::string_view> pieces, mode_t mode,
                                           fs::FileSystem& fs) {
  return replace_with_pieces(path, pieces, mode, fs, false);
}

fs::IoResult<void> rename_synced(const fs::Path& source, const fs::Path& target, fs::FileSystem& fs) {
  if (auto r = fs.rename(source, target); !r)
    return fs::io_fail(fs::with_context(r.error(), "rename " + source.string() + " to " + target.string()));
  if (auto r = fs.sync_dir(target.parent_path()); !r)
    return fs::io_fail(fs::with_context(r.error(), "sync the directory of " + target.string()));
  return {};
}

}  // namespace vek::store
