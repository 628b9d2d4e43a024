// Reading a change by its header only, or streamed with its insert texts left in place.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "change_fixtures.hpp"
#include "core/objects/change_codec.hpp"
#include "core/objects/change_texts.hpp"
#include "core/objects/text_lines.hpp"

namespace vek {
namespace {

using cbor::Value;
using testing::filled_hash;

Value U(std::uint64_t n) { return Value::uint(n); }
Value A(cbor::Array a) { return Value::array(std::move(a)); }
Value M(cbor::Map m) { return Value::map(std::move(m)); }

template <class R>
std::string error_text(const R& r) {
  return r ? std::string("<ok>") : r.error().to_string();
}

Change without_content(Change c) {
  c.tree_ops.clear();
  c.edits.clear();
  return c;
}

TEST(ChangeHeader, ReadsEverythingButOpsAndEditsWithoutAnySource) {
  for (std::uint32_t version : {1u, 2u, 3u}) {
    Change c = testing::sample_change(version);
    Bytes bytes = c.encode();
    auto header = Change::decode_header(bytes);
    ASSERT_TRUE(header) << error_text(header);
    EXPECT_EQ(*header, without_content(c));
    auto full = Change::decode(bytes, objects::no_source());
    if (version == 1)
      EXPECT_TRUE(full);
    else
      EXPECT_TRUE(error_text(full).ends_with(" needs a store to read it from")) << error_text(full);
  }
}

TEST(ChangeStreamed, OneTextRefPerInsertInEditOrder) {
  Change c = testing::sample_change(3);
  auto [bytes, items] = c.encode_collecting_texts();
  Hash own = hash::object_id(ObjectKind::Change, bytes);
  auto streamed = Change::decode_streamed(bytes, own);
  ASSERT_TRUE(streamed) << error_text(streamed);

  const auto& refs = streamed->texts;
  ASSERT_EQ(refs.size(), 4u);  // edits 0, 1 inline; 6, 7 text blobs; deletes and replaces none
  EXPECT_EQ(refs[0].kind, TextRef::Kind::Inline);
  EXPECT_EQ(refs[1].kind, TextRef::Kind::Inline);
  EXPECT_EQ(refs[2], TextRef::blob_ref(TextForm::Raw, hash::object_id(ObjectKind::Blob, items[0].blob.encode()), 200));
  EXPECT_EQ(refs[3],
            TextRef::blob_ref(TextForm::CborLinesV3, hash::object_id(ObjectKind::Blob, items[1].blob.encode()), 3));
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(refs[i].hash, own);
    ByteView span = ByteView(bytes).subspan(refs[i].start, refs[i].end - refs[i].start);
    auto lines = objects::decode_text_blob_lines(span);
    ASSERT_TRUE(lines) << error_text(lines);
    EXPECT_EQ(Edit::insert({}, {}, {}, *lines), Edit::insert({}, {}, {}, c.edits[i].lines));
  }

  // Everything else is the full decoder's result; inserts hold empty line tables.
  Change expected = c;
  for (auto& e : expected.edits)
    if (e.tag == Edit::Tag::Insert) e.lines = Lines::empty();
  EXPECT_EQ(streamed->change, expected);
}

TEST(ChangeStreamed, VersionOneHasOnlyInlineRefs) {
  Change c = testing::sample_change(1);
  Bytes bytes = c.encode();
  auto streamed = Change::decode_streamed(bytes, filled_hash(5));
  ASSERT_TRUE(streamed) << error_text(streamed);
  ASSERT_EQ(streamed->texts.size(), 4u);
  for (const auto& ref : streamed->texts) EXPECT_EQ(ref.kind, TextRef::Kind::Inline);
  // A large inline insert is fine in version 1.
  EXPECT_GT(streamed->texts[2].end - streamed->texts[2].start, 4095u);
}

// The references a writer takes from the bytes it just encoded are the streamed reader's, for
// every version, with a text stored ahead of its change, and with no insert at all.
TEST(ChangeTextRefs, TheStreamedReadersReferences) {
  struct Case {
    const char* name;
    Change change;
  };
  std::vector<Case> cases;
  for (std::uint32_t version : {1u, 2u, 3u}) cases.push_back({"sample", testing::sample_change(version)});
  {
    Change c = testing::sample_change(3);
    Edit& large = c.edits[6];
    large.stored_text = objects::text_blob_of(large.lines, 3).second;
    large.lines = Lines();
    cases.push_back({"stored ahead", std::move(c)});
  }
  {
    Change c = testing::sample_change(3);
    std::erase_if(c.edits, [](const Edit& e) { return e.tag == Edit::Tag::Insert; });
    cases.push_back({"no insert", std::move(c)});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " v" + std::to_string(c.change.version));
    Bytes bytes = c.change.encode();
    const Hash own = hash::object_id(ObjectKind::Change, bytes);
    auto streamed = Change::decode_streamed(bytes, own);
    ASSERT_TRUE(streamed) << error_text(streamed);
    auto refs = objects::insert_text_refs(bytes, own);
    ASSERT_TRUE(refs) << error_text(refs);
    EXPECT_EQ(*refs, streamed->texts);
    const auto inserts = std::count_if(c.change.edits.begin(), c.change.edits.end(),
                                       [](const Edit& e) { return e.tag == Edit::Tag::Insert; });
    EXPECT_EQ(refs->size(), static_cast<std::size_t>(inserts));
  }
}

