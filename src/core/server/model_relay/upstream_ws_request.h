// The upstream side of the Responses WebSocket upgrade: the handshake request towards the
// services API, and the plain HTTP answers and diagnostics for handshakes that fail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/core/server/http_message.h"
#include "src/core/server/model_relay/relay_seams.h"
#include "src/core/server/model_relay/retained_sessions.h"

namespace vellumo::core::server::model_relay {

// A WebSocket client request: where to connect, and the headers to send besides the standard
// handshake headers the WebSocket client adds.
struct UpstreamWsRequest {
  std::string url;     // "ws://" or "wss://" ...
  bool tls = false;
  std::string host;    // without brackets for an IPv6 literal
  std::string port;    // "80" / "443" when the URL gives none
  std::string target;  // path and query
  std::vector<std::pair<std::string, std::string>> headers;
};

std::expected<UpstreamWsRequest, std::string> build_upstream_ws_request(std::string_view api_base_url,
                                                                        const Request& agent_request,
                                                                        std::string_view upstream_token,
                                                                        std::optional<std::string_view> traceparent);

std::optional<std::string> header_either(const Headers& headers, std::string_view first, std::string_view second);

// The handshake answers.
Response ws_fallback_reply();
inline Response websocket_not_enabled_answer() { return ws_fallback_reply(); }
Response ws_status_reply(unsigned status);
inline Response handshake_rejected_answer(unsigned status) { return ws_status_reply(status); }

// Refusing the agent's upgrade: without a reason (the services refused) 401, with one the 426
// fallback and a report.
Response upstream_unreachable_answer(std::optional<std::string_view> reason, const std::optional<RetainedStamp>& stamp,
                                     const TurnTrace& trace);
// A stamp that went stale during the handshake: 503 "retained_process_unbound".
Response abandon_retained_handshake(const std::optional<RetainedStamp>& stamp, const TurnTrace& trace);
inline Response ws_refuse_generation(const RetainedStamp& stamp, const TurnTrace& trace) {
  return abandon_retained_handshake(stamp, trace);
}

struct HandshakeRetryOutcome {
  std::string_view outcome;  // "recovered" or "failed_again"
  std::string reason;        // "none", "unreachable" or "status_<n>"
};
// `failed_status`: the HTTP status of a refused retry; none with `connected` false: unreachable.
HandshakeRetryOutcome classify_retry_result(bool connected, std::optional<unsigned> failed_status);
void handshake_auth_retry(const HandshakeRetryOutcome& outcome, bool retained, std::optional<std::string_view> turn_id,
                          const TurnTrace& trace);
void report_ws_api_unresponsive(std::string_view detail);

// An error's display text, redacted whole, then cut to 200 characters.
std::string error_text_200(std::string_view text);

}  // namespace vellumo::core::server::model_relay
