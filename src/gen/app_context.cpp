#include "src/gen/app_context.h"

#include <sys/random.h>

#include <charconv>
#include <utility>

#include <fmt/format.h>

namespace vellumo::gen {
namespace {

constexpr std::string_view kAuthors = "Vellumo Developers <maintainers@vellumo.app>";
constexpr std::string_view kDescription = "Vellumo — control Blender with natural language.";
constexpr std::string_view kPackageName = "app_vellumoapp";

// The default window icon: 32 by 32 pixels, RGBA with straight alpha. A rounded blue square
// with a white "V", made by the compiler.
constexpr std::uint32_t kIconSize = 32;
constexpr std::array<std::uint8_t, kIconSize * kIconSize * 4> make_icon() {
  std::array<std::uint8_t, kIconSize * kIconSize * 4> pixels{};
  for (std::uint32_t y = 0; y < kIconSize; ++y) {
    for (std::uint32_t x = 0; x < kIconSize; ++x) {
      std::uint8_t* pixel = &pixels[(y * kIconSize + x) * 4];
      // Corners cut at a radius of 6 pixels.
      auto outside = [](std::uint32_t a, std::uint32_t b) {
        std::int32_t dx = static_cast<std::int32_t>(a) - 6, dy = static_cast<std::int32_t>(b) - 6;
        return a < 6 && b < 6 && dx * dx + dy * dy > 36;
      };
      bool cut = outside(x, y) || outside(kIconSize - 1 - x, y) || outside(x, kIconSize - 1 - y) ||
                 outside(kIconSize - 1 - x, kIconSize - 1 - y);
      if (cut) continue;
      // The "V": two strokes from the top corners to the bottom centre.
      std::int32_t left = 8 + static_cast<std::int32_t>(y - 8) / 3;
      std::int32_t right = 23 - static_cast<std::int32_t>(y - 8) / 3;
      bool stroke = y >= 8 && y <= 24 &&
                    ((static_cast<std::int32_t>(x) >= left && static_cast<std::int32_t>(x) <= left + 2) ||
                     (static_cast<std::int32_t>(x) >= right - 2 && static_cast<std::int32_t>(x) <= right));
      pixel[0] = stroke ? 0xff : 0x3b;
      pixel[1] = stroke ? 0xff : 0x5b;
      pixel[2] = stroke ? 0xff : 0xdb;
      pixel[3] = 0xff;
    }
  }
  return pixels;
}
constexpr auto kIconPixels = make_icon();

// A development-server address must be an absolute http(s) URL with a host.
std::expected<std::string, std::string> parse_url(std::string_view text) {
  auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) {
    return std::unexpected(fmt::format("invalid URL {:?}: relative URL without a base", text));
  }
  std::string_view scheme = text.substr(0, scheme_end);
  for (char c : scheme) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) {
      return std::unexpected(fmt::format("invalid URL {:?}: invalid scheme", text));
    }
  }
  std::string_view rest = text.substr(scheme_end + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty()) return std::unexpected(fmt::format("invalid URL {:?}: empty host", text));
  for (char c : authority) {
    if (std::isspace(static_cast<unsigned char>(c))) return std::unexpected(fmt::format("invalid URL {:?}: invalid domain character", text));
  }
  if (auto colon = authority.rfind(':'); colon != std::string_view::npos && authority.find(']') == std::string_view::npos) {
    if (colon == 0 || authority.substr(0, colon).ends_with('@')) {
      return std::unexpected(fmt::format("invalid URL {:?}: empty host", text));
    }
    std::string_view port = authority.substr(colon + 1);
    unsigned value = 0;
    auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (!port.empty() && (error != std::errc() || end != port.data() + port.size() || value > 65535)) {
      return std::unexpected(fmt::format("invalid URL {:?}: invalid port number", text));
    }
  }
  return std::string(text);
}

std::uint64_t random_nonce() {
  std::uint64_t value = 0;
  std::size_t filled = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(&value);
  while (filled < sizeof value) {
    ssize_t got = getrandom(bytes + filled, sizeof value - filled, 0);
    if (got > 0) filled += static_cast<std::size_t>(got);
  }
  return value;
}

// Replaces each placeholder in `page` with a fresh nonce; returns the nonces in page order.
std::vector<std::uint64_t> replace_placeholders(std::string& page, std::string_view placeholder,
                                                const std::function<std::uint64_t()>& next_nonce) {
  std::vector<std::uint64_t> nonces;
  std::size_t at = 0;
  while ((at = page.find(placeholder, at)) != std::string::npos) {
    std::uint64_t nonce = next_nonce();
    std::string text = std::to_string(nonce);
    page.replace(at, placeholder.size(), text);
    at += text.size();
    nonces.push_back(nonce);
  }
  return nonces;
}

void add_sources(ContentPolicy& policy, const std::string& directive, const std::vector<std::uint64_t>& nonces,
                 std::span<const std::string_view> hashes) {
  auto it = policy.find(directive);
  if (it == policy.end()) return;  // hashes for a directive the policy lacks are dropped
  if (nonces.empty() && hashes.empty()) return;
  auto& sources = it->second;
  if (std::find(sources.begin(), sources.end(), "'self'") == sources.end()) sources.push_back("'self'");
  for (auto nonce : nonces) sources.push_back(fmt::format("'nonce-{}'", nonce));
  for (auto hash : hashes) sources.emplace_back(hash);
}

