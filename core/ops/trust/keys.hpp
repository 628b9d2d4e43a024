#pragma once
// The user's key pairs: the identity any key names, storing a new pair in the per-user key
// directory, and making a key the configured author.
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "core/error/error.hpp"
#include "core/identity/identity.hpp"
#include "core/identity/secret_key.hpp"

namespace vek {
class Repo;
}

namespace vek::trust {

// Which configuration file receives the author keys.
enum class AuthorPlace : std::uint8_t { Repository, User };

// The identity a key names: from the store, else from the key directory (not stored then).
[[nodiscard]] Result<Identity> identity(Repo& repo, const KeyId& key);
// Stores the identity and writes its two key files; the secret file is private from its
// first byte and the key directory is the owner's only.
[[nodiscard]] Result<KeyId> save_key_pair(Repo& repo, const Identity& identity, const Secret& secret);
// author.name, author.email and author.key, in the chosen file.
[[nodiscard]] Result<void> set_author(Repo& repo, const Identity& identity, const KeyId& key, AuthorPlace place);
[[nodiscard]] Result<std::pair<KeyId, Identity>> create_identity(Repo& repo, std::string_view name,
                                                                 std::string_view email, AuthorPlace place,
                                                                 std::optional<std::uint64_t> expires);

}  // namespace vek::trust
