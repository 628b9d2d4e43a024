#pragma once
// The integrity check of a repository: every object, the operation log, what the current view
// reaches, the states and the checkpoints. Reads only; a problem becomes a finding and the run
// goes on, so one damaged object never hides the next.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/error/error.hpp"
#include "core/hash/hash.hpp"

namespace vek {

class Repo;

namespace check {

enum class FsckSeverity : std::uint8_t { Warning = 0, Error = 1 };

// What mends a finding: nothing from here, fetching the object again from a remote that holds
// the same history, making a damaged pack index again from its pack, or the next gc.
enum class FsckRemedy : std::uint8_t { None, Fetch, RebuildIndex, Gc };

struct FsckFinding {
  std::string what;
  FsckSeverity severity = FsckSeverity::Error;
  std::optional<Hash> object;
  FsckRemedy remedy = FsckRemedy::None;
};

struct FsckReport {
  std::vector<FsckFinding> problems;  // errors first, each group in the order found
  std::uint64_t objects = 0;
  std::uint64_t ops = 0;
  std::uint64_t changes = 0;
  std::uint64_t signed_changes = 0;  // signed or sealed
  std::uint64_t unsigned_changes = 0;
  std::uint64_t checkpoints = 0;
  std::uint64_t attestations = 0;
  // What a remote holding the same history may send again, sorted and without repeats: changes
  // missing or damaged here (asked for as changes), and other objects (blobs, chunks, states,
  // policies, or an unreadable object whose kind is unknown).
  std::vector<Hash> lacking_changes;
  std::vector<Hash> lacking_objects;

  std::uint64_t error_count() const;
  std::uint64_t warning_count() const;
};

// Fails only when the store cannot list its objects, or an attestation's signature file
// cannot be read: then nothing can be said about the whole.
[[nodiscard]] Result<FsckReport> fsck(Repo& repo);

// One blob and its chunks, checked under `context` (the label of the change naming it). With
// `lazy`, a blob the store lacks is expected: a partial clone left it on the remote.
// A blob or chunk missing or damaged here joins `lacking`, when given: a remote may hold it.
void check_blob(Repo& repo, std::vector<FsckFinding>& findings, const Hash& blob, const std::string& context,
                bool lazy, const std::unordered_set<Hash>& reported, std::unordered_set<Hash>* lacking = nullptr);

}  // namespace check
}  // namespace vek
