/*
 * Tells whether a body decodes as its object kind, returning nothing when it does and the problem
 * as text when it does not. Some kinds are decoded directly here; the others go through checks
 * that register_body_check puts in a mutex-guarded table shared by the process.
 */
#include "core/store/check_object.hpp"

#include <array>
#include <mutex>

#include "core/identity/identity.hpp"
#include "core/objects/blob.hpp"
#include "core/objects/checkpoint.hpp"
#include "core/objects/text_blob.hpp"
#include "core/objects/types.hpp"
#include "core/objects/state_object.hpp"

namespace vek::objects {
namespace {

struct Registered {
  BodyCheck check = nullptr;
  BodyCheck fallback = nullptr;
};

struct Registry {
  std::mutex mu;
  std::array<Registered, kObjectKindCount> by_kind{};
};

// Built on first use, so a registration made during static initialization finds it ready.
Registry& registry() {
  static Registry r;
  return r;
}

template <class F>
std::optional<std::string> problem_of(F&& decode, ByteView body) {
  auto r = decode(body);
  if (r) return std::nullopt;
  return r.error().to_string();
}

}  // namespace

// A later registration for the same kind replaces the earlier one. Kinds with their own case in
// check_object never consult the table. The kind must be below kObjectKindCount, as it indexes the
// array directly.
void register_body_check(ObjectKind kind, BodyCheck check, BodyCheck fallback) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.by_kind[static_cast<std::size_t>(kind)] = {check, fallback};
}

std::optional<std::string> check_object(ObjectKind kind, ByteView body) {
  switch (kind) {
    case ObjectKind::Chunk: return std::nullopt;  // raw bytes: anything is a chunk
    case ObjectKind::Blob: return problem_of(Blob::decode, body);
    case ObjectKind::Checkpoint: return problem_of(Checkpoint::decode, body);
    case ObjectKind::State: return problem_of(StateObject::decode, body);
    case ObjectKind::Identity: return problem_of(Identity::from_cbor, body);
    case ObjectKind::Change: {
      // The change's own bytes only: its text blobs are objects checked on their own.
      std::vector<TextRef> texts;
      return problem_of([&](ByteView b) { return Change::decode(b, objects::recording_source(texts)); }, body);
    }
    default: break;
  }
  // Copied out under the lock and run after it is released, so a slow check holds up no other
  // thread and may itself call check_object without deadlock.
  Registered reg;
  {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    reg = r.by_kind[static_cast<std::size_t>(kind)];
  }
  if (!reg.check) return "no decoder for " + std::string(kind_name(kind)) + " objects in this build";
  auto first = reg.check(body);
  if (first) return std::nullopt;
  // The fallback can only accept: when both refuse, the first check's error is reported.
  if (reg.fallback && reg.fallback(body)) return std::nullopt;
  return first.error().to_string();
}

}  // namespace vek::objects
