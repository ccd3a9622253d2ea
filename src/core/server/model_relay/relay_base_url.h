// The services API base URL the relay sends to: VELLUMO_API_BASE_URL when set and not empty,
// else the built-in services base URL the caller passes.
#pragma once

#include <string>
#include <string_view>

namespace vellumo::core::server::model_relay {

inline constexpr std::string_view kRelayBaseUrlVariable = "VELLUMO_API_BASE_URL";

std::string relay_api_base_url(std::string_view default_services_api_base_url);

}  // namespace vellumo::core::server::model_relay
