// The user's signing key: the secret `author.key` names. Key files live in the per-user key
// directory.
#include "core/identity/secret_key.hpp"
#include "core/repo/repo.hpp"
#include "core/store/atomic.hpp"

namespace vek {

namespace {

namespace stdfs = std::filesystem;

std::unexpected<Error> store_err(StoreError e) { return std::unexpected(Error::from_store(std::move(e))); }
std::unexpected<Error> io_err(const IoError& e, const stdfs::path& path) {
  return std::unexpected(Error::from_io(fs::with_context(e, path.string())));
}

}  // namespace

// `ext` carries its own dot: ".secret" gives `<key hex>.secret`.
stdfs::path repo::key_file(const stdfs::path& dir, const KeyId& key, std::string_view ext) {
  return dir / (key.to_hex() + std::string(ext));
}

// An empty result means there is nothing to sign with: no `author_key` is configured, or its
// secret file does not exist. Any other read failure, an undecodable secret or a mismatched key is
// an error.
Result<std::optional<SecretKey>> repo::signing_key(Repo& repo) {
  using Found = std::optional<SecretKey>;
  if (!repo.config.author_key) return Found{};
  const KeyId key = *repo.config.author_key;
  const stdfs::path secret_path = key_file(repo.user_keys_dir, key, ".secret");
  auto bytes = repo.file_system().read_file(secret_path);
  if (!bytes) {
    if (bytes.error().not_found()) return Found{};
    return io_err(bytes.error(), secret_path);
  }
  SecretBytes held(std::move(*bytes));
  auto secret = SecretKey::from_cbor(held.view());
  if (!secret) return std::unexpected(Error::from_object(std::move(secret.error())));
  // The file is found by name alone, so the key inside has to be compared before it is used to
  // sign as `author_key`.
  if (secret->key != key) return fail_msg(secret_path.string() + " holds a different key than its name");
  if (!repo.store.contains(key)) {
    // A key made elsewhere: its identity enters the store so that its signatures can be checked.
    if (auto id_bytes = repo.file_system().read_file(key_file(repo.user_keys_dir, key, ".identity"))) {
      auto id = Identity::from_cbor(*id_bytes);
      if (!id) return std::unexpected(Error::from_object(std::move(id.error())));
      // An identity naming another key is not stored, and an identity file that cannot be read is
      // passed over; the secret is returned in both cases.
      if (id->key_id() == key)
        if (auto put = repo.store.put_identity(*id); !put) return store_err(std::move(put.error()));
    }
  }
  return Found{std::move(*secret)};
}

}  // namespace vek
