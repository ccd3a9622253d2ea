// The request the relay sends the services API for a model request of the responses routes
// over HTTP, as a plain description the HTTP client sends: method, URL, headers in the order
// added, body. Building never stops half-way: a URL or header the client could not take leaves
// the request holding the error, and sending it then fails without reaching the network.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/core/server/http_message.h"

namespace vellumo::core::server::model_relay {

struct UpstreamHttpRequest {
  std::string method = "POST";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  // Shared with the caller, which may send the same body again (a retry): held once.
  std::shared_ptr<const std::string> body;
  // Set when a step could not be taken; later steps leave the request unchanged.
  std::optional<std::string> error;
};

// The base URL without its trailing "/"s, then the agent's request path (no query).
std::string upstream_url(std::string_view base_url, std::string_view agent_path);

// POST to `url` with `authorization` "Bearer <token>", `content-type` "application/json", the
// body, the agent's headers on the forward list (a value that is not visible ASCII sent empty),
// then `session-id`, `thread-id` and `x-client-request-id` when they hold an id.
UpstreamHttpRequest build_upstream_post_request(std::string_view url, std::string_view upstream_token,
                                                const Headers& agent_headers, std::shared_ptr<const std::string> body);
inline UpstreamHttpRequest build_upstream_post_request(std::string_view url, std::string_view upstream_token,
                                                       const Headers& agent_headers, std::string body) {
  return build_upstream_post_request(url, upstream_token, agent_headers,
                                     std::make_shared<const std::string>(std::move(body)));
}
inline UpstreamHttpRequest build_responses_request(std::string_view url, std::string_view upstream_token,
                                                   std::shared_ptr<const std::string> body,
                                                   const Headers& agent_headers) {
  return build_upstream_post_request(url, upstream_token, agent_headers, std::move(body));
}
inline UpstreamHttpRequest build_responses_request(std::string_view url, std::string_view upstream_token,
                                                   std::string body, const Headers& agent_headers) {
  return build_upstream_post_request(url, upstream_token, agent_headers, std::move(body));
}

// GET of `url` (the agent's query kept by the caller) with `authorization` "Bearer <token>" and
// the agent's headers on the models forward list (a value that is not visible ASCII sent empty).
UpstreamHttpRequest build_models_request(std::string_view url, std::string_view upstream_token,
                                         const Headers& agent_headers);

// Adds one header unless the request already holds an error; a name or value with a control
// byte (below 0x20 other than tab, or 0x7F) sets the error instead.
void add_header(UpstreamHttpRequest& request, std::string name, std::string value);

}  // namespace vellumo::core::server::model_relay