class EmbeddedAssets final : public platform::webview::AssetProvider {
 public:
  explicit EmbeddedAssets(const AppContext& context) : context_(context) {}

  std::optional<platform::webview::ServedAsset> serve(std::string_view path) const override {
    auto bytes = context_.assets->get(path);
    if (!bytes) return std::nullopt;
    platform::webview::ServedAsset served;
    served.bytes = *bytes;
    if (path.ends_with(".html") && context_.config.security.content_policy) {
      auto hashes = context_.assets->hashes_for(path);
      auto policy = page_policy(*context_.config.security.content_policy, *bytes, hashes);
      served.content_security_policy = std::move(policy.header);
      if (policy.page_rewritten) served.owned_body = std::move(policy.page);
    }
    return served;
  }

 private:
  const AppContext& context_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------

WindowSpec main_window_spec() {
  WindowSpec spec;
  spec.label = "main";
  spec.create = true;
  spec.url = "index.html";
  spec.drag_drop_enabled = false;
  spec.center = true;
  spec.width = 1200;
  spec.height = 800;
  spec.min_width = 1024;
  spec.min_height = 740;
  spec.title = std::string(kProductName);
  spec.transparent = true;
  spec.decorations = false;
  spec.title_bar_style = TitleBarStyle::kOverlay;
  spec.traffic_light_position = std::pair{20.0, 32.0};
  spec.hidden_title = true;
  spec.window_effects = WindowEffects{
      {BackdropMaterial::kFullScreenUi, BackdropMaterial::kMica, BackdropMaterial::kTabbed, BackdropMaterial::kBlur,
       BackdropMaterial::kAcrylic},
      EffectState::kActive, std::nullopt, std::nullopt};
  spec.zoom_hotkeys_enabled = true;
  return spec;
}

platform::webview::WindowSettings to_window_settings(const WindowSpec& spec) {
  platform::webview::WindowSettings settings;
  settings.label = spec.label;
  settings.start_page = spec.url;
  settings.title = spec.title;
  settings.width = spec.width;
  settings.height = spec.height;
  settings.min_width = spec.min_width;
  settings.min_height = spec.min_height;
  settings.max_width = spec.max_width;
  settings.max_height = spec.max_height;
  settings.centered = spec.center;
  settings.resizable = spec.resizable;
  settings.maximized = spec.maximized;
  settings.fullscreen = spec.fullscreen;
  settings.visible = spec.visible;
  settings.focused = spec.focus;
  // No backdrop material exists on this platform: a window that asks for one (transparent and
  // undecorated, to let the material show) is opaque with the theme's background instead, and
  // keeps the desktop's decorations, so it never shows through to a black or missing backdrop.
  const bool asks_for_backdrop = spec.window_effects && !spec.window_effects->effects.empty();
  settings.decorations = spec.decorations || asks_for_backdrop;
  settings.transparent = spec.transparent && !asks_for_backdrop;
  settings.always_on_top = spec.always_on_top;
  settings.skip_taskbar = spec.skip_taskbar;
  settings.zoom_hotkeys = spec.zoom_hotkeys_enabled;
  settings.drag_drop = spec.drag_drop_enabled;
  settings.create_at_start = spec.create;
  return settings;
}

SecuritySettings security_settings() {
  auto s = [](std::string_view text) { return std::string(text); };
  ContentPolicy policy;
  policy.insert_or_assign("connect-src",
                          std::vector<std::string>{"'self'", s(kAssetProtocolSource), s(kIpcProtocolSource), "data:",
                                                   s(kAssetProtocolLocalOrigin), s(kIpcProtocolLocalOrigin),
                                                   "http://127.0.0.1:*", "ws://localhost:*", "ws://127.0.0.1:*",
                                                   "https:", "http:"});
  policy.insert_or_assign("default-src",
                          std::vector<std::string>{"'self'", s(kAssetProtocolSource), "http://localhost:*",
                                                   "http://127.0.0.1:*", "ws://localhost:*", "ws://127.0.0.1:*"});
  policy.insert_or_assign("font-src", std::vector<std::string>{s(kWebFontFileHost), "blob:", "data:",
                                                               s(kAppProtocolSource), s(kAppProtocolLocalOrigin)});
  policy.insert_or_assign("frame-src", std::vector<std::string>{"'self'", s(kBotChallengeHost)});
  policy.insert_or_assign("img-src", std::vector<std::string>{"'self'", s(kAssetProtocolSource),
                                                              s(kAssetProtocolLocalOrigin), "blob:", "data:", "https:"});
  policy.insert_or_assign("script-src",
                          std::vector<std::string>{"'self'", "'unsafe-eval'", s(kAssetProtocolSource), "blob:",
                                                   s(kAssetProtocolLocalOrigin), s(kAnalyticsAssetsUsHost),
                                                   s(kAnalyticsAssetsEuHost), s(kAnalyticsMainHost),
                                                   s(kBotChallengeHost)});
  policy.insert_or_assign("style-src",
                          std::vector<std::string>{"'unsafe-inline'", "'self'", s(kWebFontStylesheetHost)});
  SecuritySettings settings;
  settings.content_policy = std::move(policy);
  settings.asset_scope = AssetScope{{"**/*"}, {}, false};
  settings.capabilities = {"default",        "vudod-runtime-unix", "vudod-runtime-windows",
                           "log-app-window", "logs-window",        "system-monitor-window"};
  return settings;
}

std::string render_policy(const ContentPolicy& policy) {
  std::string out;
  for (const auto& [directive, sources] : policy) {
    if (!out.empty()) out += "; ";
    out += directive;
    for (const auto& source : sources) {
      out += ' ';
      out += source;
    }
  }
  return out;
}

PagePolicy page_policy(const ContentPolicy& policy, std::string_view page,
                       std::span<const std::string_view> script_hashes, std::span<const std::string_view> style_hashes,
                       std::function<std::uint64_t()> next_nonce) {
  if (!next_nonce) next_nonce = random_nonce;
  ContentPolicy copy = policy;
  PagePolicy result;
  result.page = std::string(page);
  std::vector<std::uint64_t> script_nonces, style_nonces;
  if (copy.contains("script-src")) script_nonces = replace_placeholders(result.page, kScriptNoncePlaceholder, next_nonce);
  add_sources(copy, "script-src", script_nonces, script_hashes);
  if (copy.contains("style-src")) style_nonces = replace_placeholders(result.page, kStyleNoncePlaceholder, next_nonce);
  add_sources(copy, "style-src", style_nonces, style_hashes);
  result.page_rewritten = !script_nonces.empty() || !style_nonces.empty();
  result.header = render_policy(copy);
  return result;
}

std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text) {
  auto fail = [&] { return std::unexpected(fmt::format("invalid semantic version {:?}", text)); };
  SemanticVersion version;
  std::string_view rest = text;
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    version.build_metadata = std::string(rest.substr(plus + 1));
    if (version.build_metadata.empty()) return fail();
    rest = rest.substr(0, plus);
  }
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    version.pre_release = std::string(rest.substr(dash + 1));
    if (version.pre_release.empty()) return fail();
    rest = rest.substr(0, dash);
  }
  std::uint64_t* parts[] = {&version.major, &version.minor, &version.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = rest.find('.');
    std::string_view number = i < 2 ? rest.substr(0, dot) : rest;
    if (i < 2 && dot == std::string_view::npos) return fail();
    if (number.empty() || (number.size() > 1 && number[0] == '0')) return fail();
    auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), *parts[i]);
    if (error != std::errc() || end != number.data() + number.size()) return fail();
    if (i < 2) rest = rest.substr(dot + 1);
  }
  return version;
}

