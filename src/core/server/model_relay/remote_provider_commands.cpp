#include "src/core/server/model_relay/remote_provider_commands.h"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "common/text/ascii.h"

namespace vellumo::core::server::model_relay {

ProviderConfig provider_config_from_request(const RegisterProviderRequest& request) {
  ProviderConfig config;
  config.provider = request.provider;
  const auto keep = [&config](const std::string& key) {
    const std::string trimmed(common::text::trim(key));
    if (trimmed.empty()) return;
    if (std::find(config.api_keys.begin(), config.api_keys.end(), trimmed) != config.api_keys.end()) return;
    config.api_keys.push_back(trimmed);
  };
  if (request.api_key) keep(*request.api_key);
  for (const auto& key : request.api_keys) keep(key);
  if (!config.api_keys.empty()) config.api_key = config.api_keys.front();
  config.base_url = request.base_url;
  config.custom_headers = request.custom_headers;
  config.models = request.models;
  return config;
}

boost::asio::awaitable<void> register_provider_config(state::AppState& state, RegisterProviderRequest request) {
  auto table = state.provider_configs;
  auto guard = co_await table->mutex.lock();
  ProviderConfig config = provider_config_from_request(request);
  const std::string name = config.provider;
  table->value.insert_or_assign(name, std::move(config));
  spdlog::info("Registered provider config: {}", name);
}

boost::asio::awaitable<void> unregister_provider_config(state::AppState& state, std::string provider) {
  auto table = state.provider_configs;
  auto guard = co_await table->mutex.lock();
  if (table->value.erase(provider) > 0) spdlog::info("Unregistered provider config: {}", provider);
}

boost::asio::awaitable<std::optional<ProviderConfig>> get_provider_config(state::AppState& state,
                                                                          std::string provider) {
  auto table = state.provider_configs;
  auto guard = co_await table->mutex.lock();
  auto it = table->value.find(provider);
  if (it == table->value.end()) co_return std::nullopt;
  co_return it->second;
}

boost::asio::awaitable<std::vector<ProviderConfig>> list_provider_configs(state::AppState& state) {
  auto table = state.provider_configs;
  auto guard = co_await table->mutex.lock();
  std::vector<ProviderConfig> configs;
  configs.reserve(table->value.size());
  for (const auto& [name, config] : table->value) configs.push_back(config);
  co_return configs;
}

boost::asio::awaitable<core::records::Json> register_provider_config_command(state::AppState& state,
                                                                             RegisterProviderRequest request) {
  auto register_provider_config_awaitable = register_provider_config(state, std::move(request));
  co_await std::move(register_provider_config_awaitable);
  co_return nullptr;
}

boost::asio::awaitable<core::records::Json> unregister_provider_config_command(state::AppState& state,
                                                                               std::string provider) {
  auto unregister_provider_config_awaitable = unregister_provider_config(state, std::move(provider));
  co_await std::move(unregister_provider_config_awaitable);
  co_return nullptr;
}

boost::asio::awaitable<core::records::Json> get_provider_config_command(state::AppState& state, std::string provider) {
  auto get_provider_config_awaitable = get_provider_config(state, std::move(provider));
  auto config = co_await std::move(get_provider_config_awaitable);
  if (!config) co_return nullptr;
  co_return core::records::to_json(*config);
}

boost::asio::awaitable<core::records::Json> list_provider_configs_command(state::AppState& state) {
  auto configs = co_await list_provider_configs(state);
  core::records::Json array = core::records::Json::array();
  for (const auto& config : configs) array.push_back(core::records::to_json(config));
  co_return array;
}

}  // namespace vellumo::core::server::model_relay
