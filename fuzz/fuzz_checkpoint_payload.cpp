// Checkpoint payloads from arbitrary input: the three decoders never crash; a payload that
// loads encodes to bytes that load again and encode the same.
#include <cstddef>
#include <cstdint>

#include "core/state/state.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const vek::ByteView in(data, size);
  (void)vek::state::checkpoint_graph_blobs(in);
  (void)vek::State::load_checkpoint_for_history(in);
  auto s = vek::State::load_checkpoint_inline(in);
  if (!s) return 0;
  const vek::Bytes v1 = s->encode_checkpoint_v1();
  auto back = vek::State::load_checkpoint_inline(v1);
  if (!back || back->encode_checkpoint_v1() != v1) __builtin_trap();
  const auto graphs = s->graph_blobs();
  const vek::Bytes v2 = s->encode_checkpoint_v2(graphs);
  auto history = vek::State::load_checkpoint_for_history(v2);
  if (!history) __builtin_trap();
  return 0;
}
