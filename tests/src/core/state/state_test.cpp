/*
 * Checks the random app token and the state a fresh start gets. Tokens are drawn repeatedly to
 * test length, alphabet and uniqueness, and two states are built side by side to show that they
 * share neither token nor settings object.
 */
#include <set>

#include <gtest/gtest.h>

#include "src/core/state/app_token.h"
#include "src/core/state/state.h"

namespace vellumo::core::state {
namespace {

TEST(AppToken, ThirtyTwoCharactersFromTheAlphabetAndFreshEachTime) {
  std::set<std::string> seen;
  std::set<char> used;
  // 200 tokens of 32 characters give the 6,400 draws that the coverage check below relies on.
  for (int i = 0; i < 200; ++i) {
    const std::string token = generate_app_token();
    ASSERT_EQ(token.size(), kAppTokenLength);
    for (const char c : token) {
      ASSERT_NE(kAppTokenAlphabet.find(c), std::string_view::npos) << token;
      used.insert(c);
    }
    seen.insert(token);
  }
  EXPECT_EQ(seen.size(), 200u);
  // 6,400 draws cover all 62 characters (the chance of missing one is below 1e-40).
  EXPECT_EQ(used.size(), 62u);
}

TEST(AppState, StartsWithATokenAndDefaultMcpSettings) {
  const AppState first = make_app_state();
  const AppState second = make_app_state();
  ASSERT_TRUE(first.app_token.has_value());
  EXPECT_NE(first.app_token, second.app_token);
  ASSERT_TRUE(first.mcp_settings);
  ASSERT_TRUE(first.mcp_shutdown_flag);
  // Compares the pointers, not the settings: both hold equal defaults, but a change in one state
  // must not show in the other.
  EXPECT_NE(first.mcp_settings, second.mcp_settings);
  EXPECT_FALSE(first.mcp_shutdown_flag->value);
  EXPECT_FALSE(first.mcp_settings->mutex.is_locked());
  const McpSettings& settings = first.mcp_settings->value;
  EXPECT_EQ(settings.tool_call_timeout_seconds, 30u);
  EXPECT_EQ(settings.base_restart_delay_ms, 1000u);
  EXPECT_EQ(settings.max_restart_delay_ms, 30000u);
  EXPECT_EQ(settings.backoff_multiplier, 2.0);
  EXPECT_TRUE(settings.enable_smart_tool_routing);
  EXPECT_FALSE(settings.use_lightweight_router_model);
  EXPECT_EQ(settings.router_model_provider, "");
  EXPECT_EQ(settings.router_model_id, "");
}

}  // namespace
}  // namespace vellumo::core::state
