/*
 * Checks plugin id validation, the lookup of a shipped plugin's folder and the listing of MCP
 * server records. The lookup tests build a real directory tree in a temporary folder, pass its
 * root directly or through an environment variable, and compare the returned path or error text.
 * The listing test works on in-memory records, because the function under test takes its
 * validator, field readers and duplicate callback as arguments.
 */
#include <filesystem>
#include <fstream>
#include <functional>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/core/plugins/resources/plugin_resources.h"
#include "tests/utils/archive/archive_fixtures.h"

namespace vellumo::core::plugins {
namespace {

namespace fs = std::filesystem;
using tests::archive::TempFolder;

TEST(PluginResources, IdentifierRule) {
  // The length limit sits between the two long ids: 26 letters and 6 digits make 32 characters and
  // pass, one more digit makes 33 and fails.
  for (const char* good : {"a", "blender2", "abcdefghijklmnopqrstuvwxyz012345"}) EXPECT_TRUE(is_valid_plugin_id(good)) << good;
  for (const char* bad : {"", "Capital", "1starts", "with-hyphen", "abcdefghijklmnopqrstuvwxyz0123456", "a/b", "..", "a_b"}) {
    EXPECT_FALSE(is_valid_plugin_id(bad)) << bad;
  }
}

TEST(PluginResources, ResolvesOnlyARealFolder) {
  TempFolder temp;
  const fs::path plugins = temp.path() / "resources" / "plugins";
  fs::create_directories(plugins / "real");
  fs::create_directories(temp.path() / "elsewhere");
  // A link to an existing directory still counts as unavailable, although following it would find
  // a real folder.
  fs::create_directory_symlink(temp.path() / "elsewhere", plugins / "linked");
  std::ofstream(plugins / "file") << "x";

  auto real = resolve_shipped_plugin_resource(temp.path(), "real");
  ASSERT_TRUE(real);
  EXPECT_EQ(*real, plugins / "real");
  for (const char* unavailable : {"linked", "file", "missing"}) {
    auto result = resolve_shipped_plugin_resource(temp.path(), unavailable);
    ASSERT_FALSE(result) << unavailable;
    EXPECT_EQ(result.error(), kBundledResourceUnavailableText) << unavailable;
  }
  // An id that breaks the rule gets the id error and not the unavailable one, so ../x is refused
  // by its form.
  EXPECT_EQ(resolve_shipped_plugin_resource(temp.path(), "Real").error(), kInvalidPluginIdText);
  EXPECT_EQ(resolve_shipped_plugin_resource(temp.path(), "../x").error(), kInvalidPluginIdText);
}

TEST(PluginResources, UnderTheResourceFolderVariable) {
  TempFolder temp;
  fs::create_directories(temp.path() / "resources" / "plugins" / "shipped");
  ::setenv("VELLUMO_RESOURCE_DIR", temp.path().c_str(), 1);
  auto found = resolve_shipped_plugin_resource("shipped");
  ::unsetenv("VELLUMO_RESOURCE_DIR");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, temp.path() / "resources" / "plugins" / "shipped");
}

struct ServerRecord {
  std::string plugin;
  std::string server;
  bool operator==(const ServerRecord&) const = default;
};

// Ordered by plugin alone, keeping the given order among one plugin's records; the first record
// of each server wins even when the later one is not next to it.
TEST(PluginResources, ListIsOrderedByPluginAndKeepsTheFirstOfEachServer) {
  const std::function<std::vector<ServerRecord>(const fs::path&)> validate = [](const fs::path& folder) {
    EXPECT_EQ(folder, fs::path("/plugins"));
    return std::vector<ServerRecord>{{"c", "s1"}, {"a", "s3"}, {"b", "s2"}, {"a", "s1"}, {"b", "s3"}};
  };
  std::vector<std::string> dropped;
  const std::function<void(const ServerRecord&)> on_duplicate = [&](const ServerRecord& r) {
    dropped.push_back(r.plugin + "/" + r.server);
  };
  const auto listed = list_plugin_mcp_server_records<ServerRecord>(
      "/plugins", validate, [](const ServerRecord& r) { return r.plugin; },
      [](const ServerRecord& r) { return r.server; }, on_duplicate);
  // Sorted, the input is a/s3, a/s1, b/s2, b/s3, c/s1; plugin a already holds s3 and s1, so the
  // last two are dropped in that order.
  EXPECT_EQ(listed, (std::vector<ServerRecord>{{"a", "s3"}, {"a", "s1"}, {"b", "s2"}}));
  EXPECT_EQ(dropped, (std::vector<std::string>{"b/s3", "c/s1"}));
}

}  // namespace
}  // namespace vellumo::core::plugins
