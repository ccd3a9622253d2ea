// The install identifier: a random version-4 UUID kept under "install_id" in the data folder's
// "store.json", created on first need and never changed by the application.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/webview/webview.h"

namespace vellumo::core::logging {

inline constexpr std::string_view kStoreFileName = "store.json";
inline constexpr std::string_view kInstallIdKey = "install_id";

// The identifier stored in `data_folder`'s "store.json" (a non-empty text, returned as it is);
// otherwise a new one, stored and saved. The store's error text when it cannot be opened or
// saved.
std::expected<std::string, std::string> get_or_create_install_id(const platform::webview::Application& app,
                                                                 const std::filesystem::path& data_folder);

}  // namespace vellumo::core::logging
