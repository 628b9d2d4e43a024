// Placeholder until push is built: every entry point fails clearly.
#include "core/ops/sync/push.hpp"

namespace vek::sync {

namespace {
std::unexpected<Error> not_yet() { return fail_msg("pushing is not supported yet"); }
}  // namespace

Result<std::vector<PushResult>> push(Repo&, std::string_view, std::string_view, const PushOptions&) { return not_yet(); }
Result<std::vector<PushResult>> push_bookmark(Repo&, std::string_view, const PushOptions&) { return not_yet(); }
Result<std::vector<PushResult>> push_delete(Repo&, std::string_view, std::string_view) { return not_yet(); }
Result<void> push_attestations(Repo&, std::string_view, const std::vector<Hash>&) { return not_yet(); }

}  // namespace vek::sync
