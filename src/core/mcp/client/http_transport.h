// The HTTP transports of the MCP client, on the application's HTTP client: streamable HTTP (each
// message POSTed; answers as JSON or as an event stream; the server's "Mcp-Session-Id" carried
// on later requests and ended with a DELETE on close) and SSE (a GET event stream whose
// "endpoint" event names where messages are POSTed).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock/clock.h"
#include "platform/net/loopback_peer.h"
#include "src/core/mcp/client/mcp_client.h"
#include "utils/http_client/http_client.h"

namespace vellumo::core::mcp::client {

// Who owns the server's end of a loopback connection (our end, the server's end); none when it
// cannot be told.
using LoopbackPeerUid =
    std::function<std::optional<uid_t>(const platform::net::SocketEnd&, const platform::net::SocketEnd&)>;

struct HttpTransportOptions {
  std::string url;
  utils::http_client::Headers headers;
  // The time allowed to establish a connection; none: no limit.
  std::optional<std::chrono::seconds> connect_timeout;
  const common::Clock* clock = &common::system_clock();
  // The look-up of a loopback server's owner (the kernel's socket tables when none).
  LoopbackPeerUid peer_uid;
};

// Whether a request may go out on a connection with these ends: a server on a loopback address
// must belong to `own_uid` (an owner that cannot be told is a stranger); any other is admitted.
bool admits_connection(const utils::http_client::ConnectionEnds& ends, uid_t own_uid, const LoopbackPeerUid& peer_uid);

bool is_valid_header_name(std::string_view name);
bool is_valid_header_value(std::string_view value);

std::unique_ptr<Transport> make_streamable_http_transport(asio::any_io_executor executor,
                                                          std::shared_ptr<utils::http_client::HttpClient> http,
                                                          HttpTransportOptions options);

asio::awaitable<std::expected<std::unique_ptr<Transport>, McpError>> start_sse_transport(
    asio::any_io_executor executor, std::shared_ptr<utils::http_client::HttpClient> http, HttpTransportOptions options);

// The POST address an SSE "endpoint" event names, resolved against the stream's URL.
std::string resolve_endpoint(std::string_view stream_url, std::string_view endpoint);

}  // namespace vellumo::core::mcp::client
