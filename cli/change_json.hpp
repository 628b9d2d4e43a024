#pragma once
// The JSON record of one change that `vek log --json` and `vek show --json` print.
#include <expected>
#include <string>
#include <string_view>

#include "core/error/report.hpp"
#include "core/ops/history/history_entry.hpp"

namespace vek {
class Repo;
}

namespace vek::cli {

// "normal", "resolution" or "workingcopy".
std::string_view kind_word(ChangeKind kind);

// {"hash","change_id","author","author_key","when_ms","message","kind","deps","head",
// "working_copy","signature"}; the signature is null for the working copy.
[[nodiscard]] std::expected<std::string, Report> change_json(Repo& repo, const HistoryEntry& entry);

}  // namespace vek::cli
