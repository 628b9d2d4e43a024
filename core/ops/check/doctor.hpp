#pragma once
// The set-up check: the repository and its operation log, locks left by stopped processes, the
// working copy's manifest, the signing identity, the author, the portability of the current
// bookmark's paths and every configured remote. It never fails: each problem is a line with a
// hint, and nothing is written.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/error/error.hpp"
#include "core/ids/ids.hpp"
#include "core/ops/sync/transport.hpp"

namespace vek {

class Repo;

namespace check {

enum class DoctorHealth : std::uint8_t { Ok = 0, Warning = 1, Fail = 2 };

struct DoctorCheck {
  std::string area;
  std::string message;
  std::optional<std::string> hint;
  DoctorHealth health = DoctorHealth::Ok;
};

// Asks the remote at `url` for its repository id (its capabilities). None when this build has
// no transport for such a URL: the remote is then reported as not contacted, never as sound.
using RemoteContact =
    std::function<std::optional<Result<RepoId>>(const std::string& url, const sync::ConnectionSettings& settings)>;

struct DoctorOptions {
  bool contact_remotes = false;
  // Used only with contact_remotes; `vek doctor` opens each remote's transport, http(s) too.
  RemoteContact contact;
};

[[nodiscard]] std::vector<DoctorCheck> doctor(Repo& repo, const DoctorOptions& options);

// The greatest health among the lines; Ok for none.
DoctorHealth worst_severity(const std::vector<DoctorCheck>& checks);

}  // namespace check
}  // namespace vek
