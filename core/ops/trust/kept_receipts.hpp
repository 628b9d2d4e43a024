#pragma once
// Signed receipts a repository keeps: each filed under the state its run was on, listed per
// state and checked again whenever it is loaded.
#include <optional>
#include <string>
#include <vector>

#include "core/attest/receipt.hpp"
#include "core/error/error.hpp"
#include "core/hash/hash.hpp"

namespace vek {
class Repo;
}

namespace vek::trust {

// One kept receipt and what checking it now finds.
struct KeptReceipt {
  SignedReceipt signed_receipt;
  std::optional<std::string> problem;  // the receipt check's text when it no longer verifies
  Hash attestation_id{};
  bool revoked = false;  // the runner's key
};

[[nodiscard]] Result<Hash> keep_receipt(Repo& repo, const SignedReceipt& receipt);
[[nodiscard]] Result<KeptReceipt> load_kept_receipt(Repo& repo, const Hash& attestation_id);
[[nodiscard]] Result<std::vector<KeptReceipt>> receipts_for_state(Repo& repo, const std::vector<Hash>& heads);

}  // namespace vek::trust
