// The open and save dialog commands: each dialog runs on a thread of its own, which hands the
// chooser to the GTK main loop and waits for the user; the command's task waits for that
// thread's answer without holding a runtime thread.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "platform/webview/file_dialog.h"
#include "src/core/filesystem/records/dialog_records.h"

namespace vellumo::core::filesystem {

using records::DialogOpenOptions;

/// A folder picker when `directory`, else several files when `multiple`, else one file;
/// `defaultPath` is the starting folder as given.
platform::webview::FileDialogRequest open_dialog_request(const std::optional<DialogOpenOptions>& options);

/// The folder and the suggested name of a save dialog's `defaultPath`: an existing folder opens
/// as itself with no name; any other path opens in its parent (when it has one) with its last
/// component as the name.
std::pair<std::optional<std::string>, std::optional<std::string>> split_default_path(const std::string& path);

platform::webview::FileDialogRequest save_dialog_request(const std::optional<DialogOpenOptions>& options);

/// null when cancelled; an array for the several-files picker; else the one path.
nlohmann::json dialog_answer_json(platform::webview::FileDialogKind kind,
                                  const platform::webview::FileDialogAnswer& answer);

boost::asio::awaitable<nlohmann::json> open_dialog(platform::webview::Application& app,
                                                   std::optional<DialogOpenOptions> options);
boost::asio::awaitable<nlohmann::json> save_dialog(platform::webview::Application& app,
                                                   std::optional<DialogOpenOptions> options);

}  // namespace vellumo::core::filesystem
