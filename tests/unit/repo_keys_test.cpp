// The user's key store: which secret key is in use, identities by key, creating an identity,
// and what a crash at any write of that creation leaves behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/identity/secret_key.hpp"
#include "core/repo/repo.hpp"
#include "core/store/atomic.hpp"
#include "tests/unit/repo_states_fixture.hpp"
#include "tests/unit/support/faulty_fs.hpp"
#include "core/ops/trust/keys.hpp"

namespace vek::testing {
namespace {

namespace stdfs = std::filesystem;

// Checks looking up and creating signing keys and identities, comparing what the calls return with
// the files they leave in the user's key directory. The fixture tests place key files by hand or
// call trust::create_identity, then read back through repo::signing_key, trust::identity or a
// reopened repository. The last test repeats the creation on a file system that crashes at a later
// point each round, and inspects the result through the ordinary one. File permissions count as
// part of the result, which is why the mode bits are read directly.
mode_t mode_of(const stdfs::path& p) {
  struct ::stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class RepoKeys : public StatesRepoFixture {
 protected:
  void SetUp() override { r_.emplace(init_repo()); }
  Repo& r() { return *r_; }
  std::optional<Repo> r_;
};

TEST_F(RepoKeys, SigningKeyFromTheConfiguredKey) {
  const Secret secret = Secret::generate();
  const Identity ident = Identity::from_seeds(secret, "Ada", "ada@example.org", 1);
  const KeyId key = ident.key_id();
  const KeyId other = Identity::from_seeds(Secret::generate(), "Bob", "bob@example.org", 1).key_id();
  const stdfs::path keys = r().user_keys_dir;
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::optional<std::string> error_part;  // none: the lookup succeeds
    // Read when no error is expected: a look-up can succeed and still return no key, as with an
    // unset author.key.
    bool found = false;
  };
  // The cases share one repository and run in order, each building on the files and configuration
  // left by those before it; reordering them changes what they test.
  const std::vector<Case> cases = {
      {"no author.key", [] {}, std::nullopt, false},
      {"secret file missing",
       [&] { ASSERT_TRUE(r().set_config("author.key", key.to_hex())); },
       std::nullopt, false},
      {"secret file names another key",
       [&] {
         stdfs::create_directories(keys);
         // The file is named for `key` while its contents say `other`.
         SecretBytes b = SecretKey::to_cbor(secret, other);
         write(keys / (key.to_hex() + ".secret"), std::string(b.view().begin(), b.view().end()));
       },
       "holds a different key than its name", false},
      {"corrupt identity file beside a good secret",
       [&] {
         // Overwrites the mismatched secret of the case before, so the look-up gets past it and
         // fails on the identity file instead.
         SecretBytes b = SecretKey::to_cbor(secret, key);
         write(keys / (key.to_hex() + ".secret"), std::string(b.view().begin(), b.view().end()));
         write(keys / (key.to_hex() + ".identity"), "\xa0");
       },
       "schema", false},
      {"good identity file: found and stored",
       [&] {
         // The good secret is still in place from the previous case; just the identity file is
         // replaced.
         Bytes id = ident.to_cbor();
         write(keys / (key.to_hex() + ".identity"), std::string(id.begin(), id.end()));
       },
       std::nullopt, true},
  };
  for (const Case& c : cases) {
    c.arrange();
    auto got = repo::signing_key(r());
    if (c.error_part) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_NE(got.error().to_string().find(*c.error_part), std::string::npos) << c.name << ": " << got.error().to_string();
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().to_string();
    EXPECT_EQ(got->has_value(), c.found) << c.name;
    if (c.found) {
      EXPECT_EQ((*got)->key, key);
      EXPECT_TRUE(r().store.contains(key)) << c.name << ": the identity was not stored";
    }
  }
}

TEST_F(RepoKeys, IdentityFromTheStoreOrTheKeyDirectory) {
  const Identity ident = Identity::from_seeds(Secret::generate(), "Ada", "ada@example.org", 1);
  const KeyId key = ident.key_id();
  // Neither the store nor the key directory has this identity yet, and the failure is reported as
  // a store error.
  auto unknown = trust::identity(r(), key);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, Error::Kind::Store);
  // A file holding another identity under this key's name is not taken for it.
  const Identity other = Identity::from_seeds(Secret::generate(), "Bob", "bob@example.org", 1);
  Bytes ob = other.to_cbor();
  write(r().user_keys_dir / (key.to_hex() + ".identity"), std::string(ob.begin(), ob.end()));
  auto wrong = trust::identity(r(), key);
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().to_string().find("does not hold identity " + key.to_hex_prefix(12)), std::string::npos)
      << wrong.error().to_string();
  Bytes b = ident.to_cbor();
  write(r().user_keys_dir / (key.to_hex() + ".identity"), std::string(b.begin(), b.end()));
  auto from_file = trust::identity(r(), key);
  ASSERT_TRUE(from_file) << from_file.error().to_string();
  EXPECT_EQ(*from_file, ident);
  EXPECT_FALSE(r().store.contains(key)) << "a look-up from the key directory stores nothing";
}

