/*
 * Checks ML-DSA-65 against stored answers: each record's seed must reproduce its public key and
 * signature byte for byte, and verification must accept two stored signatures and reject a third.
 */
#include "core/identity/mldsa65.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/util/hex.hpp"

namespace vek {
namespace {

using Record = std::map<std::string, Bytes>;

// The known answers kept with the project: records of name=hex lines, separated by blank lines.
std::vector<Record> load_vectors() {
  const auto path = std::filesystem::path(__FILE__).parent_path().parent_path() / "data/mldsa65/vectors.txt";
  std::ifstream in(path);
  std::vector<Record> out;
  Record cur;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) {
      // Runs of blank lines add no empty records; clear() then gives the moved-from map a known
      // state.
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
      continue;
    }
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    auto bytes = hex::decode(line.substr(eq + 1));
    // A value that fails to decode leaves its name absent, so a later at() throws.
    if (bytes) cur[line.substr(0, eq)] = std::move(*bytes);
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// Copies without a bounds check, so b must not be longer than a seed; the caller asserts 32 bytes
// first.
mldsa65::Seed seed_of(const Bytes& b) {
  mldsa65::Seed s{};
  std::copy(b.begin(), b.end(), s.begin());
  return s;
}

TEST(MlDsa65, KnownAnswers) {
  const auto vectors = load_vectors();
  // An unopened file yields no records, which this count catches before the loop could pass
  // vacuously.
  ASSERT_EQ(vectors.size(), 8u);
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    SCOPED_TRACE("vector " + std::to_string(i));
    const Record& v = vectors[i];
    ASSERT_EQ(v.at("seed").size(), 32u);
    const auto seed = seed_of(v.at("seed"));
    const auto pk = mldsa65::public_key(seed);
    EXPECT_EQ(Bytes(pk.begin(), pk.end()), v.at("pk"));
    // A record without msg means the empty message; the reference keeps the temporary alive.
    const Bytes& msg = v.count("msg") ? v.at("msg") : Bytes{};
    const auto sig = mldsa65::sign(seed, msg);
    EXPECT_EQ(Bytes(sig.begin(), sig.end()), v.at("sig"));
    EXPECT_TRUE(mldsa65::verify(v.at("pk"), msg, v.at("sig")));
    EXPECT_TRUE(mldsa65::verify(v.at("pk"), msg, v.at("hedged_sig")));
    EXPECT_FALSE(mldsa65::verify(v.at("pk"), msg, v.at("bad_sig")));
  }
}

}  // namespace
}  // namespace vek
