/*
 * Builds connection settings from the environment: VEK_CA is read for any URL, but VEK_TOKEN only
 * for one of user origin, so repository content cannot direct the token elsewhere.
 */
#include <cstdlib>

#include "core/ops/sync/transport.hpp"

namespace vek::sync {

ConnectionSettings ConnectionSettings::from_environment(UrlOrigin origin) {
  ConnectionSettings s;
  if (origin == UrlOrigin::User)
    if (const char* t = std::getenv("VEK_TOKEN")) s.token = std::string(t);
  if (const char* ca = std::getenv("VEK_CA")) s.ca = std::string(ca);
  s.token_origin = TokenOrigin::Environment;
  return s;
}

}  // namespace vek::sync