TEST_F(RepoKeys, CreateIdentityWritesPrivateKeyFilesAndTheAuthor) {
  auto made = trust::create_identity(r(), "Ada", "ada@example.org", trust::AuthorPlace::Repository, 5000);
  ASSERT_TRUE(made) << made.error().to_string();
  const auto& [key, ident] = *made;
  const stdfs::path secret = r().user_keys_dir / (key.to_hex() + ".secret");
  const stdfs::path id_file = r().user_keys_dir / (key.to_hex() + ".identity");
  EXPECT_EQ(mode_of(secret), 0600u);
  EXPECT_EQ(mode_of(r().user_keys_dir), 0700u);
  std::string id_bytes = read(id_file);
  // The key is the object id of the identity's bytes, so this proves the file holds exactly what
  // the key names.
  EXPECT_EQ(hash::object_id(ObjectKind::Identity, as_bytes(id_bytes)), key);
  EXPECT_EQ(ident.expires, std::optional<std::uint64_t>(5000));
  // The open repository's configuration must change in place; the reopened one below shows that it
  // also reached the disk.
  EXPECT_EQ(r().config.author_key, std::optional<KeyId>(key));
  Repo again = open_repo();
  EXPECT_EQ(again.config.author_key, std::optional<KeyId>(key));
  EXPECT_EQ(again.config.author_name, "Ada");
  auto sk = repo::signing_key(again);
  ASSERT_TRUE(sk && *sk);
  EXPECT_EQ((*sk)->key, key);
}

TEST_F(RepoKeys, PerUserAuthorLeavesTheRepositoryKeyInForce) {
  auto first = trust::create_identity(r(), "Ada", "ada@example.org", trust::AuthorPlace::Repository, std::nullopt);
  ASSERT_TRUE(first) << first.error().to_string();
  auto second = trust::create_identity(r(), "Ada", "ada@home.example", trust::AuthorPlace::User, std::nullopt);
  ASSERT_TRUE(second) << second.error().to_string();
  // The second creation wrote its key to the user's configuration, but the repository's own
  // setting still wins in the open repository.
  EXPECT_EQ(r().config.author_key, std::optional<KeyId>(first->first));
  EXPECT_NE(read(r().user_config_path).find(second->first.to_hex()), std::string::npos);
}

// A crash at each write of the creation leaves either no configured identity or a whole one,
// and never a secret, finished or temporary, that others may read.
TEST(RepoKeysCrash, CreationCrashedAtEachChange) {
  // How many changes are let through before the crash. It grows by one each round until a creation
  // finishes without crashing.
  int point = 0;
  constexpr int kLimit = 200;
  for (; point < kLimit; ++point) {
    const std::string label = "crash #" + std::to_string(point);
    // A new directory each round, so leftovers of an earlier crash cannot help or hinder this one.
    TempDir dir;
    EnvVar home{"VEK_HOME", (dir.path() / "user").c_str()};
    ASSERT_TRUE(repo::init(dir / "wc")) << label;
    fs::FaultyFs faulty;
    faulty.set_skip_sync(false);
    auto open_result = Repo::open(dir / "wc", faulty);
    ASSERT_TRUE(open_result) << label;
    std::optional<Repo> opened(std::move(*open_result));
    stdfs::create_directories(dir / "backups");
    // Armed after the repository is opened, so that opening it does not use up the count.
    faulty.crash_after(point, dir / "backups");
    auto made = trust::create_identity(*opened, "Ada", "ada@example.org", trust::AuthorPlace::Repository, std::nullopt);
    const bool crashed = faulty.crashed();
    opened.reset();

    // Reopened on the real file system, so what follows judges what is on disk and not what the
    // crashed object remembered.
    auto after = Repo::open(dir / "wc", fs::posix());
    ASSERT_TRUE(after) << label;
    if (stdfs::exists(after->user_keys_dir)) {
      for (const auto& e : stdfs::directory_iterator(after->user_keys_dir)) {
        // Matches the text anywhere in the name, not just at the end, to take in temporary files
        // whose names go on after it.
        if (e.path().filename().string().find(".secret") != std::string::npos) {
          EXPECT_EQ(mode_of(e.path()), 0600u) << label << ": " << e.path();
        }
      }
    }
    auto key = repo::signing_key(*after);
    // Even after a crash the look-up must succeed, with no key; an error here would mean that a
    // half-made identity was configured.
    ASSERT_TRUE(key) << label << ": " << key.error().to_string();
    if (crashed) {
      EXPECT_FALSE(made) << label << ": reported made, yet crashed";
      EXPECT_FALSE(after->config.author_key) << label << ": a crashed creation configured its key";
      continue;
    }
    ASSERT_TRUE(made) << label << ": " << made.error().to_string();
    ASSERT_TRUE(*key) << label;
    auto ident = trust::identity(*after, (*key)->key);
    ASSERT_TRUE(ident) << label << ": " << ident.error().to_string();
    // The digest is arbitrary: signing it with the stored secret and verifying it with the stored
    // identity shows that the two match.
    const Hash digest = hash::object_id(ObjectKind::Chunk, as_bytes(std::string_view("x")));
    EXPECT_TRUE(ident->verify(identity::sign((*key)->secret, SigningDomain::Change, (*key)->key, digest),
                              SigningDomain::Change, digest))
        << label << ": the secret and the identity do not belong together";
    // This round did not crash, so higher points would repeat it. The break skips the increment,
    // leaving `point` at the number of crashed rounds.
    break;
  }
  // Guards against a loop that tested next to nothing: at least three rounds, 0, 1 and 2, must
  // have crashed.
  EXPECT_GT(point, 2);
  // Reaching kLimit would mean that no creation ever ran to its end, leaving the checks on a
  // finished identity unused.
  EXPECT_LT(point, kLimit);
}

}  // namespace
}  // namespace vek::testing
