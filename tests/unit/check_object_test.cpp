/*
 * Passes encoded bodies to check_object with their kind and expects nullopt for an accepted body,
 * or else the decoder's error text. The text's prefix tells the layers apart: "cbor: " for a
 * broken encoding, "schema: " for well-formed data of the wrong shape. The last test registers its
 * own pair of decoders for one kind.
 */
#include <gtest/gtest.h>

#include "core/cbor/cbor.hpp"
#include "core/objects/blob.hpp"
#include "core/store/check_object.hpp"
#include "core/objects/state_object.hpp"

namespace vek {
namespace {

TEST(CheckObject, ChunksAlwaysPass) {
  // Neither input is a CBOR item: one is empty, the other starts with 0xff, a break code with
  // nothing to end.
  EXPECT_EQ(objects::check_object(ObjectKind::Chunk, {}), std::nullopt);
  EXPECT_EQ(objects::check_object(ObjectKind::Chunk, to_bytes("\xff\x00 anything")), std::nullopt);
}

TEST(CheckObject, RecordsReportTheirDecoderText) {
  Blob b{3, {Hash{}}};
  EXPECT_EQ(objects::check_object(ObjectKind::Blob, b.encode()), std::nullopt);
  Hash a, c;
  // The first byte orders the two hashes, so {a, c} is sorted and {c, a} below is not.
  a.bytes[0] = 1;
  c.bytes[0] = 2;
  EXPECT_EQ(objects::check_object(ObjectKind::State, StateObject::encode(std::vector<Hash>{a, c})), std::nullopt);
  // A blob that is an array instead of a map.
  auto arr = objects::check_object(ObjectKind::Blob, Bytes{0x80});
  ASSERT_TRUE(arr);
  EXPECT_EQ(*arr, "schema: blob: expected map");
  // Not canonical: 1 written with a one-byte argument.
  auto nc = objects::check_object(ObjectKind::Blob, Bytes{0x18, 0x01});
  ASSERT_TRUE(nc);
  EXPECT_TRUE(nc->starts_with("cbor: ")) << *nc;
  auto unsorted = objects::check_object(ObjectKind::State, StateObject::encode(std::vector<Hash>{c, a}));
  ASSERT_TRUE(unsorted);
  EXPECT_EQ(*unsorted, "schema: state heads must be sorted and unique");
  // 0xa0 is an empty map, valid CBOR, so the refusal has to come from the schema.
  auto ident = objects::check_object(ObjectKind::Identity, Bytes{0xa0});
  ASSERT_TRUE(ident);
  EXPECT_TRUE(ident->starts_with("schema: ")) << *ident;
}

std::expected<void, ObjectError> current_format(ByteView b) {
  if (!b.empty() && b[0] == 'n') return {};
  return std::unexpected(ObjectError::schema("current format refused it"));
}
std::expected<void, ObjectError> older_format(ByteView b) {
  if (!b.empty() && b[0] == 'o') return {};
  return std::unexpected(ObjectError::schema("older format refused it"));
}

TEST(CheckObject, RegisteredDecodersWithAFallback) {
  // An empty map is no receipt: with or without a registered decoder it never passes.
  auto receipt = objects::check_object(ObjectKind::Receipt, Bytes{0xa0});
  ASSERT_TRUE(receipt);
  EXPECT_FALSE(receipt->empty());
  objects::register_body_check(ObjectKind::Op, current_format, older_format);
  EXPECT_EQ(objects::check_object(ObjectKind::Op, to_bytes("new")), std::nullopt);
  EXPECT_EQ(objects::check_object(ObjectKind::Op, to_bytes("old")), std::nullopt);
  // Both decoders refuse "bad", and the current one's error is reported, not the fallback's.
  EXPECT_EQ(objects::check_object(ObjectKind::Op, to_bytes("bad")), "schema: current format refused it");
}

}  // namespace
}  // namespace vek
