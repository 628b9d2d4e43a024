#include "cli/change_signature.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "core/identity/identity.hpp"
#include "core/identity/signature.hpp"
#include "core/repo/repo.hpp"

namespace vek::cli {

Result<ui::SignatureStatus> change_signature(Repo& repo, const Hash& change) {
  auto sigs = repo.store.signatures<Signature>(change);
  if (!sigs) return std::unexpected(Error::from_store(std::move(sigs.error())));
  if (sigs->empty()) return ui::SignatureStatus{ui::SignatureUnsigned{}};
  // The header is read only for what checking a signature needs: its author and clock.
  auto header = repo.store.get_change_header(change);
  if (!header) return std::unexpected(Error::from_store(std::move(header.error())));

  std::string reason;
  for (const Signature& sig : *sigs) {
    const std::string key = sig.key.to_hex_prefix(12);
    auto signer = repo.store.get_identity(sig.key);
    if (!signer) {
      reason = "unknown key " + key;
      continue;
    }
    if (!header->author.is_zero() && header->author != sig.key) {
      auto author = repo.store.get_identity(header->author);
      if (!author || !std::binary_search(author->delegates.begin(), author->delegates.end(), sig.key)) {
        reason = "key " + key + " is neither the author nor a delegate";
        continue;
      }
    }
    if (signer->expires && header->hlc.wall_ms > *signer->expires) {
      reason = "key " + key + " had expired when the change was made";
      continue;
    }
    if (auto ok = signer->verify(sig, SigningDomain::Change, change); !ok) {
      reason = std::string(to_string(ok.error()));
      continue;
    }
    return ui::SignatureStatus{ui::SignatureValid{signer->name, signer->email, sig.key, false, false}};
  }
  return ui::SignatureStatus{ui::SignatureInvalid{reason}};
}

bool store_may_hold_signatures(const Repo& repo) {
  struct stat st;
  const fs::Path dir = repo.store.dir() / "sigs";
  return ::stat(dir.c_str(), &st) == 0 || errno != ENOENT;
}

}  // namespace vek::cli
