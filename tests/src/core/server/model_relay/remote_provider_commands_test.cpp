/*
 * Checks how a registration request is cleaned into a provider config, and how the register, get,
 * list and unregister commands change one shared AppState. Each command is driven to its end
 * through run_to_end before the next starts, so the later expectations depend on the order of the
 * earlier calls.
 */
#include "src/core/server/model_relay/remote_provider_commands.h"
#include "tests/common/async/async_test_support.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace vellumo::core::server::model_relay {
namespace {

using ::vellumo::common::async::testing::run_to_end;

TEST(ProviderConfigDerivation, KeysTrimmedDeduplicatedFirstKept) {
  RegisterProviderRequest request;
  request.provider = "acme";
  request.api_key = "  first  ";
  // The single api_key goes ahead of this list. After trimming, "first" and " second" repeat keys
  // already held and the blank entries vanish, so six candidates leave two keys.
  request.api_keys = {"second", "first", "", "   ", " second"};
  request.base_url = "https://acme.test";
  request.custom_headers = {{"x-a", "1"}, {"x-b", "2"}};
  request.models = {"m2", "m1"};
  const ProviderConfig config = provider_config_from_request(request);
  EXPECT_EQ(config.api_keys, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(config.api_key, "first");
  EXPECT_EQ(config.base_url, "https://acme.test");
  EXPECT_EQ(config.custom_headers, request.custom_headers);
  EXPECT_EQ(config.models, request.models);

  RegisterProviderRequest empty;
  empty.provider = "none";
  const ProviderConfig bare = provider_config_from_request(empty);
  EXPECT_TRUE(bare.api_keys.empty());
  // With no usable key the field is nullopt, and it is written as an explicit null rather than
  // left out of the record.
  EXPECT_EQ(bare.api_key, std::nullopt);
  EXPECT_EQ(core::records::to_compact(bare),
            R"({"provider":"none","api_key":null,"api_keys":[],"base_url":null,"custom_headers":[],"models":[]})");
}

TEST(ProviderCommands, RegisterReplaceGetListUnregister) {
  state::AppState state;
  EXPECT_EQ(run_to_end(list_provider_configs_command(state)).dump(), "[]");
  RegisterProviderRequest first;
  first.provider = "acme";
  first.api_key = "k1";
  RegisterProviderRequest second = first;
  second.api_key = "k2";
  RegisterProviderRequest other = first;
  // Names are matched by exact case, so "Acme" sits beside "acme" instead of replacing it as the
  // second registration does.
  other.provider = "Acme";
  EXPECT_TRUE(run_to_end(register_provider_config_command(state, first)).is_null());
  run_to_end(register_provider_config_command(state, second));
  run_to_end(register_provider_config_command(state, other));
  EXPECT_EQ(run_to_end(get_provider_config_command(state, "acme"))["api_key"], "k2");
  EXPECT_EQ(run_to_end(list_provider_configs_command(state)).size(), 2u);
  // Removing an unknown name still answers null and must leave both stored entries alone.
  EXPECT_TRUE(run_to_end(unregister_provider_config_command(state, "missing")).is_null());
  EXPECT_EQ(run_to_end(list_provider_configs_command(state)).size(), 2u);
  run_to_end(unregister_provider_config_command(state, "acme"));
  EXPECT_TRUE(run_to_end(get_provider_config_command(state, "acme")).is_null());
  EXPECT_EQ(run_to_end(list_provider_configs_command(state)).size(), 1u);
}

}  // namespace
}  // namespace vellumo::core::server::model_relay
