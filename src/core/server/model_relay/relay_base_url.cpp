/*
 * Reads the environment on each call and caches nothing, so a changed variable takes effect at the
 * next call.
 */
#include "src/core/server/model_relay/relay_base_url.h"

#include <cstdlib>

namespace vellumo::core::server::model_relay {

std::string relay_api_base_url(std::string_view default_services_api_base_url) {
  const char* value = std::getenv(std::string(kRelayBaseUrlVariable).c_str());
  if (value && *value) return value;
  return std::string(default_services_api_base_url);
}

}  // namespace vellumo::core::server::model_relay
