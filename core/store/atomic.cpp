#include "core/store/atomic.hpp"

#include "core/util/hex.hpp"
#include "core/util/random.hpp"
#include "core/util/utf8.hpp"

namespace vek::store {

std::string lossy_file_name(const fs::Path& path) {
  std::string raw = path.filename().native();
  std::string out;
  std::string_view rest = raw;
  while (!rest.empty()) {
    // Each byte of a broken sequence becomes its own U+FFFD here.
    utf8::Step step = utf8::step(rest);
    if (!step.valid) {
      out += "\xEF\xBF\xBD";
      rest.remove_prefix(1);
    } else {
      out.append(rest.substr(0, step.len));
      rest.remove_prefix(step.len);
    }
  }
  return out;
}

bool is_temporary_name(std::string_view name) {
  // ".{name}.tmp-{12 hex}"
  if (name.size() > 18 && name[0] == '.') {
    auto tail = name.substr(name.size() - 17);
    if (tail.starts_with(".tmp-") && hex::is_lower_hex(tail.substr(5))) return true;
  }
  // "tmp-{16 hex}[.ext]" and "sigs-tmp-{16 hex}"
  for (std::string_view prefix : {std::string_view("tmp-"), std::string_view("sigs-tmp-")}) {
    if (name.starts_with(prefix) && name.size() >= prefix.size() + 16 &&
        hex::is_lower_hex(name.substr(prefix.size(), 16))) {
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
