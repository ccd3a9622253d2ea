// Asio sockets on descriptors created close-on-exec: Asio's own open (and the open inside its
// connect) creates the descriptor without the flag, so a program started meanwhile would keep it.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vellumo::common::async {

// Opens `socket` for `protocol` on a descriptor created close-on-exec.
template <class Socket, class Protocol>
boost::system::error_code open_close_on_exec(Socket& socket, const Protocol& protocol) {
  boost::system::error_code error;
  const int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) return boost::system::error_code(errno, boost::system::system_category());
  socket.assign(protocol, fd, error);
  if (error) ::close(fd);
  return error;
}

// Connects `socket` to `endpoint`, opened close-on-exec first (a socket already open is used as it is).
template <class Socket>
boost::asio::awaitable<boost::system::error_code> connect_close_on_exec(
    Socket& socket, typename Socket::endpoint_type endpoint) {
  constexpr auto kAsTuple = boost::asio::as_tuple(boost::asio::use_awaitable);
  if (!socket.is_open()) {
    const boost::system::error_code opened = open_close_on_exec(socket, endpoint.protocol());
    if (opened) co_return opened;
  }
  auto [error] = co_await socket.async_connect(endpoint, kAsTuple);
  co_return error;
}

// Connects `socket` to the first of the resolved `endpoints` that takes the connection, each
// try on a socket opened close-on-exec; the last failure when none does. The endpoint taken
// comes back beside the outcome.
template <class Socket, class Endpoints>
boost::asio::awaitable<std::tuple<boost::system::error_code, typename Socket::endpoint_type>>
connect_any_close_on_exec(Socket& socket, const Endpoints& endpoints) {
  constexpr auto kAsTuple = boost::asio::as_tuple(boost::asio::use_awaitable);
  boost::system::error_code last = boost::asio::error::not_found;
  for (const auto& entry : endpoints) {
    const typename Socket::endpoint_type endpoint = entry.endpoint();
    boost::system::error_code ignored;
    socket.close(ignored);
    last = open_close_on_exec(socket, endpoint.protocol());
    if (last) continue;
    auto [error] = co_await socket.async_connect(endpoint, kAsTuple);
    if (!error) co_return std::tuple(error, endpoint);
    last = error;
    if (error == boost::asio::error::operation_aborted) break;
  }
  co_return std::tuple(last, typename Socket::endpoint_type{});
}

}  // namespace vellumo::common::async
