/*
 * Turns millisecond times into text. relative_time reads the system clock and hands the reading to
 * relative_time_at, which picks a phrase by age and, from 30 days on, falls back to the date part
 * of utc_timestamp. Taking the clock as an argument makes the thresholds testable with fixed
 * numbers.
 */
#include "cli/ui/time.hpp"

#include <chrono>
#include <cstdio>

namespace vek::ui {
namespace {

std::string counted(std::uint64_t n, const char* word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s") + " ago";
}

std::uint64_t div_up(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0); }

std::optional<std::uint64_t> clock_now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace

std::string days_ago(std::uint64_t days) { return counted(days, "day"); }

std::string relative_time(std::uint64_t t_ms) { return relative_time_at(t_ms, clock_now_ms()); }

std::string relative_time_at(std::uint64_t t, std::optional<std::uint64_t> now) {
  if (!now) return "just now";
  // A time ahead of the clock counts as age zero and reads "just now"; the comparison also keeps
  // the unsigned subtraction from wrapping.
  std::uint64_t d = *now > t ? *now - t : 0;
  std::uint64_t s = d / 1000;
  if (d < 45'000) return "just now";
  if (d < 90'000) return "a minute ago";
  // Rounds up: 90,000 ms is 90 s and gives "2 minutes ago", and the last value before "an hour
  // ago" is 45.
  if (d < 2'700'000) return counted(div_up(s, 60), "minute");
  if (d < 5'400'000) return "an hour ago";
  if (d < 79'200'000) return counted(div_up(s, 3'600), "hour");
  if (d < 129'600'000) return "yesterday";
  if (d < 2'592'000'000) return days_ago(div_up(s, 86'400));
  std::string stamp = utc_timestamp(t);
  return stamp.substr(0, stamp.find(' '));
}

std::string utc_timestamp(std::uint64_t t) {
  // Civil from days, with the era arithmetic on signed values (the shifted day count is never
  // negative here, since t is unsigned).
  std::int64_t z = static_cast<std::int64_t>(t / 86'400'000) + 719'468;
  std::int64_t era = z / 146'097;
  std::int64_t doe = z - era * 146'097;
  std::int64_t yoe = (doe - doe / 1'460 + doe / 36'524 - doe / 146'096) / 365;
  std::int64_t year = yoe + era * 400;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // The computed year starts in March, so January and February belong to the next calendar year.
  // For t = 0, year is 1969, doy 306 and mp 10, which gives day 1 and month 1, and this step makes
  // it 1970.
  if (month <= 2) ++year;
  std::uint64_t secs = (t / 1000) % 86'400;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld %02llu:%02llu:%02lluZ", static_cast<long long>(year),
                static_cast<long long>(month), static_cast<long long>(day),
                static_cast<unsigned long long>(secs / 3600), static_cast<unsigned long long>(secs / 60 % 60),
                static_cast<unsigned long long>(secs % 60));
  return buf;
}

}  // namespace vek::ui
