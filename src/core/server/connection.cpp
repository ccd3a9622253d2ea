#include "src/core/server/connection.h"

#include <spdlog/spdlog.h>

#include <boost/system/system_error.hpp>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/this_coro.hpp>

namespace vellumo::core::server::detail {

void close_socket(Socket& socket) {
  beast::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

bool is_bodiless_status(unsigned status) { return status < 200 || status == 204 || status == 304; }

namespace {
Response internal_error_response() {
  Response response;
  response.status = 500;
  return response;
}
}  // namespace

namespace {

// The route's answer; a cancelled route (its client left) ends with the abort itself, so that
// the caller tells a real answer from a cut one.
asio::awaitable<Response> dispatch_or_abort(Request& request, const ServerContext& context) {
  try {
    auto handle_request_awaitable = handle_request(request, context);
    co_return co_await std::move(handle_request_awaitable);
  } catch (const boost::system::system_error& error) {
    if (error.code() == asio::error::operation_aborted) throw;
    spdlog::warn("[blender-server] request failed: {}", error.what());
  } catch (const std::exception& error) {
    spdlog::warn("[blender-server] request failed: {}", error.what());
  }
  co_return internal_error_response();
}

}  // namespace

asio::awaitable<std::optional<Response>> dispatch_cancellable(Request& request, const ServerContext& context,
                                                              asio::cancellation_signal& cut) {
  // On the connection's own executor: the route's tasks keep the order of the connection's work.
  const auto executor = co_await asio::this_coro::executor;
  auto route = dispatch_or_abort(request, context);
  auto token = asio::bind_cancellation_slot(cut.slot(), use_awaitable);
  auto running = asio::co_spawn(executor, std::move(route), token);
  bool failed = false;
  try {
    co_return co_await std::move(running);
  } catch (const boost::system::system_error& error) {
    failed = error.code() != asio::error::operation_aborted || !request.gone.is_cancelled();
    if (failed) spdlog::warn("[blender-server] request failed: {}", error.what());
  }
  if (failed) co_return internal_error_response();
  // Cut short because its client left: no answer.
  co_return std::nullopt;
}

}  // namespace vellumo::core::server::detail
