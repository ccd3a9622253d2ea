#include "src/gen/app_context.h"

#include <gtest/gtest.h>

#include <regex>

namespace vellumo::gen {
namespace {

std::string directive(const std::string& header, const std::string& name) {
  std::smatch match;
  if (!std::regex_search(header, match, std::regex("(^|; )" + name + " ([^;]*)"))) return "<missing>";
  return match[2];
}

TEST(AppContext, IdentityVersionAndPackage) {
  auto context = build_app_context(embedded_asset_record());
  ASSERT_TRUE(context) << context.error();
  EXPECT_EQ(context->config.product_name, "Vellumo");
  EXPECT_EQ(context->config.version, "2.1.25");
  EXPECT_EQ(context->config.identifier, "com.vellumo.app");
  EXPECT_EQ(context->package_info.version, (SemanticVersion{2, 1, 25, "", ""}));
  EXPECT_EQ(context->package_info.name, context->config.product_name);
  EXPECT_NE(context->package_info.name.data(), context->config.product_name.data());
  EXPECT_EQ(context->package_info.authors.size(), 44u);
  EXPECT_EQ(context->package_info.crate_name, "app_vellumoapp");
  EXPECT_EQ(context->config.build.dev_url, "http://127.0.0.1:1420/");
  EXPECT_EQ(context->config.build.frontend_dist, "../app-web/dist");
  EXPECT_EQ(context->default_window_icon.rgba.size(), 4096u);
  EXPECT_EQ(context->config.security.capabilities.size(), 6u);
  EXPECT_EQ(context->config.plugins.size(), 2u);
  EXPECT_EQ(context->permissions.allowed.size(), 143u);
}

TEST(AppContext, FaultyConstantsFailTheBuild) {
  struct Case {
    std::string_view version, dev_url;
  } cases[] = {{"2.1", "http://127.0.0.1:1420/"}, {"2.1.x", "http://127.0.0.1:1420/"},
               {"02.1.25", "http://127.0.0.1:1420/"}, {"2.1.25", "127.0.0.1:1420"},
               {"2.1.25", "http://:1420/"}, {"2.1.25", "http://127.0.0.1:99999/"}};
  for (const auto& c : cases) {
    EXPECT_FALSE(build_app_context(embedded_asset_record(), c.version, c.dev_url))
        << c.version << " " << c.dev_url;
  }
  auto pre = parse_semantic_version("1.2.3-beta.1+build.5");
  ASSERT_TRUE(pre);
  EXPECT_EQ(*pre, (SemanticVersion{1, 2, 3, "beta.1", "build.5"}));
}

TEST(WindowSpec, TheMainWindow) {
  auto context = build_app_context(embedded_asset_record());
  ASSERT_TRUE(context);
  ASSERT_EQ(context->config.windows.size(), 1u);
  const auto& spec = context->config.windows.front();
  EXPECT_EQ(spec.label, "main");
  EXPECT_EQ(spec.url, "index.html");
  EXPECT_EQ(spec.width, 1200);
  EXPECT_EQ(spec.height, 800);
  EXPECT_EQ(spec.min_width, 1024);
  EXPECT_EQ(spec.min_height, 740);
  EXPECT_FALSE(spec.max_width);
  EXPECT_TRUE(spec.center && spec.transparent && spec.resizable && spec.maximizable && spec.hidden_title);
  EXPECT_FALSE(spec.decorations || spec.maximized || spec.fullscreen || spec.drag_drop_enabled);
  EXPECT_EQ(spec.title, "Vellumo");
  EXPECT_EQ(spec.title_bar_style, TitleBarStyle::kOverlay);
  ASSERT_TRUE(spec.window_effects);
  std::vector<int> codes;
  for (auto effect : spec.window_effects->effects) codes.push_back(static_cast<int>(effect));
  EXPECT_EQ(codes, (std::vector<int>{14, 19, 22, 25, 26}));
  EXPECT_EQ(spec.window_effects->state, EffectState::kActive);

  auto settings = to_window_settings(spec);
  EXPECT_EQ(settings.label, "main");
  EXPECT_EQ(settings.start_page, "index.html");
  EXPECT_EQ(settings.width, 1200);
  EXPECT_EQ(settings.height, 800);
  // Its backdrop materials do not exist here: the window is opaque and decorated.
  EXPECT_TRUE(settings.decorations);
  EXPECT_FALSE(settings.transparent);
  // A window that asks for no material keeps what it asks for.
  auto plain = spec;
  plain.window_effects.reset();
  settings = to_window_settings(plain);
  EXPECT_FALSE(settings.decorations);
  EXPECT_TRUE(settings.transparent);
}

TEST(ContentPolicy, PageWithoutPlaceholdersOrHashesKeepsTheTabledSources) {
  auto policy = *security_settings().content_policy;
  ASSERT_EQ(policy.size(), 7u);
  auto result = page_policy(policy, "<html></html>", {});
  EXPECT_FALSE(result.page_rewritten);
  EXPECT_EQ(directive(result.header, "style-src"), "'unsafe-inline' 'self' https://fonts.googleapis.com");
  EXPECT_EQ(directive(result.header, "script-src"),
            "'self' 'unsafe-eval' asset: blob: http://asset.localhost https://us-assets.i.posthog.com "
            "https://eu-assets.i.posthog.com https://us.i.posthog.com https://challenges.cloudflare.com");
  EXPECT_EQ(directive(result.header, "img-src"), "'self' asset: http://asset.localhost blob: data: https:");
}

TEST(ContentPolicy, EachPlaceholderGetsItsOwnNonceInPageOrder) {
  auto policy = *security_settings().content_policy;
  std::uint64_t next = 41;
  std::string page = std::string("<script nonce=\"") + std::string(kScriptNoncePlaceholder) + "\"></script><script nonce=\"" +
                     std::string(kScriptNoncePlaceholder) + "\"></script>";
  std::string_view hashes[] = {"'sha256-AAAA'"};
  auto result = page_policy(policy, page, hashes, {}, [&] { return ++next; });
  EXPECT_TRUE(result.page_rewritten);
  EXPECT_EQ(result.page, "<script nonce=\"42\"></script><script nonce=\"43\"></script>");
  std::string script_src = directive(result.header, "script-src");
  EXPECT_TRUE(script_src.ends_with("'nonce-42' 'nonce-43' 'sha256-AAAA'")) << script_src;
  EXPECT_EQ(script_src.find("'unsafe-inline'"), std::string::npos);
}

TEST(ContentPolicy, HashesForAMissingDirectiveAreDroppedAndSelfIsAdded) {
  ContentPolicy no_script{{"default-src", {"'self'"}}};
  std::string_view hashes[] = {"'sha256-AAAA'"};
  EXPECT_EQ(page_policy(no_script, "", hashes).header, "default-src 'self'");
  ContentPolicy without_self{{"script-src", {"blob:"}}};
  EXPECT_EQ(page_policy(without_self, "", hashes).header, "script-src blob: 'self' 'sha256-AAAA'");
}

}  // namespace
}  // namespace vellumo::gen
