// Loose objects written many at a time, as a write batch ends: the temporary files are written
// and synced side by side, then named in the order they were put, and each fan-out directory
// is synced once. Every object is on disk before its name, and every name before the call
// returns, as with one write_new_loose after another; only the waits overlap. Fan-out
// directories made for the window are made durable by one sync of `loose/`, beside the
// temporary files' syncs (which lie in `loose/` itself), before any object moves into them.
#include <algorithm>

#include "core/store/atomic.hpp"
#include "core/store/store.hpp"
#include "core/util/parallel.hpp"
#include "core/util/random.hpp"

namespace vek {

namespace {

// Temporary files open at once: enough for the syncs to overlap, few enough to stay far from
// the descriptor limit however large the batch.
constexpr std::size_t kLooseWindow = 32;

// A body this large goes to the file on its own rather than copied behind its header.
constexpr std::size_t kJoinedBodyMax = 65536;

}  // namespace

fs::IoResult<void> Store::write_loose_temporary(const fs::Path& tmp, ObjectKind kind, ByteView body) const {
  auto file = fs_->create(tmp, store::kFileMode);
  if (!file) return fs::io_fail(file.error());
  auto fail = [&](const IoError& e) {
    (void)(*file)->close();
    (void)fs_->remove_file(tmp);
    return fs::io_fail(e);
  };
  Bytes data = hash::object_header(kind, body.size());
  if (body.size() <= kJoinedBodyMax) {
    append(data, body);
    if (auto r = (*file)->append(data); !r) return fail(r.error());
  } else {
    if (auto r = (*file)->append(data); !r) return fail(r.error());
    if (auto r = (*file)->append(body); !r) return fail(r.error());
  }
  if (auto r = (*file)->sync(); !r) return fail(r.error());
  if (auto r = (*file)->close(); !r) {
    (void)fs_->remove_file(tmp);
    return fs::io_fail(r.error());
  }
  return {};
}

StoreResult<void> Store::write_new_loose_many(std::span<const WriteBatch::Pending> objects) {
  if (objects.size() == 1) {
    const auto& p = objects.front();
    auto r = write_new_loose(p.id, p.kind, p.body);
    if (!r) return store_fail(std::move(r.error()));
    return {};
  }
  for (std::size_t start = 0; start < objects.size(); start += kLooseWindow) {
    auto r = write_loose_window(objects.subspan(start, std::min(kLooseWindow, objects.size() - start)));
    if (!r) return r;
  }
  return {};
}

StoreResult<void> Store::write_loose_window(std::span<const WriteBatch::Pending> objects) {
  const std::size_t n = objects.size();
  std::vector<fs::Path> targets(n), tmps(n);
  std::vector<std::uint8_t> made_slots;
  for (std::size_t i = 0; i < n; ++i) {
    targets[i] = loose_path(objects[i].id);
    auto made = make_fanout(objects[i].id, targets[i].parent_path());
    if (!made) return std::unexpected(std::move(made.error()));
    if (*made) made_slots.push_back(objects[i].id.bytes[0]);
    tmps[i] = dir_ / "loose" / ("tmp-" + random::hex(8));
  }

  // Task `n`, when there is one, syncs `loose/` for the fan-out directories just made.
  std::vector<std::optional<IoError>> failed(n);
  std::optional<IoError> loose_unsynced;
  util::parallel_for(std::size_t(0), n + (made_slots.empty() ? 0 : 1), [&](std::size_t i) {
    if (i == n) {
      if (auto r = fs_->sync_dir(dir_ / "loose"); !r) loose_unsynced = std::move(r.error());
      return;
    }
    const auto& p = objects[i];
    if (auto r = write_loose_temporary(tmps[i], p.kind, p.body); !r) failed[i] = std::move(r.error());
  });
  // A temporary file that failed is gone already; the others go too, none of them named.
  auto remove_from = [&](std::size_t first) {
    for (std::size_t i = first; i < n; ++i)
      if (!failed[i]) (void)fs_->remove_file(tmps[i]);
  };
  if (loose_unsynced) {
    remove_from(0);
    return store_io(std::move(*loose_unsynced));
  }
  for (const std::uint8_t slot : made_slots) known_fanout_.set(slot);
  for (std::size_t i = 0; i < n; ++i) {
    if (failed[i]) {
      IoError e = std::move(*failed[i]);
      remove_from(0);
      return store_io(std::move(e));
    }
  }

  // Named in put order, so that a failure part way leaves a prefix of the batch, as one write
  // after another would.
  for (std::size_t i = 0; i < n; ++i) {
    auto moved = fs_->rename(tmps[i], targets[i]);
    const std::uint8_t slot = objects[i].id.bytes[0];
    if (!moved && moved.error().not_found()) {
      // Another process (a gc packing the loose objects) removed the emptied fan-out directory
      // since we made or saw it: make it again. One seen, not made, was never marked known.
      known_fanout_.reset(slot);
      if (auto r = ensure_fanout(objects[i].id, targets[i].parent_path()); !r) {
        remove_from(i);
        return r;
      }
      moved = fs_->rename(tmps[i], targets[i]);
    }
    if (!moved) {
      remove_from(i);
      return store_io(fs::with_context(moved.error(), "rename " + tmps[i].string() + " to " + targets[i].string()));
    }
  }

  std::vector<fs::Path> dirs;
  dirs.reserve(n);
  for (const auto& t : targets) dirs.push_back(t.parent_path());
  std::sort(dirs.begin(), dirs.end());
  dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
  std::vector<std::optional<IoError>> unsynced(dirs.size());
  util::parallel_for(std::size_t(0), dirs.size(), [&](std::size_t i) {
    if (auto r = fs_->sync_dir(dirs[i]); !r) unsynced[i] = std::move(r.error());
  });
  for (std::size_t i = 0; i < dirs.size(); ++i)
    if (unsynced[i]) return store_io(fs::with_context(*unsynced[i], "sync the directory " + dirs[i].string()));
  return {};
}

}  // namespace vek
