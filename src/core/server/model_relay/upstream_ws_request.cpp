/*
 * Turns the API base URL and the agent's own request into a checked description of the upstream
 * WebSocket handshake, and supplies the replies and diagnostics for handshakes that fail. The
 * builder fixes scheme and path, passes the joined text to split_authority for host, port and
 * target, then gathers headers in an order where later steps may replace earlier ones. A bad URL
 * comes back as an error string, while an agent header that fails its checks is just left out. The
 * reply functions share ws_status_reply and ws_fallback_reply, and those given a trace finish it
 * with the status they answer.
 */
#include "src/core/server/model_relay/upstream_ws_request.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/text/ascii.h"
#include "src/core/logging/handled_report.h"
#include "src/core/logging/log_redaction.h"
#include "src/core/server/model_relay/relay_log_fields.h"

namespace vellumo::core::server::model_relay {

namespace {

// Accepts the characters HTTP allows in a field name: letters, digits and the listed punctuation.
// Space, colon and control characters fail.
bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}
bool is_header_name(std::string_view name) { return !name.empty() && std::all_of(name.begin(), name.end(), is_token_char); }
// An empty value passes. CR, LF and NUL fail, so a copied value cannot end its header line and
// begin another one.
bool is_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and UTF-8 text
    // would fail the 0x20 test.
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b != 0x7F);
  });
}

// Replaces rather than appends: each field whose name matches in any letter case goes first. The
// erase has to come before the moves, because the predicate still reads `name`.
void set_header(std::vector<std::pair<std::string, std::string>>& headers, std::string name, std::string value) {
  std::erase_if(headers, [&](const auto& field) { return common::text::iequals(field.first, name); });
  headers.emplace_back(std::move(name), std::move(value));
}

std::expected<void, std::string> split_authority(std::string_view rest, UpstreamWsRequest& request) {
  const std::size_t end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, end);
  std::string_view path_and_query = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  // User info before the host ('@') and fragments are refused. A '#' ends the authority too, so it
  // shows up at the start of the remainder or later in it, and the search covers both.
  if (authority.empty() || authority.find('@') != std::string_view::npos ||
      path_and_query.find('#') != std::string_view::npos) {
    return std::unexpected("invalid upstream ws url: the URL has no usable host");
  }
  std::string_view host = authority;
  std::string_view port;
  // An IPv6 literal contains colons itself, so its port is looked for only after the closing
  // bracket. "[::1]:9000" gives host "::1" and port "9000".
  if (authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected("invalid upstream ws url: unterminated IPv6 host");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::unexpected("invalid upstream ws url: invalid port");
      port = after.substr(1);
    }
  } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return std::unexpected("invalid upstream ws url: empty host");
  // An empty port, as in "example:", counts as not given and takes the default. The length and
  // digit tests run before std::stoul, which would throw on text that is not a number; 65535
  // passes and 65536 is refused.
  if (!port.empty()) {
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoul(std::string(port)) > 65535) {
      return std::unexpected("invalid upstream ws url: invalid port number");
    }
  }
  if (!is_header_value(host) || host.find(' ') != std::string_view::npos) {
    return std::unexpected("invalid upstream ws url: invalid host");
  }
  request.host = std::string(host);
  request.port = port.empty() ? (request.tls ? "443" : "80") : std::string(port);
  request.target = path_and_query.empty() ? "/" : std::string(path_and_query);
  // A space would split the request line of the handshake, so it is refused here although
  // is_header_value permits it.
  if (!is_header_value(request.target) || request.target.find(' ') != std::string::npos) {
    return std::unexpected("invalid upstream ws url: invalid path");
  }
  return {};
}

}  // namespace

// The first name wins whenever that header is present, even with an empty value; the second is
// consulted only when the first is absent.
std::optional<std::string> header_either(const Headers& headers, std::string_view first, std::string_view second) {
  if (auto value = headers.find(first)) return std::string(*value);
  if (auto value = headers.find(second)) return std::string(*value);
  return std::nullopt;
}

std::expected<UpstreamWsRequest, std::string> build_upstream_ws_request(std::string_view api_base_url,
                                                                        const Request& agent_request,
                                                                        std::string_view upstream_token,
                                                                        std::optional<std::string_view> traceparent) {
  std::string_view base = api_base_url;
  while (base.ends_with('/')) base.remove_suffix(1);
  std::string path = "/v1/responses";
  // Only the query of the agent's target survives; its path is replaced by the fixed one.
  // "/any?stream=1" becomes "/v1/responses?stream=1".
  if (const std::size_t query = agent_request.target.find('?'); query != std::string::npos) {
    path += agent_request.target.substr(query);
  }

  UpstreamWsRequest request;
  std::string_view rest;
  if (base.starts_with("https://")) {
    request.tls = true;
    rest = base.substr(8);
    request.url = "wss://";
  } else if (base.starts_with("http://")) {
    rest = base.substr(7);
    request.url = "ws://";
  } else {
    return std::unexpected("unsupported api base scheme: " + std::string(common::text::trim(api_base_url)));
  }
  request.url += std::string(rest) + path;
  // Parses the same text that was just appended to the URL, so url and the separate host, port and
  // target fields describe one destination.
  if (auto split = split_authority(std::string(rest) + path, request); !split) return std::unexpected(split.error());

  const std::string bearer = "Bearer " + std::string(upstream_token);
  // A token holding a control character other than tab adds no authorization header, and the build
  // still succeeds.
  if (is_header_value(bearer)) request.headers.emplace_back("authorization", bearer);
  // An agent header must be on the forwarding list and also be well formed in name and value. One
  // that fails is skipped without failing the handshake.
  for (const auto& [name, value] : agent_request.headers.fields()) {
    if (is_forwarded_request_header(name) && is_header_name(name) && is_header_value(value)) {
      request.headers.emplace_back(name, value);
    }
  }
  for (std::string_view name : {"session-id", "thread-id", "x-client-request-id"}) {
    if (auto found = find_forwarded_header(agent_request.headers, name)) {
      request.headers.emplace_back(std::move(found->first), std::move(found->second));
    }
  }
  // Runs after the agent's headers are copied, so this value replaces one the agent may have sent
  // under the same name.
  set_header(request.headers, "x-vellumo-payload-fallback", "v1");
  // A usable traceparent from the caller replaces a forwarded one; without it, whatever the
  // agent's headers contributed stays.
  if (traceparent && is_header_value(*traceparent)) set_header(request.headers, "traceparent", std::string(*traceparent));
  return request;
}

