// The change records of a state index searched in place must read as the decoder reads them,
// and be refused wherever the decoder refuses them.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "core/flat/change_table.hpp"
#include "core/flat/cursor.hpp"
#include "core/flat/index.hpp"
#include "tests/unit/state_fixture.hpp"

namespace vek {
namespace {

using namespace vek::testing;

// A hash that sorts by `n` from its first byte, with other bytes set so that runs of equal
// prefixes appear (the table searches whole hashes).
Hash spread(std::uint8_t n) {
  Hash h;
  h.bytes[0] = static_cast<std::uint8_t>(n & 0xf0);
  h.bytes[1] = n;
  h.bytes[31] = static_cast<std::uint8_t>(n * 7 + 1);
  return h;
}

// A history-only state with changes of every kind: no dependency, one, several; empty,
// multi-line and non-ASCII messages; large clocks; and a tree with one file.
State sample_state() {
  State s = State::new_history_only();
  const std::vector<std::string> messages{"", "one line", "two\nlines\n", "gr\xc3\xbc\xc3\x9f dich \xe2\x9c\x93"};
  for (std::uint8_t i = 0; i < 40; ++i) {
    ChangeMeta m;
    for (std::uint8_t d = 0; d < i % 4 && d < i; ++d) m.deps.push_back(spread(static_cast<std::uint8_t>(i - d - 1)));
    std::sort(m.deps.begin(), m.deps.end());
    m.message = messages[i % messages.size()];
    m.change_id.bytes[0] = i;
    m.change_id.bytes[15] = 0x3c;
    m.author.bytes[3] = static_cast<std::uint8_t>(i * 3);
    m.wall = 0xfedc'ba98'7654'3210ULL - i;
    m.logical = 0x8000'0000u + i;
    m.kind = static_cast<ChangeKind>(i % 3);
    s.changes.emplace(spread(i), std::make_shared<const ChangeMeta>(std::move(m)));
  }
  s.tree.apply_op(spread(0), 0, mk_file(node(1), NodeId{}, "f.txt"));
  return s;
}

Bytes body_of(const State& s) {
  auto b = flat::write_index(s);
  if (!b) ADD_FAILURE() << "no index";
  return b.value_or(Bytes{});
}

constexpr std::size_t kFirstRecord = flat::kHeader.size() + 4;

void put_u32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

TEST(ChangeTable, RecordsReadAsTheDecoderReadsThem) {
  const State s = sample_state();
  const Bytes body = body_of(s);
  auto table = flat::ChangeTable::read(body);
  ASSERT_TRUE(table.has_value());
  auto decoded = flat::read_index(body);
  ASSERT_TRUE(decoded.has_value());
  ASSERT_EQ(table->size(), decoded->changes.size());
  for (std::size_t i = 0; i < table->size(); ++i) {
    const Hash h = table->hash_at(i);
    if (i > 0) {
      EXPECT_LT(table->hash_at(i - 1), h);
    }
    EXPECT_EQ(table->find(h), i);
    const ChangeMeta* want = decoded->change(h);
    ASSERT_NE(want, nullptr) << i;
    const flat::ChangeRecord r = table->at(i);
    EXPECT_EQ(r.hash, h);
    EXPECT_EQ(r.meta(), *want) << i;
    EXPECT_EQ(table->change_id_at(i), want->change_id);
    ASSERT_EQ(table->dep_count_at(i), want->deps.size());
    for (std::size_t k = 0; k < want->deps.size(); ++k) EXPECT_EQ(table->dep_at(i, k), want->deps[k]);
  }
  // Absent hashes: below, between and above the stored ones.
  for (const Hash& absent : {Hash{}, change(0x05), change(0xff)}) EXPECT_EQ(table->find(absent), table->size());
  // The tree is found after the records.
  auto tree = flat::read_index_tree(body, table->end());
  ASSERT_TRUE(tree.has_value());
  EXPECT_EQ(encode_graph(*tree), encode_graph(decoded->tree));

  auto empty = flat::ChangeTable::read(body_of(State::new_history_only()));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->size(), 0u);
  EXPECT_EQ(empty->find(spread(1)), 0u);
}

// Every cut of the body through its change records, and damaged fields: the table is read
// exactly when the decoder reads the records, and then reads the same.
TEST(ChangeTable, RefusedWhereTheDecoderRefuses) {
  const Bytes body = body_of(sample_state());
  auto table = flat::ChangeTable::read(body);
  ASSERT_TRUE(table.has_value());
  const std::size_t end = table->end();
  // Record 0 has no dependency and an empty message; record 1 one dependency, "one line".
  const std::size_t second = kFirstRecord + 32 + 16 + 4 + 32 + 8 + 4 + 4 + 1;
  const std::size_t second_message = second + 32 + 16 + 4 + 32 + 32 + 8 + 4;
  struct Damage {
    const char* what;
    std::function<void(Bytes&)> apply;
  };
  std::vector<Damage> damages{
      {"header", [](Bytes& b) { b[3] ^= 1; }},
      {"change count beyond the bytes", [](Bytes& b) { put_u32(b, flat::kHeader.size(), 0x7fff'ffff); }},
      {"one change fewer", [](Bytes& b) { put_u32(b, flat::kHeader.size(), 39); }},
      {"dependency count beyond the bytes", [&](Bytes& b) { put_u32(b, second + 48, 0x0800'0000); }},
      {"dependency count one more", [&](Bytes& b) { put_u32(b, second + 48, 2); }},
      {"message length beyond the bytes", [&](Bytes& b) { put_u32(b, second_message, 0xffff'fff0); }},
      {"message not UTF-8", [&](Bytes& b) { b[second_message + 4] = 0xff; }},
      {"unknown kind", [&](Bytes& b) { b[second - 1] = 3; }},
      {"largest kind", [&](Bytes& b) { b[second - 1] = 2; }},
  };
  for (std::size_t cut = 0; cut <= end + 8 && cut <= body.size(); ++cut)
    damages.push_back({"cut", [cut](Bytes& b) { b.resize(cut); }});
  for (const Damage& d : damages) {
    Bytes b = body;
    d.apply(b);
    auto t = flat::ChangeTable::read(b);
    auto decoded = flat::read_index_changes(b);
    ASSERT_EQ(t.has_value(), decoded.has_value()) << d.what << " " << b.size();
    if (!t) continue;
    ASSERT_EQ(t->size(), decoded->changes.size()) << d.what;
    for (std::size_t i = 0; i < t->size(); ++i) {
      const ChangeMeta* want = decoded->change(t->hash_at(i));
      ASSERT_NE(want, nullptr) << d.what;
      EXPECT_EQ(t->at(i).meta(), *want) << d.what;
    }
  }
}

// Records out of the writer's order decode, but cannot be searched: the table leaves such a
// body to the decoder.
TEST(ChangeTable, RecordsOutOfOrderAreLeftToTheDecoder) {
  State s = State::new_history_only();
  for (std::uint8_t i = 1; i <= 2; ++i) {
    ChangeMeta m;
    m.message = "same length";
    s.changes.emplace(spread(i), std::make_shared<const ChangeMeta>(std::move(m)));
  }
  Bytes body = body_of(s);
  const std::size_t size = 32 + 16 + 4 + 32 + 8 + 4 + 4 + 11 + 1;
  Bytes swapped = body;
  std::copy_n(body.begin() + static_cast<std::ptrdiff_t>(kFirstRecord), size,
              swapped.begin() + static_cast<std::ptrdiff_t>(kFirstRecord + size));
  std::copy_n(body.begin() + static_cast<std::ptrdiff_t>(kFirstRecord + size), size,
              swapped.begin() + static_cast<std::ptrdiff_t>(kFirstRecord));
  Bytes twice = body;
  std::copy_n(body.begin() + static_cast<std::ptrdiff_t>(kFirstRecord), size,
              twice.begin() + static_cast<std::ptrdiff_t>(kFirstRecord + size));
  for (const Bytes& b : {swapped, twice}) {
    EXPECT_TRUE(flat::read_index_changes(b).has_value());
    EXPECT_FALSE(flat::ChangeTable::read(b).has_value());
  }
  EXPECT_TRUE(flat::ChangeTable::read(body).has_value());
}

// The decoded entries share one block: an entry taken from the map outlives the state, and
// one replaced or erased in the map leaves the others as they were decoded.
TEST(ChangeTable, DecodedEntriesOutliveTheirStateAndEachOther) {
  const State s = sample_state();
  const Bytes body = body_of(s);
  std::shared_ptr<const ChangeMeta> kept;
  std::vector<std::pair<Hash, ChangeMeta>> copies;
  {
    auto decoded = flat::read_index(body);
    ASSERT_TRUE(decoded.has_value());
    for (const auto& [h, m] : decoded->changes) copies.emplace_back(h, *m);
    kept = decoded->changes.at(spread(7));
    decoded->changes.insert_or_assign(spread(3), std::make_shared<const ChangeMeta>());
    decoded->changes.erase(spread(5));
    for (const auto& [h, m] : copies) {
      if (h == spread(5)) {
        EXPECT_FALSE(decoded->changes.contains(h));
      } else if (h == spread(3)) {
        EXPECT_EQ(*decoded->change(h), ChangeMeta{});
      } else {
        ASSERT_NE(decoded->change(h), nullptr);
        EXPECT_EQ(*decoded->change(h), m);
      }
    }
  }
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(*kept, *s.change(spread(7)));
  EXPECT_EQ(kept->message, s.change(spread(7))->message);
}

}  // namespace
}  // namespace vek
