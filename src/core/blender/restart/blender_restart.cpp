#include "src/core/blender/restart/blender_restart.h"

namespace vellumo::core::blender::restart {

asio::awaitable<std::expected<void, std::string>> open_blender(std::optional<std::string> stored_path,
                                                               locator::LocatorServices services, Launcher launch) {
  auto install = co_await locator::find_blender(std::move(stored_path), std::move(services));
  if (!install) co_return std::unexpected(std::string(kBlenderNotFoundText));
  co_return launch(install->path);
}

}  // namespace vellumo::core::blender::restart
