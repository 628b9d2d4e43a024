#pragma once
// How `vek log` draws an entry: a node and subject line, a details line, and with -v the time,
// dependencies and message body, all hung on the dim graph rule.
#include <expected>
#include <string>
#include <string_view>

#include "cli/ui/display.hpp"
#include "core/error/report.hpp"
#include "core/ops/history/history_entry.hpp"

namespace vek {
class Repo;
}

namespace vek::cli {

struct WorkingCopyCondition {
  bool clean = true;
  bool conflicted = false;
};

// Whether the working copy has uncommitted edits and whether its state has conflicts: a
// snapshot recorded under `operation`, unless the manifest shows nothing can have changed.
[[nodiscard]] std::expected<WorkingCopyCondition, Report> working_copy_condition(Repo& repo,
                                                                                 std::string_view operation);

// The graph rule alone: the line between two entries and above a message body.
std::string graph_line();
// "… {n} more; pass -n to see them", dim.
std::string more_line(std::size_t hidden);
// The lines of one entry, each ended by a line feed. Messages and labels are shown escaped.
// `may_be_signed` false (store_may_hold_signatures) shows the change unsigned without a lookup;
// `known`, when given, is the change's verdict as change_signature found it already.
[[nodiscard]] std::expected<std::string, Report> log_entry_text(Repo& repo, const HistoryEntry& entry,
                                                                const WorkingCopyCondition& condition, bool verbose,
                                                                bool may_be_signed = true,
                                                                const Result<ui::SignatureStatus>* known = nullptr);
// The lines of the message after the first, line ends removed, without the blank lines that
// directly follow the first.
std::vector<std::string_view> message_body(std::string_view message);

}  // namespace vek::cli
