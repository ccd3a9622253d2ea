// The front end's table of remote model-provider configurations (a provider name, its API keys,
// an optional base URL, extra headers and model names), held in `AppState` for the life of the
// process and never written to disk. The API keys are the user's secrets: they are handed back
// to the front end by the reading commands and never logged.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

#include "src/core/auth/records/account_records.h"
#include "src/core/state/state.h"

namespace vellumo::core::server::model_relay {

using auth::records::ProviderConfig;
using auth::records::RegisterProviderRequest;

// The stored record: api_keys = the request's api_key then its api_keys, trimmed, empty ones and
// repeats dropped (first occurrence kept); api_key = the first of them or null; the rest as given.
ProviderConfig provider_config_from_request(const RegisterProviderRequest& request);

boost::asio::awaitable<void> register_provider_config(state::AppState& state, RegisterProviderRequest request);
boost::asio::awaitable<void> unregister_provider_config(state::AppState& state, std::string provider);
boost::asio::awaitable<std::optional<ProviderConfig>> get_provider_config(state::AppState& state,
                                                                          std::string provider);
boost::asio::awaitable<std::vector<ProviderConfig>> list_provider_configs(state::AppState& state);

// The four commands with their JSON answers (null, the record or null, the array).
boost::asio::awaitable<core::records::Json> register_provider_config_command(state::AppState& state,
                                                                             RegisterProviderRequest request);
boost::asio::awaitable<core::records::Json> unregister_provider_config_command(state::AppState& state,
                                                                               std::string provider);
boost::asio::awaitable<core::records::Json> get_provider_config_command(state::AppState& state, std::string provider);
boost::asio::awaitable<core::records::Json> list_provider_configs_command(state::AppState& state);

}  // namespace vellumo::core::server::model_relay