TEST(ChangeTextRefs, BrokenBytesAreAnErrorNotAGuess) {
  Bytes bytes = testing::sample_change(3).encode();
  struct Case {
    const char* name;
    Bytes bytes;
  };
  const std::vector<Case> cases{
      {"cut short", Bytes(bytes.begin(), bytes.end() - 5)},
      {"trailing byte", [&] { Bytes b = bytes; b.push_back(0); return b; }()},
      {"not a map", Bytes{0x80}},
      {"empty", Bytes{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Refused as the streamed reader refuses them.
    auto refs = objects::insert_text_refs(c.bytes, Hash::zero());
    auto streamed = Change::decode_streamed(c.bytes, Hash::zero());
    ASSERT_FALSE(refs);
    ASSERT_FALSE(streamed);
    EXPECT_EQ(refs.error().to_string(), streamed.error().to_string());
  }
}

struct PartialCase {
  const char* name;
  std::function<void(Value&)> mutate;
  std::string streamed;  // the streamed decoder's message
  std::string full;      // the full decoder's, or "<ok>"
};

cbor::Map& top(Value& v) { return v.as_map(); }
cbor::Map& edit(Value& v, std::size_t i) { return v.as_map()[7].as_array()[i].as_map(); }

TEST(ChangeStreamed, ErrorsOfTheEditsItReadsItself) {
  Value big = A({Value::bytes(Bytes(4092, 'x'))});
  std::vector<PartialCase> cases = {
      {"lines on a delete", [](Value& v) { edit(v, 2)[4] = A({Value::bytes(to_bytes("a"))}); },
       "schema: only an insert has inline lines, and not with a text blob",
       "schema: change is not in canonical form: unknown key 4 in an edit"},
      {"lines and blob", [](Value& v) { edit(v, 0)[5] = Value::bytes(filled_hash(1).view()); },
       "schema: only an insert has inline lines, and not with a text blob",
       "schema: an insert has either its lines or, in a version 2 change, a text blob"},
      {"lines without tag", [](Value& v) { edit(v, 0).erase(0); }, "schema: missing field 0 (edit tag)",
       "schema: missing field 0 (edit tag)"},
      {"lines text tag", [](Value& v) { edit(v, 0)[0] = Value::text("0"); },
       "schema: edit tag: expected unsigned integer", "schema: edit tag: expected unsigned integer"},
      {"empty lines", [](Value& v) { edit(v, 0)[4] = A({}); }, "schema: insert with no lines",
       "schema: insert with no lines"},
      {"lines not array", [](Value& v) { edit(v, 0)[4] = Value::null(); }, "schema: lines: expected array",
       "schema: lines: expected array"},
      {"large inline", [big](Value& v) { edit(v, 0)[4] = big; },
       "schema: an insert this large is stored as a text blob in a version 2 change",
       "schema: an insert this large is stored as a text blob in a version 2 change"},
      {"lines then bad node", [](Value& v) { edit(v, 0)[1] = Value::bytes(Bytes(3)); },
       "schema: edit.node: expected 16 bytes", "schema: edit.node: expected 16 bytes"},
      {"lines then bad after", [](Value& v) { edit(v, 0)[2] = U(7); }, "schema: after: expected atom reference",
       "schema: after: expected atom reference"},
      {"edit not map", [](Value& v) { top(v)[7].as_array()[1] = A({}); }, "schema: edit: expected map",
       "schema: edit: expected map"},
      {"edits not array", [](Value& v) { top(v)[7] = M({}); }, "schema: edits: expected array",
       "schema: edits: expected array"},
      {"no version", [](Value& v) { top(v).erase(0); }, "schema: change: version must come first",
       "schema: missing field 0 (version)"},
      {"text version", [](Value& v) { top(v)[0] = Value::text("3"); }, "schema: version: expected unsigned integer",
       "schema: version: expected unsigned integer"},
      {"bad blob insert", [](Value& v) { edit(v, 6)[6] = U(0); }, "schema: insert with no lines",
       "schema: insert with no lines"},
      {"unknown edit tag", [](Value& v) { edit(v, 3)[0] = U(9); }, "schema: unknown edit tag 9",
       "schema: unknown edit tag 9"},
      // Near the encoder's form but not in it: the direct read hands these to the general one.
      {"atom index above 32 bits",
       [](Value& v) { edit(v, 1)[2] = A({Value::bytes(filled_hash(4).view()), U(std::uint64_t{1} << 32)}); },
       "schema: after: exceeds u32", "schema: after: exceeds u32"},
      {"vertex of three", [](Value& v) { edit(v, 1)[3] = A({Value::bytes(filled_hash(4).view()), U(1), U(2)}); },
       "schema: before: expected atom reference", "schema: before: expected atom reference"},
      {"short replaced hash", [](Value& v) { edit(v, 3)[2] = Value::bytes(Bytes(31)); },
       "schema: old: expected 32 bytes", "schema: old: expected 32 bytes"},
      {"inverted range", [](Value& v) { edit(v, 2)[2].as_array()[1].as_array()[1] = U(6); },
       "schema: atom range: empty or inverted", "schema: atom range: empty or inverted"},
      {"no ranges", [](Value& v) { edit(v, 2)[2] = A({}); }, "schema: delete with no atoms",
       "schema: delete with no atoms"},
      {"text blob form 2 said twice", [](Value& v) { edit(v, 7)[7] = U(2); }, "schema: unknown text blob form",
       "schema: unknown text blob form"},
      {"text blob form on a form-1 insert", [](Value& v) { edit(v, 6)[7] = U(1); }, "<ok>",
       "cbor: trailing bytes after value"},
      {"header fields still checked", [](Value& v) { top(v)[8] = U(3); }, "schema: unknown change kind 3",
       "schema: unknown change kind 3"},
      // Deps are read as hashes where they are as the encoder writes them; the rest are the
      // general decoder's, and so is the order in which faults are told.
      {"deps unsorted", [](Value& v) { top(v)[2] = A({Value::bytes(filled_hash(2).view()), Value::bytes(filled_hash(1).view())}); },
       "schema: deps must be sorted and unique", "schema: deps must be sorted and unique"},
      {"self dep", [](Value& v) { top(v)[2] = A({Value::bytes(Hash::zero().view())}); },
       "schema: deps may not contain the self reference", "schema: deps may not contain the self reference"},
      {"short dep", [](Value& v) { top(v)[2] = A({Value::bytes(Bytes(31))}); }, "schema: dep: expected 32 bytes",
       "schema: dep: expected 32 bytes"},
      {"bad id before good deps", [](Value& v) { top(v)[1] = Value::bytes(Bytes(3)); },
       "schema: change_id: expected 16 bytes", "schema: change_id: expected 16 bytes"},
      {"not a map", [](Value& v) { v = A({}); }, "schema: change: expected map", "schema: change: expected map"},
  };
  auto [bytes, items] = testing::sample_change(3).encode_collecting_texts();
  testing::CollectedTexts texts;
  texts.add(items);
  Value base = *cbor::decode(bytes);
  for (const auto& c : cases) {
    Value v = base;
    c.mutate(v);
    Bytes mutated = cbor::encode(v);
    EXPECT_EQ(error_text(Change::decode_streamed(mutated, Hash::zero())), c.streamed) << c.name;
    EXPECT_EQ(error_text(Change::decode(mutated, texts.source())), c.full) << c.name;
  }
}

// The edits of chosen nodes only: those read as the full decoder reads them, in order; the
// others passed over without asking for their text blobs; broken edits still refused.
TEST(ChangeEditsOf, ReadsTheChosenNodesEditsInFullAndPassesOverTheRest) {
  for (std::uint32_t version : {1u, 3u}) {
    Change c = testing::sample_change(version);
    auto [bytes, items] = c.encode_collecting_texts();
    testing::CollectedTexts texts;
    texts.add(items);
    const std::vector<std::vector<NodeId>> choices = {
        {}, {testing::filled_node(2)}, {testing::filled_node(3)}, {testing::filled_node(2), testing::filled_node(3)}};
    for (const auto& chosen : choices) {
      auto wanted = [&](const NodeId& n) { return std::find(chosen.begin(), chosen.end(), n) != chosen.end(); };
      std::vector<Edit> expected;
      for (const Edit& e : c.edits)
        if (wanted(e.node)) expected.push_back(e);
      texts.asked = 0;
      auto edits = Change::decode_edits_of(bytes, wanted, texts.source());
      ASSERT_TRUE(edits) << error_text(edits);
      EXPECT_EQ(*edits, expected) << version << " " << chosen.size();
      // Only node 2 has inserts in text blobs (two of them, from version 2 on).
      EXPECT_EQ(texts.asked, version >= 2 && wanted(testing::filled_node(2)) ? 2 : 0) << version;
    }
  }
  Value base = *cbor::decode(testing::sample_change(3).encode_collecting_texts().first);
  auto node_3 = [](const NodeId& n) { return n == testing::filled_node(3); };
  struct Broken {
    const char* name;
    std::function<void(Value&)> mutate;
    std::string error;
  };
  const std::vector<Broken> cases = {
      {"chosen edit broken", [](Value& v) { edit(v, 3)[0] = U(9); }, "schema: unknown edit tag 9"},
      {"other edit passed over", [](Value& v) { edit(v, 2)[0] = U(9); }, "<ok>"},
      {"node unreadable", [](Value& v) { edit(v, 0)[1] = Value::bytes(Bytes(3)); },
       "schema: edit.node: expected 16 bytes"},
      {"edit not map", [](Value& v) { top(v)[7].as_array()[1] = A({}); }, "schema: edit: expected map"},
      {"no version", [](Value& v) { top(v).erase(0); }, "schema: change: version must come first"},
      {"not a map", [](Value& v) { v = A({}); }, "schema: change: expected map"},
  };
  for (const auto& c : cases) {
    Value v = base;
    c.mutate(v);
    EXPECT_EQ(error_text(Change::decode_edits_of(cbor::encode(v), node_3, objects::no_source())), c.error) << c.name;
  }
  Bytes trailing = cbor::encode(base);
  trailing.push_back(0);
  EXPECT_FALSE(Change::decode_edits_of(trailing, node_3, objects::no_source()));
}

TEST(ChangeHeader, PassesOverOpsAndEditsButChecksTheRest) {
  Value v = *cbor::decode(testing::sample_change(2).encode());
  edit(v, 3)[0] = U(9);                 // a bad edit: not looked at
  top(v)[6].as_array()[0] = U(1);       // a bad tree op: not looked at
  auto header = Change::decode_header(cbor::encode(v));
  ASSERT_TRUE(header) << error_text(header);
  EXPECT_EQ(*header, without_content(testing::sample_change(2)));

  top(v)[3] = Value::bytes(Bytes(3));
  EXPECT_EQ(error_text(Change::decode_header(cbor::encode(v))), "schema: author: expected 32 bytes");
  EXPECT_EQ(error_text(Change::decode_header(cbor::encode(U(0)))), "schema: change: expected map");
}

// A change's deps read straight into its list (as the encoder writes them) give what the
// general decoder gives: the same change, or the same fault.
TEST(ChangeDecode, DirectDepsAsTheGeneralDecoderReadsThem) {
  auto general = [](ByteView bytes, const TextBlobSource& source) -> objects::ObjResult<Change> {
    auto v = cbor::decode(bytes);
    if (!v) return objects::cbor_error(v.error());
    return Change::from_value(*v, source);
  };
  auto many = [](std::size_t n) {
    cbor::Array deps;
    for (std::size_t i = 1; i <= n; ++i) {
      Hash h = filled_hash(0);
      h.bytes[0] = static_cast<std::uint8_t>(i >> 8);
      h.bytes[1] = static_cast<std::uint8_t>(i);
      deps.push_back(Value::bytes(h.view()));
    }
    return A(std::move(deps));
  };
  struct DepsCase {
    const char* name;
    std::function<void(Value&)> mutate;
    bool decodes;
  };
  std::vector<DepsCase> cases = {
      {"as written", [](Value&) {}, true},
      {"thousands of heads", [&](Value& v) { top(v)[2] = many(1600); }, true},
      {"no deps", [](Value& v) { top(v)[2] = A({}); }, true},
      {"unsorted", [&](Value& v) { auto d = many(3); std::swap(d.as_array()[0], d.as_array()[2]); top(v)[2] = d; }, false},
      {"repeated", [](Value& v) { top(v)[2] = A({Value::bytes(filled_hash(1).view()), Value::bytes(filled_hash(1).view())}); }, false},
      {"self reference", [](Value& v) { top(v)[2] = A({Value::bytes(Hash::zero().view())}); }, false},
      {"short dep", [](Value& v) { top(v)[2] = A({Value::bytes(Bytes(31))}); }, false},
      {"text dep", [](Value& v) { top(v)[2] = A({Value::text(std::string(32, 'a'))}); }, false},
      {"deps not an array", [](Value& v) { top(v)[2] = M({}); }, false},
      {"no deps field", [](Value& v) { top(v).erase(2); }, false},
      {"bad id, good deps", [&](Value& v) { top(v)[1] = Value::bytes(Bytes(3)); top(v)[2] = many(40); }, false},
      {"bad kind, good deps", [&](Value& v) { top(v)[8] = U(3); top(v)[2] = many(40); }, false},
      {"bad edit, good deps", [&](Value& v) { edit(v, 3)[0] = U(9); top(v)[2] = many(40); }, false},
  };
  for (std::uint32_t version : {1u, 2u, 3u}) {
    auto [bytes, items] = testing::sample_change(version).encode_collecting_texts();
    testing::CollectedTexts texts;
    texts.add(items);
    const Value base = *cbor::decode(bytes);
    for (const auto& c : cases) {
      Value v = base;
      c.mutate(v);
      const Bytes mutated = cbor::encode(v);
      std::vector<Bytes> inputs = {mutated};
      Bytes trailing = mutated;
      trailing.push_back(0xf6);
      inputs.push_back(trailing);
      inputs.emplace_back(mutated.begin(), mutated.end() - 1);
      for (const Bytes& input : inputs) {
        auto direct = Change::decode(input, texts.source());
        auto expected = general(input, texts.source());
        ASSERT_EQ(error_text(direct), error_text(expected)) << c.name << ", version " << version;
        if (expected) {
          EXPECT_EQ(*direct, *expected) << c.name << ", version " << version;
        }
      }
      EXPECT_EQ(general(mutated, texts.source()).has_value(), c.decodes) << c.name << ", version " << version;
      // The changes that decode are read the direct way, not handed on.
      if (c.decodes) {
        EXPECT_TRUE(objects::decode_with_direct_deps(mutated, texts.source())) << c.name;
      }
    }
  }
}

TEST(ChangePartial, CborFaultsAreCborErrors) {
  Bytes good = testing::sample_change(1).encode();
  Bytes trailing = good;
  trailing.push_back(0xf6);
  Bytes keys_out_of_order = {0xa2, 0x01, 0x00, 0x00, 0x01};
  Bytes text_key = {0xa1, 0x61, 0x61, 0x00};
  Bytes cut(good.begin(), good.end() - 1);
  Bytes not_canonical_top = {0xb8, 0x01, 0x00, 0x01};  // a one-entry map with a two-byte head
  Bytes null_then_more = {0xf6, 0x00};
  // Counts that promise far more than the input holds: nothing may be reserved from them.
  Bytes huge_edits = {0xa2, 0x00, 0x03, 0x07, 0x9a, 0xff, 0xff, 0xff, 0xff};
  Bytes huge_lines = {0xa2, 0x00, 0x03, 0x07, 0x81, 0xa1, 0x04, 0x9b, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  Bytes huge_map = {0xbb, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00, 0x01};
  struct CborCase {
    const char* name;
    Bytes input;
    std::string text;
  };
  std::vector<CborCase> cases = {
      {"trailing", trailing, "cbor: trailing bytes after value"},
      {"key order", keys_out_of_order, "cbor: map keys must be strictly increasing unsigned integers"},
      {"text key", text_key, "cbor: map keys must be strictly increasing unsigned integers"},
      {"cut", cut, "cbor: unexpected end of input"},
      {"empty", {}, "cbor: unexpected end of input"},
      {"non-canonical head", not_canonical_top, "cbor: non-canonical encoding: argument fits in the initial byte"},
      {"not a map, trailing", null_then_more, "cbor: trailing bytes after value"},
      {"huge edit count", huge_edits, "cbor: unexpected end of input"},
      {"huge line count", huge_lines, "cbor: unexpected end of input"},
      {"huge map", huge_map, "cbor: unexpected end of input"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_text(Change::decode_header(c.input)), c.text) << c.name;
    EXPECT_EQ(error_text(Change::decode_streamed(c.input, Hash::zero())), c.text) << c.name;
    EXPECT_EQ(error_text(Change::decode(c.input, objects::no_source())), c.text) << c.name;
  }
}

}  // namespace
}  // namespace vek
