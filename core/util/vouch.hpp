#pragma once
// Readers of bytes that are trusted a stretch at a time: before reading a stretch, a reader asks
// its `Vouch` whether that stretch may be trusted, and gives up (as for bytes that do not
// decode) when it may not. An empty `Vouch` trusts every stretch (bytes checked whole before).
#include <functional>

#include "core/util/bytes.hpp"

namespace vek::util {

using Vouch = std::function<bool(ByteView part)>;

inline bool vouched(const Vouch& vouch, ByteView part) { return !vouch || vouch(part); }

}  // namespace vek::util
