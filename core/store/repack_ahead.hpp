#pragma once
// A repack's records made ahead of it, while its caller does other work: gc marks what is
// reachable on one thread, mostly waiting on reads, while the pool would sit idle, and the
// repack after it spends most of its time compressing every body at its level. Compressing
// ahead is exact: a record is made only from a body read and verified against its id, so its
// frame is the one the repack would make of that id at that level; the repack takes a record
// only where it would compress the body itself (not copied from a pack at its level, no
// nocompress marker), and reads and compresses every other object as before.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/store/store.hpp"

namespace vek::store {

// One object as a repack at the level stores it: its frame when compressing made it shorter,
// else its body.
struct AheadRecord {
  ObjectKind kind = ObjectKind::Blob;
  std::uint32_t raw_len = 0;
  bool compressed = false;
  Bytes stored;
};

// Where a record's stored bytes lie in the one buffer that holds them all.
struct AheadPlace {
  ObjectKind kind = ObjectKind::Blob;
  std::uint32_t raw_len = 0;
  bool compressed = false;
  std::size_t at = 0;
  std::size_t size = 0;
};

class RepackAhead {
 public:
  // Starts making the records of the objects the store holds now, in id order, on a thread of
  // its own (and the pool), until `budget` stored bytes are held or `stop` is called. The
  // packs are taken here: the store's list may be replaced while it runs.
  RepackAhead(const Store& store, int level, std::size_t budget);
  ~RepackAhead() { stop(); }
  RepackAhead(const RepackAhead&) = delete;
  RepackAhead& operator=(const RepackAhead&) = delete;

  // Ends the work after the compressions running now, and waits for it.
  void stop();
  // Waits for the work to end by itself: every object made, or the budget reached.
  void wait();
  int level() const { return level_; }
  // The record made for `id`, taken out; none when none was made. Only after `stop`.
  std::optional<AheadRecord> take(const Hash& id);
  // Frees the records once the repack has gone past the last id made ahead: they are held in
  // one buffer, given back whole, so that they add nothing to what the rest of the repack holds.
  void passed(const Hash& next);
  // How many records are held (after `stop`).
  std::size_t made() const { return records_.size(); }

 private:
  void run();

  fs::FileSystem& fs_;
  const fs::Path dir_;
  const Store& store_;
  const int level_;
  const std::size_t budget_;
  const std::vector<std::shared_ptr<const Pack>> packs_;
  std::atomic<bool> stopping_{false};
  // Every record's stored bytes, one after the other, within the budget: mapped on their own,
  // so that they go back to the system whole once taken. The program keeps freed heap memory
  // for reuse by the thread that freed it, and the thread that made these asks for no more.
  struct Held {
    std::uint8_t* data = nullptr;
    std::size_t capacity = 0;
    std::size_t size = 0;
    Held() = default;
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() { release(); }
    bool reserve(std::size_t bytes);  // false when no mapping could be had
    void release();
  };
  std::unordered_map<Hash, AheadPlace> records_;
  Held held_;
  std::optional<Hash> last_;  // the greatest id made ahead
  std::optional<std::jthread> thread_;
};

}  // namespace vek::store
