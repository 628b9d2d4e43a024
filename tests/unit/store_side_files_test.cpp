/*
 * These tests cover what the store keeps beside an object: its signature list, its index lists of
 * hashes, and the removal of both. They go through the fixture's store, then compare what the
 * reading calls return with the bytes and paths found on disk. The helpers build small values
 * whose first byte decides their sort order. Where a test needs damaged or foreign content, it
 * writes a file directly at the path the store reports.
 */
#include "core/identity/signature.hpp"
#include "store_fixture.hpp"

namespace vek {
namespace {

using testing::StoreFixture;
using testing::write_text;

using SideFiles = StoreFixture;

// Two calls with the same key and different marks give two distinct signatures of one key, which
// the replacement check below depends on.
Signature sig_by(std::uint8_t key, std::uint8_t mark) {
  Signature s;
  s.key.bytes[0] = key;
  s.ed.fill(mark);
  s.ml = Bytes(Signature::kMlBytes, mark);
  return s;
}

// The 0xab at the end puts letters into the hex form, so that upper-casing it in the lenient
// reading test really changes the text.
Hash hx(std::uint8_t first) {
  Hash h;
  h.bytes[0] = first;
  h.bytes[31] = 0xab;
  return h;
}

TEST_F(SideFiles, OneSignaturePerKeySortedByKey) {
  Hash id = put("signed");
  auto none = store->signatures<Signature>(id);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  ASSERT_TRUE(store->add_signature(id, sig_by(9, 1)));  // L
  ASSERT_TRUE(store->add_signature(id, sig_by(3, 1)));  // K
  ASSERT_TRUE(store->add_signature(id, sig_by(3, 2)));  // K again: the newest wins
  ASSERT_TRUE(store->add_signature(id, sig_by(3, 2)));  // the same one twice: still one
  auto list = store->signatures<Signature>(id);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0], sig_by(3, 2));
  EXPECT_EQ((*list)[1], sig_by(9, 1));
  EXPECT_EQ(testing::read_text(store->sig_path(id)), as_text(Signature::list_to_cbor(*list)));
  std::string hex = id.to_hex();
  // The first two of the 64 hex digits name a directory, the other 62 the file in it.
  EXPECT_EQ(store->sig_path(id), objects / "sigs" / hex.substr(0, 2) / hex.substr(2));
  EXPECT_EQ(testing::count_files(objects, "sigs-tmp-", ""), 0u);
}

TEST_F(SideFiles, DamagedSignatureFileIsAnObjectError) {
  Hash id = put("signed badly");
  std::filesystem::create_directories(store->sig_path(id).parent_path());
  // In CBOR these two bytes are an array holding the integer 1: well formed, but its one element
  // is no signature.
  write_text(store->sig_path(id), "\x81\x01");
  auto r = store->signatures<Signature>(id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, StoreError::Kind::Object);
  auto add = store->add_signature(id, sig_by(1, 1));
  ASSERT_FALSE(add);
  EXPECT_EQ(add.error().kind, StoreError::Kind::Object);
}

TEST_F(SideFiles, IndexListsAreSortedUniqueAndWrittenOnce) {
  Hash change = hx(0x77);
  ASSERT_TRUE(store->add_to_index("seals", change, hx(3)));
  ASSERT_TRUE(store->add_to_index("seals", change, hx(1)));
  ASSERT_TRUE(store->add_to_index("seals", change, hx(2)));
  auto path = store->index_path("seals", change);
  EXPECT_EQ(testing::read_text(path), hx(1).to_hex() + "\n" + hx(2).to_hex() + "\n" + hx(3).to_hex() + "\n");
  auto before = std::filesystem::last_write_time(path);
  // Set back by an hour, so that a rewrite would show even where the file system keeps coarse
  // times.
  std::filesystem::last_write_time(path, before - std::chrono::hours(1));
  ASSERT_TRUE(store->add_to_index("seals", change, hx(2)));
  EXPECT_EQ(std::filesystem::last_write_time(path), before - std::chrono::hours(1));  // nothing written
}

TEST_F(SideFiles, IndexReadingIsLenient) {
  Hash state = hx(0x55);
  auto path = store->index_path("receipts", state);
  std::filesystem::create_directories(path.parent_path());
  std::string upper = hx(2).to_hex();
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  // Two lines count here: hx(1) despite its carriage return, and hx(2) in upper case. The blank
  // line, the words and the 63-digit line are passed over without an error.
  write_text(path, hx(1).to_hex() + "\r\n\n" + upper + "\nnot a hash\n" + hx(3).to_hex().substr(1) + "\n");
  auto r = store->read_index("receipts", state);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<Hash>{hx(1), hx(2)}));
  // The byte 0xff cannot occur in UTF-8. Such a file fails as a whole instead of being skipped
  // line by line.
  write_text(path, "\xff\xfe");
  EXPECT_EQ(store->read_index("receipts", state).error().kind, StoreError::Kind::Io);
}

TEST_F(SideFiles, ReceiptSubjectsListsValidNamesOnly) {
  auto none = store->receipt_subjects();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  ASSERT_TRUE(store->add_to_index("receipts", hx(0x20), hx(1)));
  ASSERT_TRUE(store->add_to_index("receipts", hx(0x10), hx(1)));
  write_text(store->index_path("receipts", hx(0x10)).parent_path() / "short", "x");
  // A temporary file left by an interrupted replacement is not a subject either.
  write_text(store->index_path("receipts", hx(0x10)).parent_path() /
                 ("." + store->index_path("receipts", hx(0x10)).filename().string() + ".tmp-0123456789ab"),
             "x");
  auto r = store->receipt_subjects();
  ASSERT_TRUE(r);
  // Added as 0x20, then 0x10, but returned in sorted order.
  EXPECT_EQ(*r, (std::vector<Hash>{hx(0x10), hx(0x20)}));
}

TEST_F(SideFiles, RemoveSideFiles) {
  Hash id = put("subject");
  ASSERT_TRUE(store->remove_side_files(id));  // none: no error
  ASSERT_TRUE(store->add_signature(id, sig_by(1, 1)));
  ASSERT_TRUE(store->add_to_index("seals", id, hx(1)));
  ASSERT_TRUE(store->add_to_index("receipts", id, hx(1)));
  ASSERT_TRUE(store->remove_side_files(id));
  for (const auto& p : {store->sig_path(id), store->index_path("seals", id), store->index_path("receipts", id)}) {
    EXPECT_FALSE(std::filesystem::exists(p));
    // The directory that held each file has to go as well, not just the file.
    EXPECT_FALSE(std::filesystem::exists(p.parent_path()));
  }
}

}  // namespace
}  // namespace vek
