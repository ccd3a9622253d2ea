// Starting Blender from the front end.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "src/core/blender/locator/blender_locator.h"

namespace vellumo::core::blender::restart {

namespace asio = boost::asio;

inline constexpr char kBlenderNotFoundText[] = "Vellumo could not find Blender in the usual install folders.";

using Launcher = std::function<std::expected<void, std::string>(const std::filesystem::path&)>;

// Finds the Blender to use (the stored path first) and starts another instance of it, detached.
asio::awaitable<std::expected<void, std::string>> open_blender(std::optional<std::string> stored_path,
                                                               locator::LocatorServices services, Launcher launch);

}  // namespace vellumo::core::blender::restart
