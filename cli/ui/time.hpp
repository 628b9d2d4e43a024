#pragma once
// Times as people read them: the age of a time ("3 minutes ago") and the UTC timestamp.
// Times are milliseconds since the Unix epoch.
#include <cstdint>
#include <optional>
#include <string>

namespace vek::ui {

// The age of `t` against the system clock now.
std::string relative_time(std::uint64_t t_ms);
// The same against a given clock reading; none stands for a clock before the epoch.
std::string relative_time_at(std::uint64_t t_ms, std::optional<std::uint64_t> now_ms);
// "{n} day(s) ago".
std::string days_ago(std::uint64_t days);
// "YYYY-MM-DD HH:MM:SSZ", proleptic Gregorian.
std::string utc_timestamp(std::uint64_t t_ms);

}  // namespace vek::ui
