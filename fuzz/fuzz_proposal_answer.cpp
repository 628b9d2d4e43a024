// A hub's answer from arbitrary bytes: parsing never crashes or throws, anything past the caps is
// refused, and every reader of the document and land's plan take whatever parses.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/ops/proposal/document.hpp"
#include "core/ops/proposal/land.hpp"
#include "core/ops/proposal/seal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace p = vek::proposal;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto doc = p::parse_answer(body);
  if (!doc) return 0;
  if (p::nesting_depth(body, p::kMaxAnswerDepth) > p::kMaxAnswerDepth) __builtin_trap();
  (void)p::integer_field(*doc, "number");
  (void)p::text_field(*doc, "state");
  (void)p::bool_field(*doc, "landable");
  (void)p::json_strings(p::array_field(*doc, "blockers"));
  (void)p::parse_hashes(p::array_field(*doc, "projected_heads"));
  auto changes = p::changes_to_seal(*doc);
  if (changes && changes->empty()) __builtin_trap();
  for (bool force : {false, true}) {
    auto plan = p::plan_land(*doc, force);
    if (plan && plan->projected_heads.empty()) __builtin_trap();
  }
  return 0;
}
