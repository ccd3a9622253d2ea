#include "src/core/server/connection.h"

#include <spdlog/spdlog.h>

namespace vellumo::core::server::detail {

void close_socket(Socket& socket) {
  beast::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

bool is_bodiless_status(unsigned status) { return status < 200 || status == 204 || status == 304; }

asio::awaitable<Response> dispatch_safely(Request& request, const ServerContext& context) {
  try {
    co_return co_await handle_request(request, context);
  } catch (const std::exception& error) {
    spdlog::warn("[blender-server] request failed: {}", error.what());
  }
  Response response;
  response.status = 500;
  co_return response;
}


}  // namespace vellumo::core::server::detail
