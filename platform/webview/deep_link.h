// The deep-link plug-in ("deep-link"): the desktop URL schemes that open the application, their
// registration with the desktop (a .desktop entry and the x-scheme-handler defaults of the XDG
// "mimeapps.list", other entries kept), and the links a second start hands over, which reach
// the front end as "deep-link://new-url" with the list of links.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/webview/webview.h"

namespace vellumo::platform::webview {

inline constexpr std::string_view kDeepLinkPluginName = "deep-link";
inline constexpr std::string_view kDeepLinkEvent = "deep-link://new-url";
inline constexpr std::string_view kDeepLinkSchemes[] = {"vellumo", "vellumoapp"};
inline constexpr std::string_view kDeepLinkDesktopFileName = "vellumo-url-handler.desktop";
// "mimeapps.list" larger than this is not rewritten (registration fails, the file stays).
inline constexpr std::size_t kMimeappsListLimit = 1024 * 1024;

// Writes a file's complete text atomically; the error's text on failure.
using DeepLinkWriter = std::function<std::expected<void, std::string>(const std::filesystem::path&, std::string_view)>;

// The text of the .desktop entry that opens `executable` with a link.
std::string deep_link_desktop_entry(const std::filesystem::path& executable);

// `text` (a mimeapps.list) with "x-scheme-handler/<scheme>=<desktop_id>" set in
// "[Default Applications]" for each scheme (added or replaced); every other line is kept as it
// was. A missing section is appended.
std::string update_mimeapps_list(std::string_view text, std::string_view desktop_id);

// Where the files go: $XDG_DATA_HOME/applications (else ~/.local/share/applications) and
// $XDG_CONFIG_HOME/mimeapps.list (else ~/.config/mimeapps.list). None without a home.
struct DeepLinkPaths {
  std::filesystem::path desktop_file;
  std::filesystem::path mimeapps_list;
};
std::optional<DeepLinkPaths> deep_link_paths();

// Registers every scheme with the desktop through `write`, for the running executable.
std::expected<void, std::string> register_deep_link_schemes(const DeepLinkWriter& write);

// The arguments of a command line that are links of our schemes, in their order.
std::vector<std::string> deep_links_in(const std::vector<std::string>& arguments);

// The plug-in; its `open_urls` hands links to the front end.
Plugin deep_link_plugin();

// Hands the links among `arguments` to the deep-link plug-in, when it is registered: emits
// "deep-link://new-url" with their list. Nothing when none is a link.
void deliver_deep_links(Application& app, const std::vector<std::string>& arguments);

}  // namespace vellumo::platform::webview