std::expected<AppContext, std::string> build_app_context(AssetRecord assets) {
  return build_app_context(assets, kVersion, kDevUrl);
}

std::expected<AppContext, std::string> build_app_context(AssetRecord assets, std::string_view version,
                                                         std::string_view dev_url) {
  AppContext context;
  Configuration& config = context.config;
  // 1. Identity.
  config.product_name = std::string(kProductName);
  config.version = std::string(version);
  config.identifier = std::string(kIdentifier);
  // 2. The window list.
  config.windows.push_back(main_window_spec());
  // 3. Security settings.
  config.security = security_settings();
  // 4. Build settings.
  auto url = parse_url(dev_url);
  if (!url) return std::unexpected(url.error());
  config.build.dev_url = std::move(*url);
  config.build.frontend_dist = std::string(kFrontendDist);
  // 5. Bundle settings.
  config.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                         "icons/icon.ico"};
  config.bundle.licence_file = "windows/installer/terms.rtf";
  config.bundle.external_bin = {"resources/bin/uv"};
  // 6. Plug-in settings.
  config.plugins = build_plugin_settings();
  // 7. The command permissions and their scopes.
  auto permissions = build_resolved_permissions();
  if (!permissions) return std::unexpected(permissions.error());
  context.permissions = std::move(*permissions);
  // 8. The asset provider.
  context.assets = std::make_unique<AssetTable>(assets);
  // 9. The default window icon, in place.
  context.default_window_icon = Icon{std::span<const std::uint8_t>(kIconPixels), kIconSize, kIconSize};
  // 10. Package information.
  auto parsed = parse_semantic_version(version);
  if (!parsed) return std::unexpected(parsed.error());
  context.package_info = PackageInfo{std::string(kProductName), std::move(*parsed), kAuthors,
                                     kDescription, kPackageName};
  return context;
}

platform::webview::ApplicationConfig to_application_config(const AppContext& context) {
  platform::webview::ApplicationConfig config;
  config.product_name = context.config.product_name;
  config.identifier = context.config.identifier;
  config.version = context.config.version;
  for (const auto& spec : context.config.windows) config.windows.push_back(to_window_settings(spec));
  config.assets = std::make_shared<EmbeddedAssets>(context);
  return config;
}

}  // namespace vellumo::gen
