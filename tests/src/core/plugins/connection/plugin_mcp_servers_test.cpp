/*
 * Covers how a manifest's mcpServer block is read, how its provider is resolved and how the
 * resolved servers are listed. The expected results assume an operating system where the known
 * provider is unsupported, so the listings come back empty and the tests look at error codes and
 * side effects instead. Listing takes two callbacks, one for the data folder and one for the
 * switch, which lets a test count calls without touching real settings.
 */
#include "src/core/plugins/store/plugin_mcp_servers.h"

#include <gtest/gtest.h>

#include "tests/src/core/plugins/support/plugin_fixtures.h"
#include "tests/utils/archive/archive_fixtures.h"

namespace vellumo::core::plugins {
namespace {

TEST(PluginMcpServers, ProviderNamesAndThisPlatform) {
  EXPECT_EQ(resolve_plugin_mcp_server("roblox_studio", "demo").error(), McpResolveFailure::unsupported_os);
  // Provider names match exactly: another case, a hyphen for the underscore or an empty name is
  // unknown_provider, not unsupported_os.
  for (const char* other : {"Roblox_Studio", "roblox-studio", ""})
    EXPECT_EQ(resolve_plugin_mcp_server(other, "demo").error(), McpResolveFailure::unknown_provider) << other;
}

TEST(PluginMcpServers, ManifestShapes) {
  using records::Json;
  EXPECT_EQ(manifest_mcp_provider(Json::parse(R"({"mcpServer":{"provider":"roblox_studio"}})")), "roblox_studio");
  // A provider that is not a string, or a block that is not an object, reads as no provider rather
  // than as an error.
  EXPECT_FALSE(manifest_mcp_provider(Json::parse(R"({"mcpServer":{"provider":7}})")));
  EXPECT_FALSE(manifest_mcp_provider(Json::parse(R"({"mcpServer":"roblox_studio"})")));
  EXPECT_TRUE(has_provider_extension_conflict(
      Json::parse(R"({"mcpServer":{"provider":"x"},"blenderExtension":{"repo":"r","id":"i"}})")));
  // An empty repo makes the extension declaration count as absent, so there is nothing to conflict
  // with.
  EXPECT_FALSE(has_provider_extension_conflict(
      Json::parse(R"({"mcpServer":{"provider":"x"},"blenderExtension":{"repo":"","id":"i"}})")));
  // Nothing resolves here, so nothing is listed.
  EXPECT_TRUE(resolve_listed_mcp_servers({R"({"id":"a","mcpServer":{"provider":"roblox_studio"}})"}).empty());
}

// The listing applies Roblox Studio's switch once the store opens, before it lists; without a
// store it answers an empty array and leaves Studio's settings alone.
TEST(PluginMcpServers, ListingAppliesTheStudioSwitchFirst) {
  tests::archive::TempFolder temp;
  tests::plugins::write_files(temp.path() / "plugins" / "a",
                              {{"plugin.json", R"({"id":"a","handler":"h.py","mcpServer":{"provider":"roblox_studio"}})"},
                               {"h.py", "x"}});
  int switches = 0;
  const std::function<void()> apply = [&] { ++switches; };
  const DataFolderSource folder = [&]() -> std::expected<std::filesystem::path, std::string> { return temp.path(); };
  EXPECT_EQ(list_plugin_mcp_servers(folder, apply), records::Json::array());  // unsupported OS: nothing resolves
  EXPECT_EQ(switches, 1);
  const DataFolderSource missing = []() -> std::expected<std::filesystem::path, std::string> {
    return std::unexpected(std::string("no data folder"));
  };
  // The failed folder lookup is not reported to the caller.
  EXPECT_EQ(list_plugin_mcp_servers(missing, apply), records::Json::array());
  EXPECT_EQ(switches, 1);
}

}  // namespace
}  // namespace vellumo::core::plugins
