// A local-server connection handed over to a route (the WebSocket upgrade): the socket, on the
// connection's own strand, and the bytes the server read from it and did not consume.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include <string>

namespace vellumo::core::server {

using ConnectionSocket =
    boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::strand<boost::asio::io_context::executor_type>>;

// A Beast WebSocket stream is built on the socket (`websocket::stream<ConnectionSocket>`) and
// accepts with `async_accept(asio::buffer(pending))`: Beast reads the handshake from `pending`
// and keeps whatever follows it as the first bytes of the WebSocket stream.
struct TakenConnection {
  ConnectionSocket socket;
  // The request head (method, target, version and fields as received), then every byte that
  // followed it.
  std::string pending;
};

}  // namespace vellumo::core::server
