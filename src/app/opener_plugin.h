// The opener plug-in ("plugin:opener|..."): hands addresses and files to the desktop's handler.
//   open_url {"url"}: opened when the address matches a "url" entry of the call's command scopes
//     or of the plug-in's global scope (mailto:, tel:, http:, https:).
//   open_path {"path"}: an absolute path, opened when it matches a "path" entry ("$APPDATA"
//     standing for the application's data folder); the table allows only the Claude Desktop
//     extension file.
//   reveal_item_in_dir {"paths"}: opens the folder of each path, under the same path rule.
// Nothing is opened through a shell, with another program ("with"), or before the check; the
// handler is started on the runtime, never on the window's thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process/desktop_open.h"
#include "platform/webview/webview.h"
#include "src/gen/permissions.h"

namespace vellumo::app {

// The most paths one reveal_item_in_dir call may name.
inline constexpr std::size_t kRevealPathsLimit = 64;

// One allow or deny entry of the opener's scopes.
struct OpenerScopeEntry {
  enum class Kind { url, path };
  Kind kind = Kind::url;
  std::string glob;  // over the whole address, or over the path ("$APPDATA" prefix kept)
};

// Converts a scope's entries ({"url": glob} or {"path": glob}); another form is an error.
std::expected<std::vector<OpenerScopeEntry>, std::string> convert_opener_scope(
    std::span<const gen::ScopeValue> entries);

// The joined entries a call is judged by: its command scopes' and the global scope's.
struct OpenerScope {
  std::vector<OpenerScopeEntry> allow;
  std::vector<OpenerScopeEntry> deny;
};

// The command scopes that `scope_ids` name, in order, joined with the plug-in's global scope.
std::expected<OpenerScope, std::string> opener_scope(const gen::ResolvedPermissions& permissions,
                                                     std::span<const std::uint64_t> scope_ids);

// True when an address matches an allowed "url" entry and no denied one.
bool opener_allows_url(const OpenerScope& scope, std::string_view url);
// True when an absolute path without "." or ".." components (and no NUL) matches an allowed
// "path" entry and no denied one; `data_folder` stands for "$APPDATA".
bool opener_allows_path(const OpenerScope& scope, std::string_view path, const std::filesystem::path& data_folder);

struct OpenerEnvironment {
  platform::process::DesktopLauncher launch = platform::process::desktop_launcher();
  std::function<std::expected<std::filesystem::path, std::string>()> data_folder;
};

// The plug-in named "opener"; the handler is started on `executor`.
platform::webview::Plugin opener_plugin(const gen::ResolvedPermissions& permissions,
                                        boost::asio::any_io_executor executor, OpenerEnvironment environment);

}  // namespace vellumo::app