Response ws_fallback_reply() {
  Response response = plain_text_response(
      426, "Responses websocket relay is not enabled in this local proxy; falling back to HTTP.");
  // HTTP requires a 426 reply to name the protocol to switch to in an Upgrade header.
  response.headers.add("upgrade", "websocket");
  return response;
}

// Passes a refused handshake's status on to the agent. 403 stays 403, 426 becomes the fallback
// reply, and a number outside 100 to 999, such as 0, becomes 502.
Response ws_status_reply(unsigned status) {
  if (status == 426) return ws_fallback_reply();
  return plain_text_response(status >= 100 && status <= 999 ? status : 502, "api websocket handshake rejected");
}

// The missing or present reason picks the branch. In both, the status given to the trace must
// match the reply: 401 without a reason, 426 with one.
Response upstream_unreachable_answer(std::optional<std::string_view> reason, const std::optional<RetainedStamp>& stamp,
                                     const TurnTrace& trace) {
  if (!reason) {
    latch_if_stamped(stamp, RetainedLatchEvent{RetainedLatchEvent::Kind::relay_non_101, std::nullopt});
    logging::turn_trace_finish_http(trace, 401);
    return handshake_rejected_answer(401);
  }
  logging::report_handled_warning(
      "agent_proxy", "responses_websocket_upstream_unreachable",
      fmt::format("route=/v1/responses transport=websocket status=426 reason={}", *reason));
  latch_if_stamped(stamp, RetainedLatchEvent{RetainedLatchEvent::Kind::relay_426, std::nullopt});
  logging::turn_trace_finish_http(trace, 426);
  return websocket_not_enabled_answer();
}

// Without a stamp there is no retained session to report on, but the trace is still finished and
// the agent still gets the refusal.
Response abandon_retained_handshake(const std::optional<RetainedStamp>& stamp, const TurnTrace& trace) {
  if (stamp) {
    report_retained_generation_mismatch(*stamp, RetainedStage::handshake);
    note_retained_leg_close(*stamp, "handshake_abandoned");
  }
  logging::turn_trace_finish_http(trace, 503);
  return retained_unbound_reply(true);
}

// A connection takes precedence over a status. A retry refused with 403 gives "failed_again" and
// "status_403"; outcome is a view, so it must point at text that outlives the result, as these
// literals do.
HandshakeRetryOutcome classify_retry_result(bool connected, std::optional<unsigned> failed_status) {
  if (connected) return {"recovered", "none"};
  if (failed_status) return {"failed_again", fmt::format("status_{}", *failed_status)};
  return {"failed_again", "unreachable"};
}

// Records the retry in the log and on the trace but leaves the trace open for the caller to
// finish.
void handshake_auth_retry(const HandshakeRetryOutcome& outcome, bool retained, std::optional<std::string_view> turn_id,
                          const TurnTrace& trace) {
  spdlog::info(
      "[agent-messages] handshake_auth_retry outcome={} reason={} route=/v1/responses transport=websocket retained={} "
      "diagnostic_schema={} turn_id={}",
      outcome.outcome, outcome.reason, retained ? "true" : "false", kTransportDiagnosticSchema, text_or_dash(turn_id));
  logging::turn_trace_set_attribute(trace, "outcome", outcome.outcome);
  logging::turn_trace_set_attribute(trace, "reason", outcome.reason);
}

// Only reports; closing the relay is left to the caller. The detail goes to the log line, while
// the handled report carries just the fixed name.
void report_ws_api_unresponsive(std::string_view detail) {
  spdlog::warn("[agent-messages-ws] api websocket unresponsive: {}; closing relay", detail);
  logging::report_handled_warning("agent_proxy", "ws_api_unresponsive");
}

std::string error_text_200(std::string_view raw) {
  // Redacted whole, then cut to 200 characters.
  const std::string redacted = logging::redact_secrets(raw);
  const std::string_view text = redacted;
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // UTF-8 continuation bytes have the top bits 10 and are not counted, so a two-byte letter
    // counts once. The cut falls where character 201 starts and does not split a character.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (count == 200) return std::string(text.substr(0, i));
      ++count;
    }
  }
  return std::string(text);
}

}  // namespace vellumo::core::server::model_relay
