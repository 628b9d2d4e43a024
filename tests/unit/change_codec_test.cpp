// The change record: canonical bytes in every version, text blobs, and every decode error.
#include <gtest/gtest.h>

#include <functional>

#include "change_fixtures.hpp"
#include "core/objects/change_codec.hpp"
#include "core/objects/text_lines.hpp"
#include "core/store/store_error.hpp"

namespace vek {
namespace {

using cbor::Value;
using testing::filled_hash;

Value U(std::uint64_t n) { return Value::uint(n); }
// The fill matters where the bytes stand for a node: sixteen zeros are the root, which tree ops
// refuse, so cases that need another fault keep the default of 7.
Value By(std::size_t n, std::uint8_t fill = 7) { return Value::bytes(Bytes(n, fill)); }
Value T(std::string s) { return Value::text(std::move(s)); }
Value A(cbor::Array a) { return Value::array(std::move(a)); }
Value M(cbor::Map m) { return Value::map(std::move(m)); }
// Fill 0 gives what the decoder takes for the self reference, so a case about dependencies that
// needs ordinary hashes must use another fill.
Value HashV(std::uint8_t fill) { return Value::bytes(filled_hash(fill).view()); }

// Success becomes a text of its own, so one comparison covers both outcomes and a decode that
// should have failed shows as "<ok>" in the message.
template <class R>
std::string error_text(const R& r) {
  return r ? std::string("<ok>") : r.error().to_string();
}

// Three ways to encode must give the same bytes: collecting the texts, plain encode, and building
// the value with a sink that is only there for the hashes. Decoding those bytes and encoding again
// must then change nothing.
TEST(ChangeCodec, EncodeDecodeEncodeIsByteIdenticalInEveryVersion) {
  for (std::uint32_t version : {1u, 2u, 3u}) {
    SCOPED_TRACE("version " + std::to_string(version));
    Change c = testing::sample_change(version);
    auto [bytes, items] = c.encode_collecting_texts();
    EXPECT_EQ(c.encode(), bytes);
    EXPECT_EQ(cbor::encode(c.to_value(objects::hash_only_sink())), bytes);

    std::vector<TextForm> forms;
    for (const auto& item : items) forms.push_back(item.form);
    // Version 1 keeps all lines inline and yields no text items. Version 2 stores both large
    // inserts as CBOR lists of lines; version 3 stores the first as raw bytes and only the second
    // as a list.
    std::vector<TextForm> expected_forms =
        version == 1   ? std::vector<TextForm>{}
        : version == 2 ? std::vector<TextForm>{TextForm::CborLines, TextForm::CborLines}
                       : std::vector<TextForm>{TextForm::Raw, TextForm::CborLinesV3};
    EXPECT_EQ(forms, expected_forms);

    testing::CollectedTexts texts;
    texts.add(items);
    auto back = Change::decode(bytes, texts.source());
    ASSERT_TRUE(back) << error_text(back);
    // The source is asked once for each text blob, and not at all when the lines are inline.
    EXPECT_EQ(texts.asked, version == 1 ? 0 : 2);
    EXPECT_EQ(*back, c);
    EXPECT_EQ(back->encode(), bytes);
  }
}

TEST(ChangeCodec, TextBlobInsertsHoldHashCountAndForm) {
  Change c = testing::sample_change(3);
  auto [bytes, items] = c.encode_collecting_texts();
  ASSERT_EQ(items.size(), 2u);
  Value v = c.to_value(objects::hash_only_sink());
  // Key 7 of the change holds its edits; 6 and 7 are the sample's two large inserts, in the same
  // order as items[0] and items[1].
  const auto& edits = v.as_map().at(7).as_array();
  const auto& raw = edits[6].as_map();
  const auto& listed = edits[7].as_map();
  // Key 4 would hold inline lines, which a blob insert must not have as well. Key 7 is the form:
  // left out for raw bytes, and 1 for the listed form, as checked below.
  EXPECT_FALSE(raw.contains(4));
  EXPECT_FALSE(raw.contains(7));
  // The insert names the hash of the encoded Blob record, not the hash of the text. The text is
  // reached through the record's chunks.
  EXPECT_EQ(raw.at(5), Value::bytes(hash::object_id(ObjectKind::Blob, items[0].blob.encode()).view()));
  EXPECT_EQ(raw.at(6), U(200));
  EXPECT_EQ(listed.at(6), U(3));
  EXPECT_EQ(listed.at(7), U(1));
  // A form-1 blob is the lines' bytes; its Blob record names the content's chunks.
  EXPECT_EQ(items[0].content.size(), 200u * 40u);
  EXPECT_EQ(items[0].blob.length, items[0].content.size());
  ASSERT_EQ(items[0].blob.chunks.size(), 1u);
  EXPECT_EQ(items[0].blob.chunks[0], hash::object_id(ObjectKind::Chunk, items[0].content));
  EXPECT_EQ(items[1].content, objects::encode_lines(c.edits[7].lines));
}

// The text blob a build stores ahead of its change is the one the change's encoder makes for
// the same lines: the same record, form and content, whether it takes the lines' buffer as it
// is or a copy of them.
TEST(ChangeCodec, TextBlobOfLinesIsTheEncodersBlob) {
  // Two lines of 5001 and 301 bytes, 5302 in all, which puts the text over the inline limit with
  // its last newline or without it.
  const std::string lines_text = std::string(5000, 'a') + "\n" + std::string(300, 'b') + "\n";
  const ByteView read = as_bytes(lines_text);
  struct Case {
    const char* name;
    Lines lines;
  };
  // The last case is the one whose lines cannot be found again from their joined bytes: the empty
  // line in the middle vanishes, and three lines would be read back as two. Such lines need the
  // listed form.
  const Case cases[] = {
      {"read bytes ending in a newline", Lines::make(std::make_shared<const Bytes>(read.begin(), read.end()))},
      {"read bytes without a last newline", Lines::make(std::make_shared<const Bytes>(read.begin(), read.end() - 1))},
      {"lines joined from pieces", testing::lines_of({std::string(3000, 'd') + "\n", std::string(3000, 'e') + "\n"})},
      {"lines that are not well-formed", testing::lines_of({std::string(5000, 'c') + "\n", "", "f\n"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Change change = testing::sample_change(3);
    change.edits = {Edit::insert(testing::filled_node(2), Vertex::start(), Vertex::end(), c.lines)};
    // Without this check a case that fell below the limit would be stored inline and yield no item
    // to compare with.
    ASSERT_TRUE(objects::is_large_insert(change.edits[0], 3));
    auto [bytes, items] = change.encode_collecting_texts();
    ASSERT_EQ(items.size(), 1u);
    auto [item, ref] = objects::text_blob_of(c.lines, 3);
    EXPECT_EQ(item.form, items[0].form);
    EXPECT_EQ(item.blob.encode(), items[0].blob.encode());
    // bytes() is compared rather than the item's own content, because for raw lines the text lies
    // in the shared buffer.
    EXPECT_EQ(Bytes(item.bytes().begin(), item.bytes().end()), items[0].content);
    // Raw lines are not copied: the blob's content is the buffer the lines lie in.
    EXPECT_EQ(item.shared == c.lines.text(), item.form == TextForm::Raw);
    // The change that names the stored blob encodes to the same bytes.
    change.edits[0].stored_text = ref;
    change.edits[0].lines = Lines();
    EXPECT_EQ(change.encode_collecting_texts().first, bytes);
  }
}

TEST(ChangeCodec, InlineLimitIs4095EncodedBytes) {
  // One line of n bytes encodes to 1 (array head) + 3 (string head) + n bytes.
  Lines at_limit = testing::lines_of({std::string(4091, 'x')});
  Lines over_limit = testing::lines_of({std::string(4092, 'x')});
  EXPECT_EQ(objects::encoded_lines_size(at_limit), 4095u);
  EXPECT_EQ(objects::encoded_lines_size(over_limit), 4096u);
  // The size is worked out without encoding, so it is checked against real encoded bytes; if the
  // two drifted apart, the encoder and the decoder could disagree about what may be inline.
  EXPECT_EQ(objects::encode_lines(over_limit).size(), 4096u);
  for (std::uint32_t version : {1u, 2u, 3u}) {
    Change c;
    c.version = version;
    c.edits = {Edit::insert(testing::filled_node(1), Vertex::start(), Vertex::end(), at_limit),
               Edit::insert(testing::filled_node(1), Vertex::start(), Vertex::end(), over_limit)};
    // The result lists positions in the edits, not the edits: only index 1 is over the limit, and
    // version 1 has no large inserts whatever their size.
    EXPECT_EQ(objects::large_inserts(c), version == 1 ? std::vector<std::size_t>{} : std::vector<std::size_t>{1});
    auto [bytes, items] = c.encode_collecting_texts();
    testing::CollectedTexts texts;
    texts.add(items);
    auto back = Change::decode(bytes, texts.source());
    ASSERT_TRUE(back) << error_text(back);
    EXPECT_EQ(*back, c);
  }
}

TEST(ChangeCodec, TextsGoToTheSinkInBatchesOf256) {
  Change c;
  c.version = 2;
  Lines big = testing::numbered_lines(110);  // 4400 bytes: a text blob
  // 300 equal texts of 4400 bytes come to about 1.3 MB, so it is the count that closes the first
  // batch at 256 and leaves 44 for the second.
  for (int i = 0; i < 300; ++i) c.edits.push_back(Edit::insert(testing::filled_node(1), Vertex::start(), Vertex::end(), big));
  std::vector<std::size_t> batches;
  TextBlobSink counting = [&](std::span<TextBlobItem> batch) {
    batches.push_back(batch.size());
    return true;
  };
  std::optional<StoreError> failure;
  auto bytes = c.encode_storing_texts(counting, failure);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, c.encode());
  EXPECT_EQ(batches, (std::vector<std::size_t>{256, 44}));

  // A sink that fails stops the encoder at once, and its error is the result.
  batches.clear();
  // The sink reports failure in two parts that belong together: it fills the shared failure
  // variable first, then returns false. The encoder hands that error back as its result, so a sink
  // that returned false without setting it would leave nothing to report.
  TextBlobSink failing = [&](std::span<TextBlobItem> batch) {
    batches.push_back(batch.size());
    failure = StoreError::not_found(filled_hash(9));
    return false;
  };
  auto refused = c.encode_storing_texts(failing, failure);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, StoreError::Kind::NotFound);
  // Only the first batch was offered; the remaining 44 texts never reach a sink that has failed.
  EXPECT_EQ(batches, (std::vector<std::size_t>{256}));
}

// A batch stops short of kTextBatchBytes of text unless it holds a single text, so a run of
// large texts is never held at once; every text still reaches the sink, in order, and the
// change's bytes are those of any other batching.
TEST(ChangeCodec, TextBatchesStopShortOfTheirByteBound) {
  const std::size_t mb = 1u << 20;
  const Lines small = testing::numbered_lines(110);             // 4400 bytes
  // The second argument is the line width in bytes: 6 MiB / 64 is 98304 lines, and 98304 lines of
  // 64 bytes are 6 MiB again.
  const Lines six = testing::numbered_lines(6 * mb / 64, 64);    // 6 MiB
  const Lines twenty = testing::numbered_lines(20 * mb / 64, 64);  // beyond the bound alone
  struct Case {
    const char* name;
    std::vector<const Lines*> texts;
    std::vector<std::size_t> batches;
  };
  // The expected sizes follow from filling greedily in order. Two six-MiB texts fit together and a
  // third does not, so five go as 2, 2, 1. The twenty-MiB text exceeds the bound and goes alone,
  // with the two small ones after it. A small text and two of six MiB still fit, so the last goes
  // by itself.
  const std::vector<Case> cases = {
      {"many small", std::vector<const Lines*>(300, &small), {256, 44}},
      {"six-MiB texts", std::vector<const Lines*>(5, &six), {2, 2, 1}},
      {"one beyond the bound", {&twenty, &small, &small}, {1, 2}},
      {"small then large", {&small, &six, &six, &six}, {3, 1}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Change c;
    c.version = 3;
    // i % 250 + 1 stays between 1 and 250, so it fits the one-byte fill and is never 0, the fill
    // of the root node.
    for (std::size_t i = 0; i < k.texts.size(); ++i)
      c.edits.push_back(Edit::insert(testing::filled_node(static_cast<std::uint8_t>(i % 250 + 1)), Vertex::start(),
                                     Vertex::end(), *k.texts[i]));
    std::vector<std::size_t> batches;
    std::vector<std::uint64_t> lengths;
    TextBlobSink counting = [&](std::span<TextBlobItem> batch) {
      batches.push_back(batch.size());
      std::uint64_t bytes = 0;
      for (const TextBlobItem& item : batch) {
        bytes += item.content.size();
        lengths.push_back(item.content.size());
      }
      // A text larger than the bound cannot be split over batches, so a batch of one is let off
      // the limit.
      EXPECT_TRUE(batch.size() == 1 || bytes <= objects::kTextBatchBytes) << bytes;
      return true;
    };
    std::optional<StoreError> failure;
    auto bytes = c.encode_storing_texts(counting, failure);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, c.encode());
    EXPECT_EQ(batches, k.batches);
    // Joining the lengths of all batches must give the texts in edit order. A content length
    // equals byte_len because these lines are stored raw; the listed form would add CBOR heads.
    std::vector<std::uint64_t> expected;
    for (const Lines* t : k.texts) expected.push_back(t->byte_len());
    EXPECT_EQ(lengths, expected);
  }
}

TEST(ChangeCodec, UnknownKeysAreRefusedNotDropped) {
  // Dropping a key would name the change by a re-encoding that differs from its bytes: one
  // change, two names. Every map of the change refuses a key it does not use, through the
  // full and the streamed decoder alike.
  struct KeyCase {
    const char* name;
    std::function<void(Value&)> mutate;
    std::string where;
    bool in_header;  // the header decoder reads this map too
  };
  // Reaches item i of the array under key k of the change, by reference, so that an assignment
  // through it changes the value being mutated. k must be present: indexing the map with a missing
  // key would add an entry that is no array.
  auto at = [](Value& v, std::uint64_t k, std::size_t i) -> cbor::Map& {
    return v.as_map()[k].as_array()[i].as_map();
  };
  // A key counts as unknown for the kind of item it stands in, even if another kind uses it. Key 4
  // is the parent in a create but unknown in a set-mode op, and key 6 is the line count of a blob
  // insert but unknown in an inline one.
  std::vector<KeyCase> cases = {
      {"top level", [](Value& v) { v.as_map()[10] = T("from the future"); }, "unknown key 10 in the change", true},
      {"clock", [](Value& v) { v.as_map()[4].as_map()[2] = U(0); }, "unknown key 2 in the clock", true},
      {"create", [&](Value& v) { at(v, 6, 0)[6] = U(1); }, "unknown key 6 in a tree op", false},
      {"delete op", [&](Value& v) { at(v, 6, 4)[5] = T("x"); }, "unknown key 5 in a tree op", false},
      {"move", [&](Value& v) { at(v, 6, 5)[3] = U(0); }, "unknown key 3 in a tree op", false},
      {"set mode", [&](Value& v) { at(v, 6, 6)[4] = By(16); }, "unknown key 4 in a tree op", false},
      {"inline insert", [&](Value& v) { at(v, 7, 0)[6] = U(2); }, "unknown key 6 in an edit", false},
      {"delete edit", [&](Value& v) { at(v, 7, 2)[9] = U(1); }, "unknown key 9 in an edit", false},
      {"replace", [&](Value& v) { at(v, 7, 3)[5] = U(1); }, "unknown key 5 in an edit", false},
      {"blob insert", [&](Value& v) { at(v, 7, 6)[8] = U(1); }, "unknown key 8 in an edit", false},
  };
  auto [good, items] = testing::sample_change(3).encode_collecting_texts();
  testing::CollectedTexts texts;
  texts.add(items);
  Value base = *cbor::decode(good);
  // The unchanged record must decode first; otherwise the errors below could come from the sample
  // and not from the added key.
  ASSERT_TRUE(Change::decode(good, texts.source()));
  for (const auto& c : cases) {
    Value v = base;
    c.mutate(v);
    Bytes bytes = cbor::encode(v);
    std::string want = "schema: change is not in canonical form: " + c.where;
    EXPECT_EQ(error_text(Change::decode(bytes, texts.source())), want) << c.name;
    // The streamed decoder is given no text source, and still must refuse the same key with the
    // same words.
    EXPECT_EQ(error_text(Change::decode_streamed(bytes, Hash::zero())), want) << c.name;
    // The header decoder is held only to the cases in the change's own map and its clock. Keys
    // inside tree ops and edits are left to the other two decoders.
    if (c.in_header) {
      EXPECT_EQ(error_text(Change::decode_header(bytes)), want) << c.name;
    }
  }
}

TEST(ChangeCodec, BrokenUtf8IsWrittenAsReplacementCharacters) {
  // Text that is not UTF-8 would make bytes no decoder accepts; it is stored readable instead.
  Change c = testing::sample_change(3);
  // The byte e9 opens a three-byte sequence, but a space follows, so it is broken on its own and
  // becomes ef bf bd, the replacement character. The text around it is kept. The byte ff in the
  // name below can never occur in UTF-8 and is replaced the same way.
  c.message = "caf\xe9 au lait";
  c.tree_ops[1].name = "na\xffme";
  Change small = c;
  // Edits 6 and 7 are the large inserts, so keeping the first six leaves only edits that decode
  // without a store.
  small.edits.resize(6);  // no text blobs, so no source is needed
  auto decoded = Change::decode(small.encode(), objects::no_source());
  ASSERT_TRUE(decoded) << error_text(decoded);
  EXPECT_EQ(decoded->message, "caf\xef\xbf\xbd au lait");
  EXPECT_EQ(decoded->tree_ops[1].name, "na\xef\xbf\xbdme");
  // Replacing happens once: the decoded text is already valid, so encoding it again changes
  // nothing and the change keeps its name.
  EXPECT_EQ(decoded->encode(), small.encode());
}

TEST(ChangeCodec, NoSourceNamesTheBlob) {
  Change c = testing::sample_change(2);
  auto [bytes, items] = c.encode_collecting_texts();
  // Of the two blobs it is the first in edit order that is reported, by the first twelve hex
  // digits of its record's hash.
  Hash first = hash::object_id(ObjectKind::Blob, items[0].blob.encode());
  EXPECT_EQ(error_text(Change::decode(bytes, objects::no_source())),
            "schema: text blob " + first.to_hex().substr(0, 12) + " needs a store to read it from");
}

// One mutation of a valid change's map and the message it must give.
struct Case {
  const char* name;
  std::uint32_t version;
  std::function<void(Value&)> mutate;
  std::string message;
};

cbor::Map& top(Value& v) { return v.as_map(); }
// Key 6 of the change is its tree ops and key 7, used by edit below, its edits. Both helpers
// return references into the value, so erasing or assigning through them alters the case's own
// copy. The index must exist, as nothing here checks it.
cbor::Map& op(Value& v, std::size_t i) { return v.as_map()[6].as_array()[i].as_map(); }
cbor::Map& edit(Value& v, std::size_t i) { return v.as_map()[7].as_array()[i].as_map(); }

// Tree ops of the sample: 0 to 3 creates, 4 delete, 5 move, 6 set-mode. Edits: 0 and 1 inline
// inserts, 2 delete, 3 to 5 replaces, 6 and 7 large inserts (text blobs from version 2 on).
std::vector<Case> change_cases() {
  // The line of 4092 bytes encodes to 4096, one more than may be inline. The lambdas that use it
  // capture it by value, because they are called after this function has returned.
  Value big_inline = A({Value::bytes(Bytes(4092, 'x'))});
  // The table goes through the record from its top-level fields to tree ops and then edits. Most
  // cases have a single fault; those with two fix which one is reported first, so reordering
  // checks in the decoder can break them even if each check stays right.
  return {
      {"not a map", 3, [](Value& v) { v = U(1); }, "change: expected map"},
      {"no version", 3, [](Value& v) { top(v).erase(0); }, "missing field 0 (version)"},
      {"text version", 3, [](Value& v) { top(v)[0] = T("3"); }, "version: expected unsigned integer"},
      {"version 4", 3, [](Value& v) { top(v)[0] = U(4); }, "unsupported change format version 4"},
      {"version 0", 3, [](Value& v) { top(v)[0] = U(0); }, "unsupported change format version 0"},
      {"no id", 3, [](Value& v) { top(v).erase(1); }, "missing field 1 (change_id)"},
      {"text id", 3, [](Value& v) { top(v)[1] = T("x"); }, "change_id: expected bytes"},
      {"short id", 3, [](Value& v) { top(v)[1] = By(15); }, "change_id: expected 16 bytes"},
      {"no deps", 3, [](Value& v) { top(v).erase(2); }, "missing field 2 (deps)"},
      {"deps map", 3, [](Value& v) { top(v)[2] = M({}); }, "deps: expected array"},
      {"dep number", 3, [](Value& v) { top(v)[2] = A({U(1)}); }, "dep: expected bytes"},
      {"dep short", 3, [](Value& v) { top(v)[2] = A({By(31)}); }, "dep: expected 32 bytes"},
      {"deps unsorted", 3, [](Value& v) { top(v)[2] = A({HashV(2), HashV(1)}); }, "deps must be sorted and unique"},
      {"deps twice", 3, [](Value& v) { top(v)[2] = A({HashV(1), HashV(1)}); }, "deps must be sorted and unique"},
      {"dep self", 3, [](Value& v) { top(v)[2] = A({HashV(0)}); }, "deps may not contain the self reference"},
      {"dep self first", 3, [](Value& v) { top(v)[2] = A({HashV(0), HashV(1)}); },
       "deps may not contain the self reference"},
      {"no extra", 3, [](Value& v) { top(v).erase(9); }, "missing field 9 (extra)"},
      {"extra array", 3, [](Value& v) { top(v)[9] = A({}); }, "extra: expected map"},
      {"extra entry v2", 2, [](Value& v) { top(v)[9] = M({{0, U(0)}}); }, "extra must be empty in format version 1"},
      {"extra before author", 3,
       [](Value& v) {
         // Two faults at once: an entry in extra and no author. The message about extra shows that
         // it is checked before the author is looked up.
         top(v)[9] = M({{1, U(0)}});
         top(v).erase(3);
       },
       "extra must be empty in format version 1"},
      {"no author", 3, [](Value& v) { top(v).erase(3); }, "missing field 3 (author)"},
      {"text author", 3, [](Value& v) { top(v)[3] = T("me"); }, "author: expected bytes"},
      {"short author", 3, [](Value& v) { top(v)[3] = By(16); }, "author: expected 32 bytes"},
      {"no hlc", 3, [](Value& v) { top(v).erase(4); }, "missing field 4 (hlc)"},
      {"hlc number", 3, [](Value& v) { top(v)[4] = U(5); }, "hlc: expected map"},
      {"hlc no wall", 3, [](Value& v) { top(v)[4] = M({{1, U(0)}}); }, "missing field 0 (hlc.wall_ms)"},
      {"hlc logical", 3, [](Value& v) { top(v)[4] = M({{0, U(5)}, {1, U(1ULL << 32)}}); },
       "hlc.logical: exceeds u32"},
      {"no message", 3, [](Value& v) { top(v).erase(5); }, "missing field 5 (message)"},
      {"bytes message", 3, [](Value& v) { top(v)[5] = By(2); }, "message: expected text"},
      {"no tree ops", 3, [](Value& v) { top(v).erase(6); }, "missing field 6 (tree_ops)"},
      {"tree ops map", 3, [](Value& v) { top(v)[6] = M({}); }, "tree_ops: expected array"},
      {"no edits", 3, [](Value& v) { top(v).erase(7); }, "missing field 7 (edits)"},
      {"edits number", 3, [](Value& v) { top(v)[7] = U(0); }, "edits: expected array"},
      {"no kind", 3, [](Value& v) { top(v).erase(8); }, "missing field 8 (kind)"},
      {"text kind", 3, [](Value& v) { top(v)[8] = T("0"); }, "kind: expected unsigned integer"},
      {"kind 3", 3, [](Value& v) { top(v)[8] = U(3); }, "unknown change kind 3"},

      {"op number", 3, [](Value& v) { top(v)[6].as_array()[0] = U(0); }, "tree_op: expected map"},
      {"op no tag", 3, [](Value& v) { op(v, 0).erase(0); }, "missing field 0 (tree_op tag)"},
      {"op text tag", 3, [](Value& v) { op(v, 0)[0] = T("c"); }, "tree_op tag: expected unsigned integer"},
      {"op no node", 3, [](Value& v) { op(v, 0).erase(1); }, "missing field 1 (tree_op.node)"},
      {"op text node", 3, [](Value& v) { op(v, 0)[1] = T("n"); }, "tree_op.node: expected bytes"},
      {"op long node", 3, [](Value& v) { op(v, 0)[1] = By(32); }, "tree_op.node: expected 16 bytes"},
      {"op tag 4", 3, [](Value& v) { op(v, 0)[0] = U(4); }, "unknown tree op tag 4"},
      {"node before tag", 3,
       [](Value& v) {
         // The tag is unknown and the node is 3 bytes long. The node's length is reported, so the
         // node is read before the tag selects a kind of op.
         op(v, 0)[0] = U(4);
         op(v, 0)[1] = By(3);
       },
       "tree_op.node: expected 16 bytes"},
      {"create no name", 3, [](Value& v) { op(v, 0).erase(5); }, "missing field 5 (name)"},
      {"create bytes name", 3, [](Value& v) { op(v, 0)[5] = By(1); }, "name: expected text"},
      {"create dot name", 3, [](Value& v) { op(v, 0)[5] = T("."); }, "invalid placement name \".\""},
      {"create slash name", 3, [](Value& v) { op(v, 0)[5] = T("a/b"); }, "invalid placement name \"a/b\""},
      {"create no kind", 3, [](Value& v) { op(v, 0).erase(2); }, "missing field 2 (kind)"},
      {"create text kind", 3, [](Value& v) { op(v, 0)[2] = T("f"); }, "kind: expected unsigned integer"},
      {"create kind 4", 3, [](Value& v) { op(v, 0)[2] = U(4); }, "unknown node kind 4"},
      {"create no mode", 3, [](Value& v) { op(v, 0).erase(3); }, "missing field 3 (mode)"},
      {"create mode 4", 3, [](Value& v) { op(v, 0)[3] = U(4); }, "unknown mode bits 4"},
      {"create no parent", 3, [](Value& v) { op(v, 0).erase(4); }, "missing field 4 (parent)"},
      {"create long parent", 3, [](Value& v) { op(v, 0)[4] = By(17); }, "parent: expected 16 bytes"},
      {"create root", 3, [](Value& v) { op(v, 0)[1] = By(16, 0); }, "tree op on the root node"},
      {"create root dot", 3,
       [](Value& v) {
         // The node is the root and the name is a dot. The name is refused first, so the check for
         // the root comes after the op's own fields are read.
         op(v, 0)[1] = By(16, 0);
         op(v, 0)[5] = T(".");
       },
       "invalid placement name \".\""},
      {"delete no placement", 3, [](Value& v) { op(v, 4).erase(2); }, "missing field 2 (placement)"},
      {"delete placement number", 3, [](Value& v) { op(v, 4)[2] = U(0); }, "placement: expected array"},
      {"delete placement one", 3, [](Value& v) { op(v, 4)[2] = A({HashV(1)}); }, "placement: expected [hash, index]"},
      {"delete placement text hash", 3, [](Value& v) { op(v, 4)[2] = A({T("h"), U(0)}); },
       "placement: expected bytes"},
      {"delete placement short", 3, [](Value& v) { op(v, 4)[2] = A({By(1), U(0)}); },
       "placement: expected 32 bytes"},
      {"delete placement text index", 3, [](Value& v) { op(v, 4)[2] = A({HashV(1), T("0")}); },
       "placement: expected unsigned integer"},
      {"delete placement big index", 3, [](Value& v) { op(v, 4)[2] = A({HashV(1), U(1ULL << 32)}); },
       "placement: exceeds u32"},
      {"delete root", 3, [](Value& v) { op(v, 4)[1] = By(16, 0); }, "tree op on the root node"},
      {"move no name", 3, [](Value& v) { op(v, 5).erase(5); }, "missing field 5 (name)"},
      {"move dotdot", 3, [](Value& v) { op(v, 5)[5] = T(".."); }, "invalid placement name \"..\""},
      {"move no old", 3, [](Value& v) { op(v, 5).erase(2); }, "missing field 2 (old)"},
      {"move old three", 3, [](Value& v) { op(v, 5)[2] = A({HashV(1), U(0), U(0)}); }, "old: expected [hash, index]"},
      {"move no parent", 3, [](Value& v) { op(v, 5).erase(4); }, "missing field 4 (parent)"},
      {"set mode no old", 3, [](Value& v) { op(v, 6).erase(2); }, "missing field 2 (old)"},
      {"set mode no mode", 3, [](Value& v) { op(v, 6).erase(3); }, "missing field 3 (mode)"},
      {"set mode 7", 3, [](Value& v) { op(v, 6)[3] = U(7); }, "unknown mode bits 7"},

      {"edit number", 3, [](Value& v) { top(v)[7].as_array()[0] = U(0); }, "edit: expected map"},
      {"edit no tag", 3, [](Value& v) { edit(v, 0).erase(0); }, "missing field 0 (edit tag)"},
      {"edit text tag", 3, [](Value& v) { edit(v, 0)[0] = T("i"); }, "edit tag: expected unsigned integer"},
      {"edit no node", 3, [](Value& v) { edit(v, 0).erase(1); }, "missing field 1 (edit.node)"},
      {"edit text node", 3, [](Value& v) { edit(v, 0)[1] = T("n"); }, "edit.node: expected bytes"},
      {"edit short node", 3, [](Value& v) { edit(v, 0)[1] = By(8); }, "edit.node: expected 16 bytes"},
      {"edit tag 3", 3, [](Value& v) { edit(v, 0)[0] = U(3); }, "unknown edit tag 3"},
      {"insert lines and blob", 3, [](Value& v) { edit(v, 0)[5] = HashV(1); },
       "an insert has either its lines or, in a version 2 change, a text blob"},
      {"insert neither", 3, [](Value& v) { edit(v, 0).erase(4); },
       "an insert has either its lines or, in a version 2 change, a text blob"},
      {"insert blob in v1", 1,
       [](Value& v) {
         // This is the shape of a blob insert, with a hash and a line count in place of the lines.
         // Version 1 has no text blobs and refuses it, although version 3 would read the same
         // keys.
         edit(v, 0).erase(4);
         edit(v, 0)[5] = HashV(1);
         edit(v, 0)[6] = U(1);
       },
       "an insert has either its lines or, in a version 2 change, a text blob"},
      {"lines number", 3, [](Value& v) { edit(v, 0)[4] = U(0); }, "lines: expected array"},
      {"line text", 3, [](Value& v) { edit(v, 0)[4] = A({T("a\n")}); }, "line: expected bytes"},
      {"no lines", 3, [](Value& v) { edit(v, 0)[4] = A({}); }, "insert with no lines"},
      {"inline too large v2", 2, [big_inline](Value& v) { edit(v, 0)[4] = big_inline; },
       "an insert this large is stored as a text blob in a version 2 change"},
      {"inline too large v3", 3, [big_inline](Value& v) { edit(v, 0)[4] = big_inline; },
       "an insert this large is stored as a text blob in a version 2 change"},
      {"blob short hash", 3, [](Value& v) { edit(v, 6)[5] = By(31); }, "insert text: expected 32 bytes"},
      {"blob no count", 3, [](Value& v) { edit(v, 6).erase(6); }, "missing field 6 (insert line count)"},
      {"blob zero count", 3, [](Value& v) { edit(v, 6)[6] = U(0); }, "insert with no lines"},
      {"blob huge count", 3, [](Value& v) { edit(v, 6)[6] = U(1ULL << 32); }, "insert line count: exceeds u32"},
      {"blob form key in v2", 2, [](Value& v) { edit(v, 6)[7] = U(1); }, "unknown text blob form"},
      {"blob form 2 key", 3, [](Value& v) { edit(v, 6)[7] = U(2); }, "unknown text blob form"},
      {"blob form text", 3, [](Value& v) { edit(v, 6)[7] = T("1"); }, "unknown text blob form"},
      {"blob wrong count", 3, [](Value& v) { edit(v, 6)[6] = U(199); },
       "a text blob holds 200 lines, the insert says 199"},
      {"blob form 2 of well-formed lines", 3, [](Value& v) { edit(v, 6)[7] = U(1); },
       "cbor: trailing bytes after value"},  // raw content read as CBOR: the source's error, unchanged
      {"insert no after", 3, [](Value& v) { edit(v, 0).erase(2); }, "missing field 2 (after)"},
      {"insert no before", 3, [](Value& v) { edit(v, 0).erase(3); }, "missing field 3 (before)"},
      {"after 2", 3, [](Value& v) { edit(v, 0)[2] = U(2); }, "after: expected atom reference"},
      {"after one element", 3, [](Value& v) { edit(v, 0)[2] = A({HashV(1)}); }, "after: expected atom reference"},
      {"after text", 3, [](Value& v) { edit(v, 0)[2] = T("start"); }, "after: expected atom reference"},
      {"after text hash", 3, [](Value& v) { edit(v, 0)[2] = A({T("h"), U(0)}); }, "after: expected bytes"},
      {"after short hash", 3, [](Value& v) { edit(v, 0)[2] = A({By(1), U(0)}); }, "after: expected 32 bytes"},
      {"after text index", 3, [](Value& v) { edit(v, 0)[2] = A({HashV(1), T("0")}); },
       "after: expected unsigned integer"},
      {"before big index", 3, [](Value& v) { edit(v, 0)[3] = A({HashV(1), U(1ULL << 32)}); }, "before: exceeds u32"},
      {"blob lines before vertices", 3,
       [](Value& v) {
         // A count of zero and no "after" vertex: the count is reported, so the text part of an
         // insert is judged before its neighbours are read.
         edit(v, 6)[6] = U(0);
         edit(v, 6).erase(2);
       },
       "insert with no lines"},
      {"delete no atoms", 3, [](Value& v) { edit(v, 2).erase(2); }, "missing field 2 (atoms)"},
      {"delete atoms number", 3, [](Value& v) { edit(v, 2)[2] = U(0); }, "atoms: expected array"},
      {"delete empty", 3, [](Value& v) { edit(v, 2)[2] = A({}); }, "delete with no atoms"},
      {"range number", 3, [](Value& v) { edit(v, 2)[2] = A({U(0)}); }, "atom range: expected array"},
      {"range two", 3, [](Value& v) { edit(v, 2)[2] = A({A({HashV(1), U(0)})}); },
       "atom range: expected [hash, from, to]"},
      {"range short hash", 3, [](Value& v) { edit(v, 2)[2] = A({A({By(31), U(0), U(1)})}); },
       "range.change: expected 32 bytes"},
      {"range text hash", 3, [](Value& v) { edit(v, 2)[2] = A({A({T("h"), U(0), U(1)})}); },
       "range.change: expected bytes"},
      {"range text from", 3, [](Value& v) { edit(v, 2)[2] = A({A({HashV(1), T("0"), U(1)})}); },
       "range.from: expected unsigned integer"},
      {"range big to", 3, [](Value& v) { edit(v, 2)[2] = A({A({HashV(1), U(0), U(1ULL << 32)})}); },
       "range.to: exceeds u32"},
      {"range empty", 3, [](Value& v) { edit(v, 2)[2] = A({A({HashV(1), U(3), U(3)})}); },
       "atom range: empty or inverted"},
      {"range inverted", 3, [](Value& v) { edit(v, 2)[2] = A({A({HashV(1), U(4), U(3)})}); },
       "atom range: empty or inverted"},
      {"replace no old", 3, [](Value& v) { edit(v, 3).erase(2); }, "missing field 2 (old)"},
      {"replace no new", 3, [](Value& v) { edit(v, 3).erase(3); }, "missing field 3 (new)"},
      {"replace old number", 3, [](Value& v) { edit(v, 3)[2] = U(0); }, "old: expected bytes"},
      {"replace new short", 3, [](Value& v) { edit(v, 3)[3] = By(5); }, "new: expected 32 bytes"},
  };
}

TEST(ChangeCodec, EveryDecodeErrorIsNamed) {
  // Each version has its own texts and its own base value, since the samples store their large
  // inserts differently: a source filled for version 2 would not hold the raw text that version 3
  // names.
  std::map<std::uint32_t, testing::CollectedTexts> texts;
  std::map<std::uint32_t, Value> base;
  for (std::uint32_t version : {1u, 2u, 3u}) {
    auto [bytes, items] = testing::sample_change(version).encode_collecting_texts();
    texts[version].add(items);
    base[version] = *cbor::decode(bytes);
    // The untouched sample has to decode, so that each error below is due to its mutation alone.
    ASSERT_TRUE(Change::from_value(base[version], texts[version].source()));
  }
  for (const auto& c : change_cases()) {
    // The mutation works on a copy; changing the base would carry one case's damage into those
    // after it.
    Value v = base[c.version];
    c.mutate(v);
    auto r = Change::from_value(v, texts[c.version].source());
    // An error met while reading a blob's content comes through with its own "cbor: " prefix. All
    // other messages are about the record's shape and carry "schema: ".
    std::string want = c.message.starts_with("cbor: ") ? c.message : "schema: " + c.message;
    EXPECT_EQ(error_text(r), want) << c.name;
  }
}

// A change has to be exactly one item. One byte too many and one too few are both refused by the
// CBOR layer, before any text source is needed.
TEST(ChangeCodec, DecodeNeedsOneCanonicalItem) {
  Bytes bytes = testing::sample_change(1).encode();
  Bytes trailing = bytes;
  trailing.push_back(0);
  EXPECT_EQ(error_text(Change::decode(trailing, objects::no_source())), "cbor: trailing bytes after value");
  Bytes cut(bytes.begin(), bytes.end() - 1);
  EXPECT_EQ(error_text(Change::decode(cut, objects::no_source())), "cbor: unexpected end of input");
}

TEST(TextLines, DecodeLinesChecksTheBlobAgainstItsInsert) {
  Lines many = testing::numbered_lines(200);
  Bytes raw(many.text()->begin(), many.text()->end());
  Bytes listed = objects::encode_lines(many);
  // A last line that is empty leaves no trace in the joined bytes, so these two lines are stored
  // as a list even in version 3.
  Lines with_empty = testing::lines_of({std::string(5000, 'a'), ""});
  Bytes listed_empty = objects::encode_lines(with_empty);
  Bytes small_raw = to_bytes("a\nb\n");
  // One line as a text string instead of a byte string. It is long enough to pass the size check,
  // so the type of the line is what fails.
  Bytes text_items = cbor::encode(A({T(std::string(5000, 'a'))}));
  Bytes trailing = listed;
  trailing.push_back(0);
  struct LinesCase {
    const char* name;
    Bytes content;
    std::uint32_t count;
    TextForm form;
    std::string text;
  };
  // The one-byte contents, "negative" and "map", are refused for what they are and not for being
  // short, so listed content is parsed before its size is judged. "short listed" does parse: an
  // array head, a string head and two bytes of text make the 4 bytes its message names.
  std::vector<LinesCase> cases = {
      {"raw ok", raw, 200, TextForm::Raw, "<ok>"},
      {"listed v2 ok", listed, 200, TextForm::CborLines, "<ok>"},
      {"listed v3 ok", listed_empty, 2, TextForm::CborLinesV3, "<ok>"},
      {"short raw", small_raw, 2, TextForm::Raw, "schema: a text blob of 4 bytes is short enough to be inline"},
      {"short listed", objects::encode_lines(testing::lines_of({"a\n"})), 1, TextForm::CborLines,
       "schema: a text blob of 4 bytes is short enough to be inline"},
      {"form 2 well formed", listed, 200, TextForm::CborLinesV3,
       "schema: these lines are stored as their bytes in a version 3 change"},
      {"count", raw, 201, TextForm::Raw, "schema: a text blob holds 200 lines, the insert says 201"},
      {"not cbor", raw, 200, TextForm::CborLines, "cbor: trailing bytes after value"},
      {"negative", Bytes{0x20}, 1, TextForm::CborLines, "cbor: unsupported CBOR item: negative integer"},
      {"trailing", trailing, 200, TextForm::CborLines, "cbor: trailing bytes after value"},
      {"map", cbor::encode(M({})), 0, TextForm::CborLines, "schema: lines: expected array"},
      {"text lines", text_items, 1, TextForm::CborLines, "schema: line: expected bytes"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_text(objects::decode_lines(c.content, c.count, c.form)), c.text) << c.name;
    // Handed over, the content gives the same verdict and is let go of either way.
    Bytes handed = c.content;
    EXPECT_EQ(error_text(objects::decode_lines(std::move(handed), c.count, c.form)), c.text) << c.name;
    // Capacity is checked and not size, because a cleared buffer can still hold its memory. It
    // must be zero after a refusal too, which shows that the content was taken in either case.
    EXPECT_EQ(handed.capacity(), 0u) << c.name;
  }

  auto back = objects::decode_lines(raw, 200, TextForm::Raw);
  ASSERT_TRUE(back);
  // The lines are compared through two inserts that are equal in all else, so a difference can
  // only come from the text.
  EXPECT_EQ(Edit::insert({}, {}, {}, *back), Edit::insert({}, {}, {}, many));
  // Raw lines handed over keep the very bytes as their text, not a copy of them.
  Bytes handed = raw;
  // The address is noted before the move, as the vector no longer owns the bytes afterwards.
  // Finding the same address in the lines proves that the buffer was handed on.
  const std::uint8_t* at = handed.data();
  auto taken = objects::decode_lines(std::move(handed), 200, TextForm::Raw);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->text()->data(), at);
  EXPECT_EQ(Edit::insert({}, {}, {}, *taken), Edit::insert({}, {}, {}, many));

  // This decoder gets neither a line count nor a form, so it can only judge the content itself: it
  // must be an array, and not an empty one.
  EXPECT_EQ(error_text(objects::decode_text_blob_lines(cbor::encode(A({})))), "schema: insert with no lines");
  EXPECT_EQ(error_text(objects::decode_text_blob_lines(cbor::encode(U(1)))), "schema: lines: expected array");
  // The two lines encode to 5 bytes, an array head, 3 for "a\n" with its head and 1 for the empty
  // line, a size that decode_lines refuses as short enough to be inline.
  auto small = objects::decode_text_blob_lines(objects::encode_lines(testing::lines_of({"a\n", ""})));
  ASSERT_TRUE(small) << error_text(small);  // no size check here
  EXPECT_EQ(small->len(), 2u);
}

}  // namespace
}  // namespace vek

#include "core/objects/change_ids.hpp"

namespace vek {
namespace {

// An id depends only on the encoded change, so the two equal samples get the same id and both stay
// in the list. Duplicates are not merged, which keeps ids[i] matched to changes[i]; an empty list
// gives an empty result.
TEST(ChangeIds, NameEachChangeInListOrder) {
  std::vector<Change> changes = {testing::sample_change(3), testing::sample_change(1), testing::sample_change(3)};
  auto ids = objects::change_ids(changes);
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids[0], hash::object_id(ObjectKind::Change, changes[0].encode()));
  EXPECT_EQ(ids[1], hash::object_id(ObjectKind::Change, changes[1].encode()));
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_EQ(ids[0], ids[2]);
  EXPECT_TRUE(objects::change_ids({}).empty());
}

}  // namespace
}  // namespace vek
