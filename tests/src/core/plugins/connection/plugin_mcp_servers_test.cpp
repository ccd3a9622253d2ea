#include "src/core/plugins/store/plugin_mcp_servers.h"

#include <gtest/gtest.h>

namespace vellumo::core::plugins {
namespace {

TEST(PluginMcpServers, ProviderNamesAndThisPlatform) {
  EXPECT_EQ(resolve_plugin_mcp_server("roblox_studio", "demo").error(), McpResolveFailure::unsupported_os);
  for (const char* other : {"Roblox_Studio", "roblox-studio", ""})
    EXPECT_EQ(resolve_plugin_mcp_server(other, "demo").error(), McpResolveFailure::unknown_provider) << other;
}

TEST(PluginMcpServers, ManifestShapes) {
  using records::Json;
  EXPECT_EQ(manifest_mcp_provider(Json::parse(R"({"mcpServer":{"provider":"roblox_studio"}})")), "roblox_studio");
  EXPECT_FALSE(manifest_mcp_provider(Json::parse(R"({"mcpServer":{"provider":7}})")));
  EXPECT_FALSE(manifest_mcp_provider(Json::parse(R"({"mcpServer":"roblox_studio"})")));
  EXPECT_TRUE(has_provider_extension_conflict(
      Json::parse(R"({"mcpServer":{"provider":"x"},"blenderExtension":{"repo":"r","id":"i"}})")));
  EXPECT_FALSE(has_provider_extension_conflict(
      Json::parse(R"({"mcpServer":{"provider":"x"},"blenderExtension":{"repo":"","id":"i"}})")));
  // Nothing resolves here, so nothing is listed.
  EXPECT_TRUE(resolve_listed_mcp_servers({R"({"id":"a","mcpServer":{"provider":"roblox_studio"}})"}).empty());
}

}  // namespace
}  // namespace vellumo::core::plugins
