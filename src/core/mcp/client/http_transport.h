// The HTTP transports of the MCP client, on the application's HTTP client: streamable HTTP (each
// message POSTed; answers as JSON or as an event stream; the server's "Mcp-Session-Id" carried
// on later requests and ended with a DELETE on close) and SSE (a GET event stream whose
// "endpoint" event names where messages are POSTed).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock/clock.h"
#include "src/core/mcp/client/mcp_client.h"
#include "utils/http_client/http_client.h"

namespace vellumo::core::mcp::client {

struct HttpTransportOptions {
  std::string url;
  utils::http_client::Headers headers;
  // The time allowed to establish a connection; none: no limit.
  std::optional<std::chrono::seconds> connect_timeout;
  const common::Clock* clock = &common::system_clock();
};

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
