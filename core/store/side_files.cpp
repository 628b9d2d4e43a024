// What is learnt about an object after it is written: signatures, seal and receipt lists.
#include "core/store/atomic.hpp"
#include "core/store/hash_lines.hpp"
#include "core/store/store.hpp"
#include "core/util/random.hpp"
#include "core/util/utf8.hpp"

namespace vek {
namespace {

// The first two hex digits name a directory and the rest the file in it, so an id starting abcd
// lies at ab/cd and so on. receipt_subjects joins the two parts again to get the id back, so both
// must change together.
std::pair<std::string, std::string> split_hex(const Hash& id) {
  std::string hex = id.to_hex();
  return {hex.substr(0, 2), hex.substr(2)};
}

}  // namespace

fs::Path Store::sig_path(const Hash& id) const {
  auto [a, b] = split_hex(id);
  return dir_ / "sigs" / a / b;
}

fs::Path Store::index_path(std::string_view list, const Hash& id) const {
  auto [a, b] = split_hex(id);
  return dir_ / std::string(list) / a / b;
}

StoreResult<std::optional<Bytes>> Store::read_signature_file(const Hash& id) const {
  auto bytes = fs_->read_file(sig_path(id));
  if (!bytes) {
    // An object without a signature file is an ordinary case, answered with none; other read
    // errors are passed on.
    if (bytes.error().not_found()) return std::optional<Bytes>{};
    return store_io(bytes.error());
  }
  return std::optional<Bytes>(std::move(*bytes));
}

StoreResult<void> Store::write_signature_file(const Hash& id, ByteView cbor) {
  // Its temporary file is one that gc may clear only while no writer holds the store.
  if (auto h = hold_writes(); !h) return h;
  fs::Path target = sig_path(id);
  if (auto r = fs_->create_dirs(target.parent_path(), store::kDirMode); !r) return store_io(r.error());
  // The temporary file lies in the store's own directory, not beside its target. Exclusive
  // creation makes a clash of random names an error instead of overwriting another writer's file.
  fs::Path tmp = dir_ / ("sigs-tmp-" + random::hex(8));
  auto f = fs_->create(tmp, store::kFileMode, /*exclusive=*/true);
  if (!f) return store_io(f.error());
  // The removal's own result is dropped so that the caller gets the error that stopped the write.
  auto fail = [&](const IoError& e) {
    (void)fs_->remove_file(tmp);
    return store_io(e);
  };
  // The bytes are synced and the file closed before the rename, so the final name is not given to
  // a partly written file.
  if (auto r = (*f)->append(cbor); !r) return fail(r.error());
  if (auto r = (*f)->sync(); !r) return fail(r.error());
  if (auto r = (*f)->close(); !r) return fail(r.error());
  if (auto r = store::rename_synced(tmp, target, *fs_); !r) return fail(r.error());
  return {};
}

StoreResult<std::vector<Hash>> Store::read_index(std::string_view list, const Hash& id) const {
  auto bytes = fs_->read_file(index_path(list, id));
  if (!bytes) {
    if (bytes.error().not_found()) return std::vector<Hash>{};
    return store_io(bytes.error());
  }
  // Invalid UTF-8 anywhere fails the whole read, while a valid line that is not a hash is only
  // skipped below.
  if (!utf8::is_valid(*bytes)) return store_io(IoError{EILSEQ, "stream did not contain valid UTF-8"});
  std::vector<Hash> out;
  std::string_view text = as_text(*bytes);
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without a newline is still taken: the text then becomes empty and the loop ends
    // after it.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto h = Hash::from_hex(line)) out.push_back(*h);
  }
  return out;
}

StoreResult<void> Store::add_to_index(std::string_view list, const Hash& id, const Hash& entry) {
  auto current = read_index(list, id);
  if (!current) return store_fail(std::move(current.error()));
  // An entry already listed leaves the file untouched, so adding it twice is harmless.
  if (std::find(current->begin(), current->end(), entry) != current->end()) return {};
  current->push_back(entry);
  // Sorting makes the file's order independent of the order of additions. The rewrite holds only
  // what read_index parsed, so skipped lines disappear here.
  std::sort(current->begin(), current->end());
  fs::Path path = index_path(list, id);
  if (auto r = fs_->create_dirs(path.parent_path(), store::kDirMode); !r) return store_io(r.error());
  if (auto r = store::write_atomic(path, store::hash_lines(*current), store::kFileMode, *fs_); !r)
    return store_io(r.error());
  return {};
}

StoreResult<std::vector<Hash>> Store::receipt_subjects() const {
  fs::Path root = dir_ / "receipts";
  auto top = fs_->list_dir(root);
  if (!top) {
    if (top.error().not_found()) return std::vector<Hash>{};
    return store_io(top.error());
  }
  std::vector<Hash> out;
  for (const auto& e : *top) {
    std::string name = store::lossy_file_name(fs::Path(e.name));
    auto sub = fs_->list_dir(root / e.name);
    if (!sub) return store_io(sub.error());
    for (const auto& f : *sub)
      if (auto h = Hash::from_hex(name + f.name)) out.push_back(*h);
  }
  // Directory listings promise no order, so the ids are sorted for the caller.
  std::sort(out.begin(), out.end());
  return out;
}

StoreResult<void> Store::remove_side_files(const Hash& id) {
  // A missing file is passed over, so a call that stopped at an error can be repeated and goes on
  // with what is left.
  for (const fs::Path& p : {sig_path(id), index_path("seals", id), index_path("receipts", id)}) {
    if (auto r = fs_->remove_file(p); !r) {
      if (r.error().not_found()) continue;
      return store_io(r.error());
    }
    (void)fs_->remove_dir(p.parent_path());  // only succeeds when nothing else is left in it
  }
  return {};
}

}  // namespace vek
