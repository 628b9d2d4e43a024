// The serving side and the receiving of bundles: negotiate orders, shallow walks, objects
// answers, bundle contents, and what a hostile peer's bundle is refused with, leaving nothing.
#include <gtest/gtest.h>

#include <set>

#include <algorithm>

#include "core/objects/blob.hpp"
#include "core/protocol/bundle.hpp"
#include "core/protocol/messages.hpp"
#include "core/repo/bundle_intake.hpp"
#include "core/repo/repo.hpp"
#include "core/repo/serve_stream.hpp"
#include "tests/unit/repo_states_fixture.hpp"

namespace vek::testing {
namespace {

namespace stdfs = std::filesystem;

// Builds small graphs of changes, blobs and attestations in one repository, asks it for what it
// would send to a peer, and checks order, content and error text. Later tests carry the result on:
// hashes become a bundle or a stream of wire bytes, which are decoded or taken in by a fresh
// target repository. The refusal tests give each case its own target and compare its object count
// before and after, so one case cannot hide what another left behind. Expected orders are derived
// from the dependency graph, with hash order settling ties.
class SyncServe : public StatesRepoFixture {
 protected:
  // A change with the given deps and edits, stored as a record.
  static Hash put_edits(Repo& r, std::vector<Hash> deps, std::vector<Edit> edits, std::string msg = "m",
                        KeyId author = {}) {
    // Sorting makes the dependency list independent of the order a caller happens to name the
    // hashes in.
    std::sort(deps.begin(), deps.end());
    Change c = repo::new_working_copy_change(r.config, std::move(deps), std::move(msg));
    // The change starts as one for the working copy, so its kind is set to Normal before it is
    // stored.
    c.kind = ChangeKind::Normal;
    c.edits = std::move(edits);
    c.author = author;
    auto h = r.store.put_change(c);
    EXPECT_TRUE(h.has_value());
    return *h;
  }
  // Makes the same text for the same size on each run: the numbers 0, 7919, 15838 and so on,
  // reduced modulo 100003 and cut to length. They do not repeat within the sizes used here, so a
  // large blob is not made of identical chunks.
  static Hash blob_of(Repo& r, std::size_t size) {
    std::string text;
    for (std::size_t i = 0; text.size() < size; ++i) text += std::to_string(i * 7919 % 100003) + ",";
    text.resize(size);
    auto h = r.store_blob(as_bytes(text));
    EXPECT_TRUE(h.has_value());
    return *h;
  }
  static std::size_t object_count(Repo& r) { return r.store.all_ids()->size(); }
};

TEST_F(SyncServe, NegotiateAnswersDependenciesFirstAndSkipsWhatIsKnown) {
  Repo r = init_repo();
  const Hash a = put_change(r, {}, "a");
  const Hash b = put_change(r, {}, "b");
  // Hashes do not follow the order of creation, so the smaller and the larger are named here to
  // write the expected order down.
  const Hash lo = std::min(a, b), hi = std::max(a, b);
  const Hash c = put_change(r, {lo, hi}, "c");  // deps [lo, hi], independent of each other
  const Hash b2 = put_change(r, {a}, "b2");
  const Hash c2 = put_change(r, {b2}, "c2");  // a chain a <- b2 <- c2
  const Hash unknown = hash::blake3(as_bytes(std::string("not here")));
  struct Case {
    std::vector<Hash> have, want, expect;
  };
  // In the last row a is known, so c2 brings b2 and then itself. The walk for c then finds a known
  // and adds b before c.
  const Case cases[] = {
      {{}, {c}, {hi, lo, c}},          // the last-listed dependency is walked first
      {{}, {c2}, {a, b2, c2}},         // a chain comes out in order
      {{c}, {lo}, {}},                 // what `have` reaches is not sent
      {{unknown}, {b2}, {a, b2}},      // a have the server lacks counts for nothing
      {{a}, {c2, c}, {b2, c2, b, c}},  // several wanted, each after its dependencies
  };
  for (const Case& k : cases) {
    auto got = r.missing_changes(k.want, k.have);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(*got, k.expect);
  }
  // A dependency that is neither stored nor known is named; one behind the shallow boundary is not.
  const Hash gone = put_change(r, {unknown}, "orphan");
  auto missing = r.missing_changes(std::vector<Hash>{gone}, {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(), "change " + unknown.to_hex_prefix(12) + " is not in this repository");
  // The one good hash ends in a carriage return and is followed by an empty line and a line that
  // is no hash. The boundary must still be read, since the walk below depends on it.
  write(r.repo_dir / "shallow", unknown.to_hex() + "\r\n\ngarbage\n");
  auto bounded = r.missing_changes(std::vector<Hash>{gone}, {});
  ASSERT_TRUE(bounded.has_value()) << bounded.error().to_string();
  // The walk stops at the boundary: the change is sent and its absent dependency is left to the
  // receiver.
  EXPECT_EQ(*bounded, std::vector<Hash>{gone});
}

TEST_F(SyncServe, ShallowWalksLevelsDeepestFirst) {
  Repo r = init_repo();
  const Hash f = put_change(r, {}, "f");
  const Hash g = put_change(r, {f}, "g");
  const Hash h = put_change(r, {g}, "h");
  const Hash absent = hash::blake3(as_bytes(std::string("absent")));
  struct Case {
    std::vector<Hash> heads;
    std::uint32_t depth;
    std::vector<Hash> expect;
  };
  // For the chain f, g, h the head itself is the first level, so depths 0 and 1 both give h, and 2
  // adds g. Depth 5 ends at f, where the chain runs out. The largest 32-bit depth must not wrap
  // round, and a head that is not stored gives an empty answer and no error.
  const Case cases[] = {
      {{h}, 0, {h}},          {{h}, 1, {h}},           {{h, g}, 1, {g, h}}, {{h}, 2, {g, h}},
      {{h}, 5, {f, g, h}},    {{h}, 4294967295u, {f, g, h}}, {{absent}, 3, {}},
  };
  for (const Case& k : cases) {
    auto got = r.serve_shallow(k.heads, k.depth);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(*got, k.expect) << "depth " << k.depth;
  }
}

TEST_F(SyncServe, ObjectsAnswerChunksBeforeTheirBlobAndOnlyPublicObjectsToReaders) {
  Repo r = init_repo();
  const Hash blob = blob_of(r, 200000);  // several chunks
  auto record = r.read_blob_record(blob);
  ASSERT_TRUE(record.has_value());
  // With a single chunk the order of chunks could not be checked, so the size must be large enough
  // to split.
  ASSERT_GT(record->chunks.size(), 1u);
  const Hash change = put_change(r, {}, "c");
  const Hash absent = hash::blake3(as_bytes(std::string("absent")));

  auto all = r.serve_objects({absent, blob, change});
  ASSERT_TRUE(all.has_value()) << all.error().to_string();
  // All chunks plus two, the blob record and the change. The absent hash adds nothing and does not
  // fail the request, although it is named first.
  ASSERT_EQ(all->size(), record->chunks.size() + 2);
  // The chunks come in the order the blob record lists them, and all before the record, so a
  // receiver has the parts before the object that names them.
  for (std::size_t i = 0; i < record->chunks.size(); ++i) {
    EXPECT_EQ((*all)[i].kind, ObjectKind::Chunk);
    EXPECT_EQ(hash::object_id(ObjectKind::Chunk, (*all)[i].body), record->chunks[i]);
  }
  EXPECT_EQ((*all)[record->chunks.size()].kind, ObjectKind::Blob);
  EXPECT_EQ(all->back().kind, ObjectKind::Change);

  // Readers who are not authenticated get content and identities, which are public keys: a
  // fetch asks for the identity of a signer it has not met.
  const Identity signer = Identity::from_seeds(Secret::generate(), "s", "s@example.org", 1);
  auto key = r.store.put(ObjectKind::Identity, signer.to_cbor());
  ASSERT_TRUE(key.has_value());
  // The flag limits the answer to what may go to anyone. The count is again all chunks plus two,
  // but now the two are the blob record and the identity; the change is left out without an error.
  auto readers = r.serve_objects({blob, change, *key}, true);
  ASSERT_TRUE(readers.has_value());
  ASSERT_EQ(readers->size(), record->chunks.size() + 2);
  for (const BundleObject& o : *readers) EXPECT_NE(o.kind, ObjectKind::Change);
  EXPECT_EQ(readers->back(), (BundleObject{ObjectKind::Identity, signer.to_cbor()}));

  // A hash named again, or a chunk two requested blobs share, is answered once.
  auto repeated = r.serve_objects({blob, change, blob, blob, record->chunks[0]});
  ASSERT_TRUE(repeated.has_value());
  EXPECT_EQ(repeated->size(), record->chunks.size() + 2);
  std::set<Hash> distinct;
  for (const BundleObject& o : *repeated) distinct.insert(hash::object_id(o.kind, o.body));
  // Comparing with a set of recomputed hashes shows that no object came twice, which the count
  // alone would not prove.
  EXPECT_EQ(distinct.size(), repeated->size());
}

TEST_F(SyncServe, BundleHonoursTheBlobLimitAndSendsOnlyIdentitiesAsSigners) {
  Repo r = init_repo();
  // The sizes lie on either side of the limit of 100 used below, so a blob of exactly the limit is
  // sent and one byte more is left out.
  const Hash small = blob_of(r, 100);
  const Hash large = blob_of(r, 101);
  const Hash not_a_blob = put_change(r, {}, "x");
  // A crafted change: its author names a change and a replace edit names a change, not a blob.
  const Hash c = put_edits(r, {}, {Edit::replace(NodeId{}, small, large), Edit::replace(NodeId{}, std::nullopt, not_a_blob)},
                           "m", not_a_blob);
  // The changes travel either as records or in stored form, and the choice must not affect which
  // objects go with them.
  for (bool stored_form : {false, true}) {
    auto b = r.build_bundle(std::vector<Hash>{c}, 100, stored_form);
    ASSERT_TRUE(b.has_value()) << b.error().to_string();
    std::vector<Hash> sent;
    for (const BundleObject& o : b->objects) {
      // The author hash names a change, so sending whatever lies under it would put a change among
      // the objects. Nothing but content may appear here.
      EXPECT_TRUE(o.kind == ObjectKind::Blob || o.kind == ObjectKind::Chunk) << kind_name(o.kind);
      sent.push_back(hash::object_id(o.kind, o.body));
    }
    EXPECT_NE(std::find(sent.begin(), sent.end(), small), sent.end());
    EXPECT_EQ(std::find(sent.begin(), sent.end(), large), sent.end());
    // The replace edit names this hash as if it were a blob. It is passed over and does not fail
    // the bundle.
    EXPECT_EQ(std::find(sent.begin(), sent.end(), not_a_blob), sent.end());
    // The two forms fill different lists, so the one change is looked for in the list that belongs
    // to the form.
    EXPECT_EQ(stored_form ? b->stored_changes.size() : b->changes.size(), 1u);
  }
  auto empty = r.build_bundle(std::vector<Hash>{}, std::nullopt, false);
  ASSERT_TRUE(empty.has_value());
  // No changes asked for is a valid request, and its answer equals a default bundle.
  EXPECT_EQ(*empty, Bundle{});
}

// The streamed answer is the built bundle's content, whatever the size of its pieces: the same
// changes in order, each once, and the same objects.
TEST_F(SyncServe, StreamedBundleCarriesWhatTheBuiltOneDoes) {
  Repo r = init_repo();
  const Hash small = blob_of(r, 100), large = blob_of(r, 300000);
  const Hash a = put_change(r, {}, "a");
  const Hash b = put_edits(r, {a}, {Edit::replace(NodeId{}, small, large)}, "b");
  const Hash c = put_change(r, {b}, "c");
  auto ids_of = [](const Bundle& bundle) {
    std::set<Hash> ids;
    for (const BundleObject& o : bundle.objects) ids.insert(hash::object_id(o.kind, o.body));
    return ids;
  };
  for (std::optional<std::uint64_t> limit : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{100}}) {
    auto built = r.build_bundle(std::vector<Hash>{a, b, c}, limit, false);
    ASSERT_TRUE(built.has_value());
    // The built bundle is sent through the encoder and decoder as well, so both sides of the
    // comparison have been through the wire form.
    auto expected = protocol::decode_bundle_response(protocol::encode_bundle(*built));
    ASSERT_TRUE(expected.has_value());
    for (std::size_t piece : {std::size_t{1}, std::size_t{4093}, std::size_t{1} << 20}) {
      // Two of the changes are named twice. The answer must hold a, b and c once each, in the
      // order they were first named.
      auto stream = BundleStream::for_fetch(r, {a, b, a, c, b}, limit);
      ASSERT_TRUE(stream.has_value()) << stream.error().to_string();
      Bytes wire;
      for (;;) {
        const std::size_t before = wire.size();
        // The second argument is a target for the total length of the buffer and not for the
        // piece, so the current length is added to it.
        auto more = stream->next(wire, before + piece);
        ASSERT_TRUE(more.has_value()) << more.error().to_string();
        // Up to 64 bytes over are allowed: with a piece of 1, a call may add at most 65. This is
        // checked before the loop ends, so it covers the last call too.
        EXPECT_LE(wire.size() - before, piece + 64);  // a piece is about what was asked
        if (!*more) break;
      }
      auto got = protocol::decode_bundle_response(wire);
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      EXPECT_EQ(got->change_hashes, (std::vector<Hash>{a, b, c}));
      EXPECT_EQ(ids_of(*got), ids_of(*expected)) << "piece " << piece;
      // The set drops duplicates and the list does not, so equal sizes mean that no object was
      // streamed twice.
      EXPECT_EQ(got->objects.size(), ids_of(*got).size());
    }
  }
  const Hash absent = hash::blake3(as_bytes(std::string("absent")));
  // An unknown change is refused when the stream is made, before any byte has been produced that
  // would have to be taken back.
  EXPECT_FALSE(BundleStream::for_fetch(r, {a, absent}, std::nullopt).has_value());

  // Unlike a fetch, a request for objects passes over an absent hash and answers with the rest.
  auto objects = BundleStream::for_objects(r, {large, absent, large, small}, true);
  ASSERT_TRUE(objects.has_value());
  Bytes wire;
  // An error also ends this loop, as value_or turns it into false. The decoding below then judges
  // whether the bytes are complete.
  while (objects->next(wire, wire.size() + 1000).value_or(false)) {
  }
  auto got = protocol::decode_bundle_response(wire);
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  auto direct = r.serve_objects({large, small}, true);
  ASSERT_TRUE(direct.has_value());
  // Compared as lists, so the stream must keep the order of the direct answer as well as its
  // content.
  EXPECT_EQ(got->objects, *direct);
}

TEST_F(SyncServe, HostileBundlesAreRefusedWholeAndStoreNothing) {
  Repo source = init_repo("source");
  const Hash base = put_change(source, {}, "base");
  const Hash child = put_change(source, {base}, "child");
  auto good = source.build_bundle(std::vector<Hash>{base, child}, std::nullopt, true);
  ASSERT_TRUE(good.has_value());

  Secret secret = Secret::generate();
  Identity id = Identity::from_seeds(secret, "m", "m@example.org", 1);
  Secret other = Secret::generate();
  auto forged = *good;
  // Signed by a key that does not own the identity it names.
  forged.stored_changes[0].signatures.push_back(identity::sign(other, SigningDomain::Change, id.key_id(), base));
  forged.objects.push_back(BundleObject{ObjectKind::Identity, id.to_cbor()});

  // Adds one object to an otherwise sound bundle. The body is the same for each kind, so the kind
  // is what the refusals differ by.
  auto with_kind = [&](ObjectKind k) {
    Bundle b = *good;
    b.objects.push_back(BundleObject{k, Bytes{0xa0}});
    return b;
  };
  Bundle missing_dep = *good;
  // The first stored change is base, so child is left depending on something that neither side
  // has.
  missing_dep.stored_changes.erase(missing_dep.stored_changes.begin());
  Bundle renamed = source.build_bundle(std::vector<Hash>{base}, std::nullopt, false).value();
  // The record is still that of base while the name beside it says child, so the receiver has to
  // compute the hash and not believe the list.
  renamed.change_hashes[0] = child;

  struct Case {
    const char* what;
    Bundle bundle;
    bool verify;
    std::string message;
  };
  // Verification is on for the forged signature alone. The others must be refused without it,
  // since they concern the shape of the bundle and not who wrote it.
  const Case cases[] = {
      {"op", with_kind(ObjectKind::Op), false, "bundle may not carry op objects"},
      {"policy", with_kind(ObjectKind::Policy), false, "bundle may not carry policy objects"},
      {"change as object", with_kind(ObjectKind::Change), false, "bundle may not carry change objects"},
      {"missing dependency", missing_dep, false,
       "change " + child.to_hex_prefix(12) + " depends on " + base.to_hex_prefix(12) +
           ", which is neither stored nor in the bundle"},
      {"renamed", renamed, false, "change " + child.to_hex_prefix(12) + " is not the change the bundle names"},
      {"forged signature", forged, true, "change " + base.to_hex_prefix(12) + " is not authenticated by its author"},
  };
  for (const Case& k : cases) {
    Repo target = init_repo(std::string("target-") + k.what);
    const std::size_t before = object_count(target);
    auto got = target.receive_bundle(k.bundle, k.verify, false);
    ASSERT_FALSE(got.has_value()) << k.what;
    EXPECT_EQ(got.error().to_string(), k.message) << k.what;
    EXPECT_EQ(object_count(target), before) << k.what;
    // In most of these cases base is sound in itself, so its absence shows that good parts of a
    // refused bundle are not kept.
    EXPECT_FALSE(target.store.contains(base)) << k.what;
  }

  // Without verification the forged bundle is taken in, but its signature is not kept.
  Repo target = init_repo("target-unverified");
  auto got = target.receive_bundle(forged, false, false);
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_EQ(*got, (std::vector<Hash>{base, child}));
  // A signature that was not checked must not be stored, or later readers could take it for one
  // that was.
  EXPECT_TRUE(target.store.signatures<Signature>(base)->empty());

  // A peer's count is never trusted to size anything.
  const Bytes huge = {0xa4, 0x00, 0x9b, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x80,
                      0x02, 0x80, 0x03, 0x80};
  EXPECT_FALSE(protocol::decode_bundle_response(huge).has_value());
}

// A bundle taken in as it arrives, a few bytes at a time: the same refusals as a whole one,
// leaving nothing, and the same changes taken in when it is sound.
TEST_F(SyncServe, BundleTakenInAsItArrives) {
  Repo source = init_repo("source");
  const Hash base = put_change(source, {}, "base");
  const Hash child = put_change(source, {base}, "child");
  const Hash blob = blob_of(source, 300000);
  // Gives the bundle a blob of 300000 bytes, so objects have to be taken in over many pieces and
  // not just short records.
  const Hash with_blob = put_edits(source, {child}, {Edit::replace(NodeId{}, std::nullopt, blob)}, "blob");
  auto good = source.build_bundle(std::vector<Hash>{base, child, with_blob}, std::nullopt, true);
  ASSERT_TRUE(good.has_value());
  auto with_kind = [&](ObjectKind k) {
    Bundle b = *good;
    b.objects.push_back(BundleObject{k, Bytes{0xa0}});
    return protocol::encode_bundle(b);
  };
  Bundle missing_dep = *good;
  // With base gone, the dependency of child is met neither by the bundle nor by the empty target.
  missing_dep.stored_changes.erase(missing_dep.stored_changes.begin());
  Bytes trailing = protocol::encode_bundle(*good);
  trailing.push_back(0);
  Bytes truncated = protocol::encode_bundle(*good);
  truncated.resize(truncated.size() - 3);
  const Bytes no_objects = {0xa2, 0x00, 0x80, 0x01, 0x80};
  const Bytes huge_count = {0xa4, 0x00, 0x9b, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x80,
                            0x02, 0x80, 0x03, 0x80};

  // Feeds the wire bytes in pieces of the given size, as a connection would. When a piece or the
  // end is refused, the intake is abandoned before the error is returned, so nothing half taken in
  // remains. The intake is finished only after the reader has accepted the end of the input.
  auto take = [](Repo& target, ByteView wire, std::size_t piece) -> Result<std::vector<Hash>> {
    BundleIntake intake(target, false);
    // The reader passes what it decodes on to the intake, so the intake is declared first and is
    // destroyed last.
    BundleReader reader(intake);
    // The last piece is cut to what is left: 20 bytes in pieces of 7 are fed as 7, 7 and 6.
    for (std::size_t at = 0; at < wire.size(); at += piece)
      if (auto fed = reader.feed(wire.subspan(at, std::min(piece, wire.size() - at))); !fed) {
        intake.abandon();
        return std::unexpected(fed.error());
      }
    // A bundle that was cut short may have fed without an error, so the end has to be checked on
    // its own.
    if (auto ended = reader.finish(); !ended) {
      intake.abandon();
      return std::unexpected(ended.error());
    }
    return intake.finish();
  };
  struct Case {
    const char* what;
    Bytes wire;
    std::string message;
  };
  const Case cases[] = {
      {"op", with_kind(ObjectKind::Op), "bundle may not carry op objects"},
      {"change as object", with_kind(ObjectKind::Change), "bundle may not carry change objects"},
      {"missing dependency", protocol::encode_bundle(missing_dep),
       "change " + child.to_hex_prefix(12) + " depends on " + base.to_hex_prefix(12) +
           ", which is neither stored nor in the bundle"},
      {"trailing", trailing, "cbor: trailing bytes after value"},
      {"truncated", truncated, "cbor: unexpected end of input"},
      {"not a map", Bytes{0x80}, "schema: bundle: expected map"},
      {"no objects", no_objects, "schema: missing field 2 (objects)"},
      {"huge count", huge_count, "schema: change entry: expected array"},
  };
  for (const Case& k : cases) {
    Repo target = init_repo(std::string("target-") + k.what);
    const std::size_t before = object_count(target);
    // Seven bytes is shorter than a single hash, so values are split across pieces and the reader
    // has to carry its state from one call to the next.
    auto got = take(target, k.wire, 7);
    ASSERT_FALSE(got.has_value()) << k.what;
    EXPECT_EQ(got.error().to_string(), k.message) << k.what;
    EXPECT_EQ(object_count(target), before) << k.what;
    // Refusals that come at the very end, such as trailing bytes, arrive after base has already
    // been read, and it must still not be in the store.
    EXPECT_FALSE(target.store.contains(base)) << k.what;
  }
  // One byte at a time, a middling size, and 16777216 bytes, which is far more than this bundle
  // holds, so it arrives in a single piece.
  for (std::size_t piece : {std::size_t{1}, std::size_t{4096}, std::size_t{1} << 24}) {
    Repo target = init_repo("target-" + std::to_string(piece));
    auto got = take(target, protocol::encode_bundle(*good), piece);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(*got, (std::vector<Hash>{base, child, with_blob}));
    // The hash is computed again from the kind and body, so this finds the chunks and the blob
    // record under the names they should have.
    for (const BundleObject& o : good->objects) EXPECT_TRUE(target.store.contains(hash::object_id(o.kind, o.body)));
    EXPECT_TRUE(target.store.contains(with_blob));
  }
}

TEST_F(SyncServe, ReceivedValidSignatureIsKeptAndAllowsVerification) {
  Repo source = init_repo("source");
  Secret secret = Secret::generate();
  Identity id = Identity::from_seeds(secret, "m", "m@example.org", 1);
  // The source must hold the identity to be able to send it along; the target below gets it from
  // the bundle alone.
  ASSERT_TRUE(source.store.put_identity(id).has_value());
  Change c = repo::new_working_copy_change(source.config, {}, "signed");
  c.kind = ChangeKind::Normal;
  c.author = id.key_id();
  const Hash h = *source.store.put_change(c);
  // The signature covers the hash of the change, so the change has to be stored first and its
  // author set before that.
  ASSERT_TRUE(source.store.add_signature(h, identity::sign(secret, SigningDomain::Change, id.key_id(), h)));
  for (bool stored_form : {false, true}) {
    auto b = source.build_bundle(std::vector<Hash>{h}, std::nullopt, stored_form);
    ASSERT_TRUE(b.has_value());
    // A new target for each form, so the second round cannot pass on the signature or identity
    // that the first one brought.
    Repo target = init_repo(stored_form ? "stored" : "record");
    auto got = target.receive_bundle(std::move(*b), true, false);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    // Kept because verification was on and succeeded; the forged bundle above, taken in without
    // it, ends with no signature.
    EXPECT_EQ(target.store.signatures<Signature>(h)->size(), 1u);
    EXPECT_TRUE(target.store.contains(id.key_id()));
  }
}

TEST_F(SyncServe, RefsCarryTheCoveringAttestationAndTheLastSerial) {
  Repo r = init_repo();
  Secret secret = Secret::generate();
  Identity id = Identity::from_seeds(secret, "k", "k@example.org", 1);
  ASSERT_TRUE(r.store.put_identity(id).has_value());
  const Hash a = put_change(r, {}, "a"), b = put_change(r, {a}, "b");
  const Hash x = put_state(r, {a}), y = put_state(r, {b});
  // Points the bookmark at a state by recording an operation on the current head. The head is read
  // at each call, since the test moves the bookmark twice.
  auto move_to = [&](const Hash& state) {
    auto [h, op] = head(r);
    View v = op.view;
    v.bookmarks["release/1.0%"] = state;
    ASSERT_TRUE(r.record_op(h, "move", v).has_value());
  };
  // The bookmark is moved to y first, so the attestation stored next describes the state it is
  // really in.
  move_to(y);
  Attestation att;
  att.body = RefBody{"release/1.0%", x, y, 3};
  att.repo = r.id().value();
  SignedAttestation signed_att{att, {identity::sign(secret, SigningDomain::Attest, id.key_id(), att.id())}};
  // The result is an optional message: none means that the attestation was stored, and text says
  // why it was not.
  ASSERT_EQ(r.store_ref_attestation("release/1.0%", x, y, signed_att), std::nullopt);
  // The name is escaped into a single file name, the slash as %2F and the percent sign as %25, so
  // no subdirectory is made. Serial files keep both characters as they are.
  EXPECT_TRUE(stdfs::exists(r.repo_dir / "attest/release%2F1.0%25"));
  // The same serial again is refused when storing.
  EXPECT_EQ(r.store_ref_attestation("release/1.0%", x, y, signed_att),
            "attestation serial 3 is not greater than the last seen 3");

  auto refs = r.serve_refs();
  ASSERT_TRUE(refs.has_value()) << refs.error().to_string();
  // Returns a copy of the entry, so it does not depend on refs, which is replaced further down.
  auto find = [](const RefsReply& reply) {
    return *std::find_if(reply.refs.begin(), reply.refs.end(), [](const RemoteRef& x) { return x.name == "release/1.0%"; });
  };
  EXPECT_EQ(find(*refs).attestation, signed_att);
  EXPECT_EQ(find(*refs).last_serial, 3u);
  EXPECT_EQ(find(*refs).heads, std::vector<Hash>{b});
  // Moved on without an attestation: none is sent, the serial is still reported.
  move_to(x);
  refs = r.serve_refs();
  ASSERT_TRUE(refs.has_value());
  EXPECT_EQ(find(*refs).attestation, std::nullopt);
  EXPECT_EQ(find(*refs).last_serial, 3u);
  EXPECT_FALSE(refs->policy.has_value());
  EXPECT_TRUE(refs->history.empty());
}

TEST_F(SyncServe, DelegationFollowsOnlyTheFirstMatchingRule) {
  Repo r = init_repo();
  auto key = [](const std::string& n) {
    Secret s = Secret::generate();
    return Identity::from_seeds(s, n, n + "@example.org", 1);
  };
  Identity a = key("a"), b = key("b"), c = key("c");
  // Set before a is copied into the policy's identities, because that copy is what carries the
  // delegation.
  a.delegates = {b.key_id()};
  Policy p;
  p.rules.push_back(PolicyRule{"release/*", {a.key_id()}});
  p.identities = {a};
  struct Case {
    std::vector<KeyId> revoked;
    KeyId signer;
    std::string bookmark;
    bool allowed;
  };
  // The rule names a, and a delegates to b, so b may update "release/1" but not "main", which the
  // rule does not match. Revoking either end breaks the chain: without a there is no one to
  // delegate, and a revoked b may not act.
  const Case cases[] = {
      {{}, b.key_id(), "release/1", true},  {{}, b.key_id(), "main", false},
      {{}, a.key_id(), "release/1", false},  // a rule key itself passes through Policy::authorizes
      {{a.key_id()}, b.key_id(), "release/1", false}, {{b.key_id()}, b.key_id(), "release/1", false},
  };
  for (const Case& k : cases) {
    // A copy for each case, so keys revoked in one row are not still revoked in the next.
    Policy q = p;
    q.revoked = hash::sorted_unique(k.revoked);
    EXPECT_EQ(r.key_may_update(q, k.signer, k.bookmark), k.allowed) << k.bookmark;
  }
  // A first rule that matches decides, even when a later one would allow.
  Policy first = p;
  // The pattern "*" also matches "release/1", and its key c delegates to no one. The later rule
  // that would let b through is not consulted, so the order of rules is part of what a policy
  // means.
  first.rules.insert(first.rules.begin(), PolicyRule{"*", {c.key_id()}});
  EXPECT_FALSE(r.key_may_update(first, b.key_id(), "release/1"));
}

}  // namespace
}  // namespace vek::testing
