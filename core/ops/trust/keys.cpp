// The user's key pairs: the identity any key names, storing a new pair in the per-user key
// directory, and making a key the configured author.
#include "core/ops/trust/keys.hpp"

#include "core/objects/clock.hpp"
#include "core/repo/config.hpp"
#include "core/repo/repo.hpp"
#include "core/store/atomic.hpp"

namespace vek::trust {

namespace {

namespace stdfs = std::filesystem;

// Only the owner may list or enter the key directory.
constexpr mode_t kKeyDirMode = 0700;

std::unexpected<Error> store_err(StoreError e) { return std::unexpected(Error::from_store(std::move(e))); }
std::unexpected<Error> io_err(const IoError& e, const stdfs::path& path) {
  return std::unexpected(Error::from_io(fs::with_context(e, path.string())));
}

}  // namespace

// Whatever made the store lookup fail, the key directory is tried next, so a key pair saved on
// this machine can be named in a repository that has not stored its identity.
Result<Identity> identity(Repo& repo, const KeyId& key) {
  auto stored = repo.store.get_identity(key);
  if (stored) return std::move(*stored);
  const stdfs::path path = repo::key_file(repo.user_keys_dir, key, ".identity");
  auto bytes = repo.file_system().read_file(path);
  // The store's error is the one reported, since the file was only a fallback.
  if (!bytes) return store_err(std::move(stored.error()));
  auto id = Identity::from_cbor(*bytes);
  if (!id) return std::unexpected(Error::from_object(std::move(id.error())));
  // The file name is no proof of what is inside: the key is worked out from the decoded identity
  // and must match the one asked for.
  if (id->key_id() != key) return fail_msg(path.string() + " does not hold identity " + key.to_hex_prefix(12));
  return std::move(*id);
}

// The identity goes into the store first because that yields the key id from which both file names
// are built. A later failure does not undo earlier steps, so an error can leave the identity
// stored without its files, or the secret file without its companion.
Result<KeyId> save_key_pair(Repo& repo, const Identity& identity, const Secret& secret) {
  auto key = repo.store.put_identity(identity);
  if (!key) return store_err(std::move(key.error()));
  // Two calls, so that the parent is requested with kDirMode and only the key directory itself
  // with the owner-only mode.
  if (auto made = repo.file_system().create_dirs(repo.user_keys_dir.parent_path(), store::kDirMode); !made)
    return io_err(made.error(), repo.user_keys_dir.parent_path());
  if (auto made = repo.file_system().create_dirs(repo.user_keys_dir, kKeyDirMode); !made) return io_err(made.error(), repo.user_keys_dir);
  // The temporary file already has the private mode, so the secret is never readable by others.
  const stdfs::path secret_path = repo::key_file(repo.user_keys_dir, *key, ".secret");
  SecretBytes encoded = SecretKey::to_cbor(secret, *key);
  if (auto w = store::write_atomic(secret_path, encoded.view(), store::kSecretFileMode, repo.file_system()); !w)
    return io_err(w.error(), secret_path);
  const stdfs::path id_path = repo::key_file(repo.user_keys_dir, *key, ".identity");
  if (auto w = store::write_atomic(id_path, ByteView(identity.to_cbor()), store::kFileMode, repo.file_system()); !w)
    return io_err(w.error(), id_path);
  return *key;
}

Result<void> set_author(Repo& repo, const Identity& identity, const KeyId& key, AuthorPlace place) {
  // The pairs below hold views, so the hex text needs a variable that outlives them; a temporary
  // would leave a dangling view.
  const std::string hex = key.to_hex();
  const std::pair<std::string_view, std::string_view> pairs[] = {
      {"author.name", identity.name}, {"author.email", identity.email}, {"author.key", hex}};
  if (place == AuthorPlace::Repository) {
    // save_config() runs once, after all three values are accepted; a refused value returns before
    // it.
    for (const auto& [k, v] : pairs)
      if (auto ok = repo.set_config(k, v); !ok) return ok;
    return repo.save_config();
  }
  // Each value is set by its own call on the user file, so a failure at author.email returns with
  // author.name already set.
  for (const auto& [k, v] : pairs)
    if (auto ok = config::set_user(repo.user_config_path, k, v); !ok) return ok;
  // The repository's own file still wins over what was just written.
  auto reloaded = Config::load(repo.user_config_path, repo.repo_dir / "config");
  if (!reloaded) return std::unexpected(std::move(reloaded.error()));
  // The calls above were given only the file's path, so the configuration in memory has to be
  // replaced for this process to see the new author.
  repo.config = std::move(*reloaded);
  repo.load_workspace_bookmark();
  return {};
}

// If setting the author fails, the new key pair stays saved and is merely not configured.
Result<std::pair<KeyId, Identity>> create_identity(Repo& repo, std::string_view name, std::string_view email,
                                                   AuthorPlace place, std::optional<std::uint64_t> expires) {
  const Secret secret = Secret::generate();
  Identity id = Identity::from_seeds(secret, std::string(name), std::string(email), objects::now_ms());
  // Must be set before save_key_pair(), which stores and writes the identity as it then stands.
  id.expires = expires;
  auto key = save_key_pair(repo, id, secret);
  if (!key) return std::unexpected(std::move(key.error()));
  if (auto ok = set_author(repo, id, *key, place); !ok) return std::unexpected(std::move(ok.error()));
  return std::pair{*key, std::move(id)};
}

}  // namespace vek::trust
