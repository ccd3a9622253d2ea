// Feeds arbitrary bytes to the upstream WebSocket request builder as a base URL and an agent's
// request target (split at the first line feed): it either fails with one of its two texts or
// gives a request whose URL starts with its scheme, whose port is a number up to 65535 and
// whose header values carry no line break.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "src/core/server/model_relay/upstream_ws_request.h"

using namespace vellumo::core::server;
using namespace vellumo::core::server::model_relay;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\n');
  const std::string_view base = input.substr(0, split);
  Request agent;
  agent.method = "GET";
  agent.target = split == std::string_view::npos ? "/v1/responses" : std::string(input.substr(split + 1));
  agent.headers.add("x-client-request-id", std::string(input.substr(0, std::min<std::size_t>(size, 140))));
  auto built = build_upstream_ws_request(base, agent, input.substr(0, std::min<std::size_t>(size, 40)), std::nullopt);
  if (!built) {
    if (!built.error().starts_with("unsupported api base scheme: ") &&
        !built.error().starts_with("invalid upstream ws url: ")) {
      std::abort();
    }
    return 0;
  }
  if (!built->url.starts_with(built->tls ? "wss://" : "ws://")) std::abort();
  if (built->host.empty() || built->port.empty() || built->port.size() > 5) std::abort();
  if (std::stoul(built->port) > 65535) std::abort();
  for (const auto& [name, value] : built->headers) {
    if (name.empty() || value.find('\n') != std::string::npos || value.find('\r') != std::string::npos) std::abort();
  }
  return 0;
}
