// The application's fixed configuration, built once at start from constants of the program and
// handed to the desktop framework before the first window opens.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/webview/webview.h"
#include "src/gen/asset_table.h"
#include "src/gen/permissions.h"

namespace vellumo::gen {

// ---------------------------------------------------------------------------------------------
// Window settings.

enum class TitleBarStyle : std::uint8_t { kVisible = 0, kTransparent = 1, kOverlay = 2 };
enum class EffectState : std::uint8_t { kFollowsWindowActiveState = 0, kActive = 1, kInactive = 2 };
enum class ScrollBarStyle : std::uint8_t { kDefault = 0, kFluentOverlay = 1 };
enum class ThrottlingPolicy : std::uint8_t { kDisabled = 0, kSuspend = 1, kThrottle = 2 };
enum class Theme : std::uint8_t { kLight = 0, kDark = 1 };

// The backdrop materials, numbered as the window layer numbers them.
enum class BackdropMaterial : std::uint8_t {
  kAppearanceBased = 0, kLight, kDark, kMediumLight, kUltraDark, kTitlebar, kSelection, kMenu, kPopover, kSidebar,
  kHeaderView, kSheet, kWindowBackground, kHudWindow, kFullScreenUi, kTooltip, kContentBackground,
  kUnderWindowBackground, kUnderPageBackground, kMica, kMicaDark, kMicaLight, kTabbed, kTabbedDark, kTabbedLight,
  kBlur, kAcrylic,
};

struct Rgba {
  std::uint8_t red = 0, green = 0, blue = 0, alpha = 0;
};

struct WindowEffects {
  std::vector<BackdropMaterial> effects;
  std::optional<EffectState> state;
  std::optional<double> radius;
  std::optional<Rgba> color;
};

struct PreventOverflow {
  bool enabled = false;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> margin;  // width, height
};

// One window definition, in the window layer's order of settings.
struct WindowSpec {
  std::string label = "main";                        // 1
  bool create = true;                                // 2
  std::string url = "index.html";                    // 3 (a page of our own origin, or a URL)
  std::optional<std::string> user_agent;             // 4
  bool drag_drop_enabled = true;                     // 5
  bool center = false;                               // 6
  std::optional<double> x;                           // 7
  std::optional<double> y;                           // 8
  double width = 800;                                // 9
  double height = 600;                               // 10
  std::optional<double> min_width;                   // 11
  std::optional<double> min_height;                  // 12
  std::optional<double> max_width;                   // 13
  std::optional<double> max_height;                  // 14
  std::optional<PreventOverflow> prevent_overflow;   // 15
  bool resizable = true;                             // 16
  bool maximizable = true;                           // 17
  bool minimizable = true;                           // 18
  bool closable = true;                              // 19
  std::string title;                                 // 20
  bool fullscreen = false;                           // 21
  bool focus = true;                                 // 22
  bool focusable = true;                             // 23
  bool transparent = false;                          // 24
  bool maximized = false;                            // 25
  bool visible = true;                               // 26
  bool decorations = true;                           // 27
  bool always_on_bottom = false;                     // 28
  bool always_on_top = false;                        // 29
  bool visible_on_all_workspaces = false;            // 30
  bool content_protected = false;                    // 31
  bool skip_taskbar = false;                         // 32
  std::optional<std::string> window_classname;       // 33
  std::optional<Theme> theme;                        // 34
  TitleBarStyle title_bar_style = TitleBarStyle::kVisible;  // 35
  std::optional<std::pair<double, double>> traffic_light_position;  // 36
  bool hidden_title = false;                         // 37
  bool accept_first_mouse = false;                   // 38
  std::optional<std::string> tabbing_identifier;     // 39
  std::optional<std::string> additional_browser_args;  // 40
  bool shadow = true;                                // 41
  std::optional<WindowEffects> window_effects;       // 42
  bool incognito = false;                            // 43
  std::optional<std::string> parent;                 // 44
  std::optional<std::string> proxy_url;              // 45
  bool zoom_hotkeys_enabled = false;                 // 46
  bool browser_extensions_enabled = false;           // 47
  bool use_https_scheme = false;                     // 48
  std::optional<bool> devtools;                      // 49
  std::optional<Rgba> background_color;              // 50
  std::optional<ThrottlingPolicy> background_throttling;  // 51
  bool javascript_disabled = false;                  // 52
  bool allow_link_preview = true;                    // 53
  bool disable_input_accessory_view = false;         // 54
  std::optional<std::string> data_directory;         // 55
  std::optional<std::array<std::uint8_t, 16>> data_store_identifier;  // 56
  ScrollBarStyle scroll_bar_style = ScrollBarStyle::kDefault;  // 57
  std::optional<std::string> activity_name;          // 58
  std::optional<std::string> created_by_activity_name;  // 59
  std::optional<std::string> requested_by_scene_identifier;  // 60
  bool form_autofill = true;                         // 61
};

// The one declared window, "main".
WindowSpec main_window_spec();
// What the desktop framework needs of a window definition.
platform::webview::WindowSettings to_window_settings(const WindowSpec& spec);

// ---------------------------------------------------------------------------------------------
// Security settings and the content-security policy.

// Directive name → sources in order. The map keeps no meaningful order among directives.
using ContentPolicy = std::map<std::string, std::vector<std::string>>;

struct AssetScope {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
  std::optional<bool> literal_leading_dot;
};

struct SecuritySettings {
  std::optional<ContentPolicy> content_policy;
  std::optional<ContentPolicy> dev_content_policy;
  bool freeze_script_prototype = false;
  bool keep_policy_unmodified = false;
  bool asset_protocol_enabled = false;
  AssetScope asset_scope;
  bool isolation = false;
  std::vector<std::string> capabilities;
  std::optional<std::map<std::string, std::string>> headers;
};

// The framework's protocol texts named by the policy.
inline constexpr std::string_view kAssetProtocolSource = "asset:";
inline constexpr std::string_view kAssetProtocolLocalOrigin = "http://asset.localhost";
inline constexpr std::string_view kIpcProtocolSource = "ipc:";
inline constexpr std::string_view kIpcProtocolLocalOrigin = "http://ipc.localhost";
inline constexpr std::string_view kAppProtocolSource = "vellumo://localhost";
inline constexpr std::string_view kAppProtocolLocalOrigin = "http://vellumo.localhost";
// The outside services the policy admits.
inline constexpr std::string_view kWebFontStylesheetHost = "https://fonts.googleapis.com";
inline constexpr std::string_view kWebFontFileHost = "https://fonts.gstatic.com";
inline constexpr std::string_view kBotChallengeHost = "https://challenges.cloudflare.com";
inline constexpr std::string_view kAnalyticsAssetsUsHost = "https://us-assets.i.posthog.com";
inline constexpr std::string_view kAnalyticsAssetsEuHost = "https://eu-assets.i.posthog.com";
inline constexpr std::string_view kAnalyticsMainHost = "https://us.i.posthog.com";
// The placeholders a page may carry; each occurrence gets a fresh nonce when served.
inline constexpr std::string_view kScriptNoncePlaceholder = "__VELLUMO_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__VELLUMO_STYLE_NONCE__";

SecuritySettings security_settings();

// One served page's policy, and its text with the nonce placeholders replaced.
struct PagePolicy {
  std::string header;       // "name source source; name source ..."
  std::string page;         // the page text (rewritten only when it held placeholders)
  bool page_rewritten = false;
};
// `next_nonce` gives each fresh nonce (the operating system's random source by default).
PagePolicy page_policy(const ContentPolicy& policy, std::string_view page,
                       std::span<const std::string_view> script_hashes,
                       std::span<const std::string_view> style_hashes = {},
                       std::function<std::uint64_t()> next_nonce = {});
std::string render_policy(const ContentPolicy& policy);

// ---------------------------------------------------------------------------------------------
// The whole record.

struct SemanticVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre_release;
  std::string build_metadata;
  friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};
