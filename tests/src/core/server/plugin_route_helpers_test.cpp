#include "src/core/server/plugin_route_helpers.h"

#include <gtest/gtest.h>

#include "src/core/logging/handled_report.h"

namespace vellumo::core::server {
namespace {

TEST(PluginRouteHelpers, PathsAndNames) {
  EXPECT_FALSE(plugin_id_from_path("/v1/plugins/").has_value());
  EXPECT_FALSE(plugin_id_from_path("/v1/plugins/a/b").has_value());
  EXPECT_EQ(plugin_id_from_path("/v1/plugins/scatter"), "scatter");
  EXPECT_TRUE(is_valid_tool_name("a" + std::string(47, '_')));
  for (std::string bad : {std::string("a") + std::string(48, 'b'), std::string("1abc"), std::string("Abc"),
                          std::string("a-b"), std::string()})
    EXPECT_FALSE(is_valid_tool_name(bad)) << bad;
  EXPECT_EQ(required_secret_missing("p", "API_KEY").message, "Required secret API_KEY is not configured");
  EXPECT_EQ(handler_path_text("\xff", "p").error().code, "handler_path_not_utf8");
}

TEST(PluginRouteHelpers, OncePerKeyAndNoMoreThanTheCap) {
  detail::reset_plugin_warnings();
  logging::ScopedRecordingSink reports;
  warn_plugins_cors_denied();
  warn_plugins_cors_denied();
  warn_plugin_bridge_once("bridge_down", "x");
  warn_plugin_bridge_once("bridge_down", "x");
  EXPECT_EQ(reports.events().size(), 2u);
  for (int i = 0; i < 300; ++i) warn_plugin_bridge_once("k", std::to_string(i));
  EXPECT_EQ(reports.events().size(), 256u);
  detail::reset_plugin_warnings();
}

}  // namespace
}  // namespace vellumo::core::server
