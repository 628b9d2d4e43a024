// The pure parts of the trust commands' display: KeyId prefix matching, expiry arithmetic and
// receipt durations.
#include <gtest/gtest.h>

#include <limits>

#include "cli/receipt_view.hpp"
#include "cli/trust_report.hpp"

namespace vek::cli {
namespace {

// Pads the start with zeros to the 64 digits of a full key, so "a1" gets 62 of them. The start
// must be valid hex of at most 64 digits, as a longer one would make the subtraction wrap.
KeyId key_from(const std::string& hex_start) {
  std::string full = hex_start + std::string(64 - hex_start.size(), '0');
  return *Hash::from_hex(full);
}

TEST(TrustReport, KeyPrefixMatching) {
  const KeyId a1 = key_from("a1"), a2 = key_from("a2"), b = key_from("bb");
  struct Case {
    std::vector<KeyId> candidates;
    std::string typed;
    std::optional<KeyId> want;
    std::string error;
  };
  // An empty prefix fits all keys, so it is ambiguous among several but settles on the key when
  // there is just one. A text one digit longer than a full key matches nothing, even if it begins
  // with that key.
  const std::vector<Case> cases = {
      {{a1, a2, b}, "a1", a1, ""},
      {{a1, a1, b}, "a", a1, ""},  // the same key from two sources counts once
      {{a1, a2, b}, "a", std::nullopt, "a is ambiguous"},
      {{a1, a2, b}, "", std::nullopt, " is ambiguous"},
      {{b}, "", b, ""},
      {{a1, a2, b}, "A1", std::nullopt, "no known key starts with A1"},  // compared byte for byte
      {{a1, a2, b}, "c", std::nullopt, "no known key starts with c"},
      {{}, "a", std::nullopt, "no known key starts with a"},
      {{a1}, a1.to_hex() + "0", std::nullopt, "no known key starts with " + a1.to_hex() + "0"},
  };
  for (const Case& c : cases) {
    auto got = match_key_prefix(c.candidates, c.typed);
    if (c.want) {
      ASSERT_TRUE(got) << c.typed << ": " << got.error().message;
      EXPECT_EQ(*got, *c.want) << c.typed;
    } else {
      ASSERT_FALSE(got) << c.typed;
      EXPECT_EQ(got.error().message, c.error) << c.typed;
    }
  }
}

TEST(TrustReport, ExpiryInDaysIsCheckedArithmetic) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t days, now;
    // The inner optional is the expiry itself, none meaning that it never expires.
    std::optional<std::optional<std::uint64_t>> want;  // outer none: refused
  };
  // kMax / kMsPerDay is the largest number of days whose product fits. In the last case that
  // product fits, but now is one more than the room left above it, so the sum would be kMax + 1.
  const Case cases[] = {
      {0, 123, std::optional<std::uint64_t>{}},  // never expires
      {1, 5, std::optional<std::uint64_t>{5 + kMsPerDay}},
      {kMax / kMsPerDay, 0, std::optional<std::uint64_t>{kMax / kMsPerDay * kMsPerDay}},
      {kMax / kMsPerDay + 1, 0, std::nullopt},  // the product does not fit
      {kMax / kMsPerDay, kMax - kMax / kMsPerDay * kMsPerDay + 1, std::nullopt},  // the sum does not
  };
  for (const Case& c : cases) {
    auto got = expiry_in_days(c.days, c.now);
    if (!c.want) {
      EXPECT_FALSE(got) << c.days;
      // A refused result holds no value, so the comparison below must be skipped.
      continue;
    }
    ASSERT_TRUE(got) << c.days;
    EXPECT_EQ(*got, *c.want) << c.days;
  }
}

TEST(TrustReport, ReceiptSecondsRoundToOneDecimal) {
  // Rounds to the nearest tenth, halves up: 49 ms gives 0.0 and 50 ms gives 0.1, while 59999 ms
  // becomes 60.0 s and is not turned into minutes. The largest count must not wrap, as adding 50
  // to it before dividing would.
  const std::pair<std::uint64_t, std::string> cases[] = {
      {0, "0.0 s"}, {49, "0.0 s"}, {50, "0.1 s"}, {2500, "2.5 s"}, {1049, "1.0 s"}, {59999, "60.0 s"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551.6 s"},
  };
  for (const auto& [ms, want] : cases) EXPECT_EQ(receipt::seconds_text(ms), want) << ms;
}

}  // namespace
}  // namespace vek::cli
