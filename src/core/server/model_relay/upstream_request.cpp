#include "src/core/server/model_relay/upstream_request.h"

#include "src/core/server/model_relay/relay_headers.h"

namespace vellumo::core::server::model_relay {

namespace {

bool is_header_text(std::string_view text) {
  for (unsigned char c : text) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

// What the HTTP client accepts as a URL here: an http or https scheme and a host.
bool is_parsable_url(std::string_view url) {
  std::string_view rest;
  if (url.starts_with("https://")) {
    rest = url.substr(8);
  } else if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else {
    return false;
  }
  if (rest.empty() || rest.front() == '/' || rest.front() == ':' || rest.front() == '?') return false;
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7F) return false;
  }
  return true;
}

}  // namespace

std::string upstream_url(std::string_view base_url, std::string_view agent_path) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  const std::size_t query = agent_path.find('?');
  if (query != std::string_view::npos) agent_path = agent_path.substr(0, query);
  return std::string(base_url) + std::string(agent_path);
}

void add_header(UpstreamHttpRequest& request, std::string name, std::string value) {
  if (request.error) return;
  if (!is_header_text(name) || !is_header_text(value)) {
    request.error = "invalid header value for " + name;
    return;
  }
  request.headers.emplace_back(std::move(name), std::move(value));
}

UpstreamHttpRequest build_upstream_post_request(std::string_view url, std::string_view upstream_token,
                                                const Headers& agent_headers, std::shared_ptr<const std::string> body) {
  UpstreamHttpRequest request;
  request.url = std::string(url);
  if (!is_parsable_url(url)) request.error = "invalid upstream url";
  add_header(request, "authorization", "Bearer " + std::string(upstream_token));
  add_header(request, "content-type", "application/json");
  if (!request.error) request.body = std::move(body);
  std::vector<std::string> names;
  for (const auto& [name, value] : agent_headers.fields()) {
    if (!is_forwarded_request_header(name)) continue;
    bool seen = false;
    for (const auto& known : names) seen = seen || known == name;
    if (!seen) names.push_back(name);
  }
  for (const auto& name : names) {
    for (const auto& [field, value] : agent_headers.fields()) {
      if (field != name) continue;
      add_header(request, name, is_usable_header_value(value) ? value : std::string());
    }
  }
  for (std::string_view name : {"session-id", "thread-id", "x-client-request-id"}) {
    if (auto found = find_forwarded_header(agent_headers, name)) {
      add_header(request, std::move(found->first), std::move(found->second));
    }
  }
  return request;
}

UpstreamHttpRequest build_models_request(std::string_view url, std::string_view upstream_token,
                                         const Headers& agent_headers) {
  UpstreamHttpRequest request;
  request.method = "GET";
  request.url = std::string(url);
  if (!is_parsable_url(url)) request.error = "invalid upstream url";
  add_header(request, "authorization", "Bearer " + std::string(upstream_token));
  std::vector<std::string> names;
  for (const auto& [name, value] : agent_headers.fields()) {
    if (!is_forwarded_models_header(name)) continue;
    bool seen = false;
    for (const auto& known : names) seen = seen || known == name;
    if (!seen) names.push_back(name);
  }
  for (const auto& name : names) {
    for (const auto& [field, value] : agent_headers.fields()) {
      if (field == name) add_header(request, name, is_usable_header_value(value) ? value : std::string());
    }
  }
  return request;
}

}  // namespace vellumo::core::server::model_relay
