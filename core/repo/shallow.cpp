// The shallow boundary as `.vek/shallow` lists it: a cache of what a shallow fetch left out, so
// any unreadable line or file simply counts as no boundary there.
#include <string_view>
#include <set>

#include "core/repo/repo.hpp"
#include "core/repo/shallow.hpp"
#include "core/store/atomic.hpp"
#include "core/store/store_error.hpp"

namespace vek {

std::vector<Hash> Repo::shallow_boundary() const {
  std::vector<Hash> out;
  auto bytes = file_system().read_file(repo_dir / "shallow");
  if (!bytes) return out;
  std::string_view rest(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto h = Hash::from_hex(line)) out.push_back(*h);
  }
  hash::sort_unique_in_place(out);
  return out;
}

}  // namespace vek

namespace vek::repo {

bool is_shallow(const Repo& repo) { return !repo.shallow_boundary().empty(); }

Result<void> update_shallow_boundary(Repo& repo, std::span<const Hash> received) {
  std::set<Hash> boundary;
  // A member stored since, whatever brought it, is no longer missing.
  for (const Hash& h : repo.shallow_boundary())
    if (!repo.store.contains(h)) boundary.insert(h);
  for (const Hash& change : received) {
    auto header = repo.store.get_change_header(change);
    if (!header) return std::unexpected(Error::from_store(std::move(header.error())));
    for (const Hash& dep : header->deps)
      if (!repo.store.contains(dep)) boundary.insert(dep);
  }
  const auto path = repo.repo_dir / "shallow";
  if (boundary.empty()) {
    // The history is whole again; a file that is already gone is just as good.
    repo.file_system().remove_quietly(path);
    return {};
  }
  std::string text;
  text.reserve(boundary.size() * 65);
  for (const Hash& h : boundary) text += h.to_hex() + "\n";
  if (auto w = store::write_atomic(path, std::string_view(text), store::kFileMode, repo.file_system()); !w)
    return std::unexpected(Error::from_io(std::move(w.error())));
  return {};
}

Error beyond_boundary(Repo& repo, const Hash& asked, Error error) {
  const auto* missing = error.as<StoreError>();
  if (!missing || missing->kind != StoreError::Kind::NotFound || !is_shallow(repo) ||
      repo.store.contains(missing->hash))
    return error;
  const std::string more = " lies beyond the shallow boundary; `vek deepen` brings more";
  if (missing->hash == asked) return Error::msg("change #" + asked.to_hex_prefix(12) + more);
  return Error::msg("what #" + asked.to_hex_prefix(12) + " starts from" + more);
}

}  // namespace vek::repo
