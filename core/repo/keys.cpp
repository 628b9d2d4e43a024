// The user's own keys: the secret `author.key` names, the identities of any key, and making a
// new key pair the configured author. Key files live in the per-user key directory.
#include "core/identity/secret_key.hpp"
#include "core/objects/clock.hpp"
#include "core/repo/repo.hpp"
#include "core/store/atomic.hpp"

namespace vek {

namespace {

namespace stdfs = std::filesystem;

// Only the owner may list or enter the key directory.
constexpr mode_t kKeyDirMode = 0700;

std::unexpected<Error> store_err(StoreError e) { return std::unexpected(Error::from_store(std::move(e))); }
std::unexpected<Error> io_err(const IoError& e, const stdfs::path& path) {
  return std::unexpected(Error::from_io(fs::with_context(e, path.string())));
}

stdfs::path key_file(const stdfs::path& dir, const KeyId& key, std::string_view ext) {
  return dir / (key.to_hex() + std::string(ext));
}

}  // namespace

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
  if (secret->key != key) return fail_msg(secret_path.string() + " holds a different key than its name");
  if (!repo.store.contains(key)) {
    // A key made elsewhere: its identity enters the store so that its signatures can be checked.
    if (auto id_bytes = repo.file_system().read_file(key_file(repo.user_keys_dir, key, ".identity"))) {
      auto id = Identity::from_cbor(*id_bytes);
      if (!id) return std::unexpected(Error::from_object(std::move(id.error())));
      if (id->key_id() == key)
        if (auto put = repo.store.put_identity(*id); !put) return store_err(std::move(put.error()));
    }
  }
  return Found{std::move(*secret)};
}

Result<Identity> Repo::identity(const KeyId& key) {
  auto stored = store.get_identity(key);
  if (stored) return std::move(*stored);
  const stdfs::path path = key_file(user_keys_dir, key, ".identity");
  auto bytes = fs_->read_file(path);
  if (!bytes) return store_err(std::move(stored.error()));
  auto id = Identity::from_cbor(*bytes);
  if (!id) return std::unexpected(Error::from_object(std::move(id.error())));
  if (id->key_id() != key) return fail_msg(path.string() + " does not hold identity " + key.to_hex_prefix(12));
  return std::move(*id);
}

Result<KeyId> Repo::save_key_pair(const Identity& identity, const Secret& secret) {
  auto key = store.put_identity(identity);
  if (!key) return store_err(std::move(key.error()));
  if (auto made = fs_->create_dirs(user_keys_dir.parent_path(), store::kDirMode); !made)
    return io_err(made.error(), user_keys_dir.parent_path());
  if (auto made = fs_->create_dirs(user_keys_dir, kKeyDirMode); !made) return io_err(made.error(), user_keys_dir);
  // The temporary file already has the private mode, so the secret is never readable by others.
  const stdfs::path secret_path = key_file(user_keys_dir, *key, ".secret");
  SecretBytes encoded = SecretKey::to_cbor(secret, *key);
  if (auto w = store::write_atomic(secret_path, encoded.view(), store::kSecretFileMode, *fs_); !w)
    return io_err(w.error(), secret_path);
  const stdfs::path id_path = key_file(user_keys_dir, *key, ".identity");
  if (auto w = store::write_atomic(id_path, ByteView(identity.to_cbor()), store::kFileMode, *fs_); !w)
    return io_err(w.error(), id_path);
  return *key;
}

Result<void> Repo::set_author(const Identity& identity, const KeyId& key, AuthorPlace place) {
  const std::string hex = key.to_hex();
  const std::pair<std::string_view, std::string_view> pairs[] = {
      {"author.name", identity.name}, {"author.email", identity.email}, {"author.key", hex}};
  if (place == AuthorPlace::Repository) {
    for (const auto& [k, v] : pairs)
      if (auto ok = set_config(k, v); !ok) return ok;
    return save_config();
  }
  for (const auto& [k, v] : pairs)
    if (auto ok = config::set_user(user_config_path, k, v); !ok) return ok;
  // The repository's own file still wins over what was just written.
  auto reloaded = Config::load(user_config_path, repo_dir / "config");
  if (!reloaded) return std::unexpected(std::move(reloaded.error()));
  config = std::move(*reloaded);
  load_workspace_bookmark();
  return {};
}

Result<std::pair<KeyId, Identity>> Repo::create_identity(std::string_view name, std::string_view email,
                                                         AuthorPlace place, std::optional<std::uint64_t> expires) {
  const Secret secret = Secret::generate();
  Identity id = Identity::from_seeds(secret, std::string(name), std::string(email), objects::now_ms());
  id.expires = expires;
  auto key = save_key_pair(id, secret);
  if (!key) return std::unexpected(std::move(key.error()));
  if (auto ok = set_author(id, *key, place); !ok) return std::unexpected(std::move(ok.error()));
  return std::pair{*key, std::move(id)};
}

}  // namespace vek