std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text);

struct BuildSettings {
  std::string dev_url;          // parsed and checked when built
  std::string frontend_dist;    // a directory path
};

struct BundleSettings {
  std::vector<std::string> icons;
  std::string licence_file;
  std::vector<std::string> external_bin;
  bool webview_install_download_bootstrapper_silent = true;
  std::string rpm_release = "1";
  std::string macos_minimum_system_version = "10.13";
  std::pair<int, int> dmg_window_size{660, 400};
  std::pair<int, int> dmg_app_position{180, 170};
  std::pair<int, int> dmg_applications_folder_position{480, 170};
  std::string ios_minimum_system_version = "14.0";
  int android_min_sdk_version = 24;
};

struct Configuration {
  std::optional<std::string> schema;
  std::string product_name;
  std::optional<std::string> main_binary_name;
  std::string version;
  std::string identifier;
  std::vector<WindowSpec> windows;
  SecuritySettings security;
  BuildSettings build;
  BundleSettings bundle;
  PluginSettings plugins;
};

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string_view authors;
  std::string_view description;
  std::string_view crate_name;
};

struct Icon {
  std::span<const std::uint8_t> rgba;  // straight alpha, rows one after another
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct AppContext {
  Configuration config;
  PackageInfo package_info;
  Icon default_window_icon;
  std::unique_ptr<AssetTable> assets;
  ResolvedPermissions permissions;
};

inline constexpr std::string_view kProductName = "Vellumo";
inline constexpr std::string_view kVersion = "2.1.25";
inline constexpr std::string_view kIdentifier = "com.vellumo.app";
inline constexpr std::string_view kDevUrl = "http://127.0.0.1:1420/";
inline constexpr std::string_view kFrontendDist = "../app-web/dist";

// Builds the record from the asset record; a constant that does not parse is an error.
std::expected<AppContext, std::string> build_app_context(AssetRecord assets);
// As above with the version text and development URL given (lets a faulty constant be tested).
std::expected<AppContext, std::string> build_app_context(AssetRecord assets, std::string_view version,
                                                         std::string_view dev_url);

// The framework's configuration: the windows and a provider that serves the asset table with
// each page's policy. The provider refers to `context`, which must outlive it.
platform::webview::ApplicationConfig to_application_config(const AppContext& context);

}  // namespace vellumo::gen
