// gc's prune followed by its repack, done as one write when the prune has packs to rewrite:
// held to running `Store::prune` and then `Store::repack` on a store built the same way.
#include <fcntl.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <tuple>
#include <variant>

#include "core/store/compress.hpp"
#include "store_fixture.hpp"

namespace vek {
namespace {

using testing::numbered;

struct Side {
  testing::TempDir tmp;
  fs::FaultyFs ffs;
  std::filesystem::path objects = tmp.path() / "objects";
  std::optional<Store> store;
  Side() {
    ffs.set_skip_sync(true);
    reopen();
  }
  void reopen() {
    store.reset();
    auto s = Store::open(objects, ffs);
    EXPECT_TRUE(s) << s.error().to_string();
    if (s) store.emplace(std::move(*s));
  }
};

void set_mtime(const std::filesystem::path& p, std::int64_t secs_from_now) {
  struct timespec ts[2];
  clock_gettime(CLOCK_REALTIME, &ts[0]);
  ts[0].tv_sec += secs_from_now;
  ts[1] = ts[0];
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}

fs::FileTime seconds_from_now(std::int64_t secs) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return {ts.tv_sec + secs, 0};
}

Bytes text_body(std::size_t i) {
  std::string text;
  for (std::size_t k = 0; k < 20 + i % 90; ++k) text += "line " + std::to_string((k * 11 + i) % 53) + " of " + std::to_string(i) + "\n";
  return to_bytes(text);
}

// Every file under the objects directory and its bytes, pack names replaced by their place
// in the order of their contents (names are random), also within `pack-levels`.
std::map<std::string, std::string> files_of(const Side& s) {
  std::map<std::string, std::string> contents;
  for (const auto& e : std::filesystem::recursive_directory_iterator(s.objects))
    if (e.is_regular_file())
      contents[std::filesystem::relative(e.path(), s.objects).string()] = testing::read_text(e.path());
  std::vector<std::pair<std::string, std::string>> packs;  // (contents, name)
  for (const auto& [path, bytes] : contents)
    if (path.starts_with("pack-") && path.ends_with(".pack")) packs.emplace_back(bytes, path.substr(5, path.size() - 10));
  std::sort(packs.begin(), packs.end());
  auto rename = [&](std::string text) {
    for (std::size_t k = 0; k < packs.size(); ++k)
      for (std::size_t at; (at = text.find(packs[k].second)) != std::string::npos;)
        text.replace(at, packs[k].second.size(), "P" + std::to_string(k));
    return text;
  };
  std::map<std::string, std::string> out;
  for (const auto& [path, bytes] : contents)
    if (path != "writers.lock") out[rename(path)] = path == "pack-levels" ? rename(bytes) : bytes;
  return out;
}

// The files that differ between two stores, by name (their bytes are too long to show).
std::vector<std::string> differing(const Side& a, const Side& b) {
  const auto fa = files_of(a), fb = files_of(b);
  std::vector<std::string> out;
  for (const auto& [name, bytes] : fa)
    if (auto it = fb.find(name); it == fb.end() || it->second != bytes) out.push_back(name);
  for (const auto& [name, bytes] : fb)
    if (!fa.contains(name)) out.push_back(name);
  return out;
}

struct Built {
  std::unordered_set<Hash> reachable;
  GracePeriod grace;
};

// A store the case builds the same way twice: once pruned and repacked in turn, once through
// prune_then_repack; both give the same counts, the same error and the same files.
void expect_same_as_in_turn(const std::function<Built(Side&)>& build, bool expect_fused) {
  Side in_turn, fused;
  const Built a = build(in_turn);
  const Built b = build(fused);
  ASSERT_EQ(differing(in_turn, fused), std::vector<std::string>{});
  in_turn.reopen();
  fused.reopen();
  const fs::FileTime started = seconds_from_now(2);

  // The counts of both steps, or the error that stopped them.
  using Outcome = std::variant<std::string, std::tuple<PruneStats, PackStats, std::size_t>>;
  Outcome expected, got;
  if (auto pruned = in_turn.store->prune(a.reachable, a.grace, started); !pruned) {
    expected = pruned.error().to_string();
  } else if (auto repacked = in_turn.store->repack(store::kRepackLevel); !repacked) {
    expected = repacked.error().to_string();
  } else {
    expected = std::tuple{*pruned, repacked->first, repacked->second};
  }
  if (auto both = fused.store->prune_then_repack(b.reachable, b.grace, started, store::kRepackLevel); !both) {
    got = both.error().to_string();
  } else {
    EXPECT_EQ(both->repacked.has_value(), expect_fused);
    auto repacked = both->repacked ? StoreResult<std::pair<PackStats, std::size_t>>(*both->repacked)
                                   : fused.store->repack(store::kRepackLevel);
    if (!repacked) got = repacked.error().to_string();
    else got = std::tuple{both->pruned, repacked->first, repacked->second};
  }
  EXPECT_EQ(got, expected);
  EXPECT_EQ(differing(in_turn, fused), std::vector<std::string>{});
  fused.reopen();
  for (const Hash& h : b.reachable)
    if (in_turn.store->read_object(h)) {
      EXPECT_TRUE(fused.store->read_object(h));
    }
}

TEST(PruneThenRepack, WritesWhatThePruneAndTheRepackInTurnWrite) {
  const GracePeriod two_weeks{14 * 86400, 0};
  const std::int64_t month = 30 * 86400;
  struct Case {
    const char* name;
    bool fused;  // whether the prune has a pack to rewrite
    std::function<Built(Side&)> build;
  };
  const std::vector<Case> cases = {
      {"a pack at the repack's level loses objects; loose ones, some unreachable", true,
       [](Side& s) {
         Built b;
         std::vector<Hash> ids;
         for (std::size_t i = 0; i < 600; ++i) ids.push_back(*s.store->put(ObjectKind::Chunk, text_body(i)));
         EXPECT_TRUE(s.store->repack(store::kRepackLevel));
         for (std::size_t i = 600; i < 640; ++i) ids.push_back(*s.store->put(ObjectKind::Chunk, text_body(i)));
         for (std::size_t i = 0; i < ids.size(); ++i)
           if (i % 3 != 0) b.reachable.insert(ids[i]);
         b.reachable.insert(hash::object_id(ObjectKind::Chunk, numbered(999999)));  // not stored
         EXPECT_TRUE(s.store->add_to_index("seals", ids[3], ids[1]));
         return b;
       }},
      {"an ordinary pack loses objects beside a pack of reachable ones, a young pack and a raw chunk", true,
       [&](Side& s) {
         Built b{{}, two_weeks};
         auto pack_of = [&](std::size_t from, std::size_t n, std::int64_t age) {
           std::vector<Hash> ids;
           for (std::size_t i = from; i < from + n; ++i) ids.push_back(*s.store->put(ObjectKind::Chunk, text_body(i)));
           EXPECT_TRUE(s.store->pack_loose_objects());
           set_mtime(s.store->packs()[s.store->find_packed(ids[0])->first]->pack_path, age);
           return ids;
         };
         const auto mixed = pack_of(0, 300, -month);
         const auto reach = pack_of(1000, 50, -month);
         const auto young = pack_of(2000, 40, -60);
         for (std::size_t i = 0; i < mixed.size(); i += 2) b.reachable.insert(mixed[i]);
         b.reachable.insert(reach.begin(), reach.end());
         b.reachable.insert(young[0]);
         b.reachable.insert(*s.store->put_chunk_nocompress(Bytes(20000, 'n')));
         const Hash old_loose = *s.store->put(ObjectKind::Chunk, numbered(7));
         set_mtime(s.store->loose_path(old_loose), -month);
         (void)*s.store->put(ObjectKind::Chunk, numbered(8));  // young and unreachable
         EXPECT_TRUE(s.store->add_to_index("seals", mixed[1], mixed[0]));
         EXPECT_TRUE(s.store->add_to_index("receipts", mixed[3], mixed[0]));
         return b;
       }},
      {"every object of the only pack is unreachable", true,
       [](Side& s) {
         for (std::size_t i = 0; i < 30; ++i) (void)*s.store->put(ObjectKind::Chunk, text_body(i));
         EXPECT_TRUE(s.store->repack(store::kRepackLevel));
         return Built{};
       }},
      {"only loose objects go: the repack is left to the caller", false,
       [](Side& s) {
         Built b;
         for (std::size_t i = 0; i < 30; ++i) b.reachable.insert(*s.store->put(ObjectKind::Chunk, text_body(i)));
         EXPECT_TRUE(s.store->pack_loose_objects());
         (void)*s.store->put(ObjectKind::Chunk, numbered(1));
         return b;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_same_as_in_turn(c.build, c.fused);
  }
}

// A damaged object the one write meets changes nothing: the prune and the repack then run in
// turn, which leaves the store and reports the error as they always did.
TEST(PruneThenRepack, ADamagedObjectLeavesWhatThePruneAndTheRepackInTurnLeave) {
  expect_same_as_in_turn(
      [](Side& s) {
        Built b;
        std::vector<Hash> kept;
        for (std::size_t i = 0; i < 200; ++i) kept.push_back(*s.store->put(ObjectKind::Chunk, text_body(i)));
        EXPECT_TRUE(s.store->repack(store::kRepackLevel));
        b.reachable.insert(kept.begin(), kept.end());
        std::vector<Hash> mixed;
        for (std::size_t i = 500; i < 560; ++i) mixed.push_back(*s.store->put(ObjectKind::Chunk, text_body(i)));
        EXPECT_TRUE(s.store->pack_loose_objects());
        for (std::size_t i = 0; i < mixed.size(); i += 2) b.reachable.insert(mixed[i]);
        // A flipped byte in the pack prune leaves alone, which only the repack reads.
        const Pack& pack = *s.store->packs()[s.store->find_packed(kept[77])->first];
        const PackEntry e = *pack.find(kept[77]);
        std::string bytes = testing::read_text(pack.pack_path);
        bytes[e.offset + e.stored_len / 2] ^= 0x41;
        testing::write_text(pack.pack_path, bytes);
        return b;
      },
      false);
}

}  // namespace
}  // namespace vek
