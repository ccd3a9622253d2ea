/*
 * Builds complete replies from the request's headers, a mint failure or a failed key check. The
 * JSON replies to oversized bodies carry an id taken from the request's headers, while the
 * session-ended reply carries a fixed one. Mint failures that are not transient and refused relay
 * keys both end in that same session-ended reply, so the agent can't tell them apart.
 */
#include "src/core/server/model_relay/relay_answers.h"

#include "src/core/server/model_relay/relay_bearer.h"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <array>

#include "src/core/server/model_relay/relay_headers.h"

namespace vellumo::core::server::model_relay {

namespace {

// nlohmann::json keeps object keys in a std::map: ascending byte order, as the answers need.
using SortedJson = nlohmann::json;

// Searches a lowercased copy, so "application/json, Text/Event-Stream" counts; a missing or
// unusable header counts as no.
bool accepts_event_stream(const Headers& headers) {
  const auto accept = headers.find("accept");
  if (!accept || !is_usable_header_value(*accept)) return false;
  std::string lowered(*accept);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered.find("text/event-stream") != std::string::npos;
}

// Compared exactly with the failure's reason; a transient failure whose reason is not listed here
// still gets the 502, without the suffix.
constexpr std::array<std::string_view, 5> kUnreachableReasons = {"mint_network", "mint_timeout", "mint_deadline",
                                                                  "retry_deadline", "handshake_timeout"};

}  // namespace

Response plain_text_response(unsigned status, std::string_view text) {
  Response response;
  response.status = status;
  response.headers.add("content-type", std::string(kPlainTextContentType));
  response.body = std::string(text);
  return response;
}

std::string relay_request_id(const Headers& headers) {
  // A present x-request-id settles the result even when it is unusable: the second header is read
  // only when the first is absent.
  if (const auto request_id = headers.find("x-request-id")) {
    return is_usable_header_value(*request_id) ? std::string(*request_id) : std::string(kLocalProxyRequestId);
  }
  if (const auto vellumo_id = headers.find("x-vellumo-request-id"); vellumo_id && is_usable_header_value(*vellumo_id)) {
    return std::string(*vellumo_id);
  }
  return std::string(kLocalProxyRequestId);
}

Response request_too_large_response(const Headers& headers) {
  if (!accepts_event_stream(headers)) return plain_text_response(413, "request body too large");
  SortedJson frame = {{"error",
                       {{"error_code", "request_too_large"},
                        {"message", "Request body exceeded the local proxy OOM ceiling."},
                        {"request_id", relay_request_id(headers)},
                        {"type", "api_error"}}},
                      {"type", "error"}};
  Response response;
  response.status = 200;
  response.headers.add("content-type", "text/event-stream");
  // dump() escapes line breaks inside strings and adds none of its own, so the JSON stays on one
  // data line; the blank line ends the event.
  response.body = "event: error\ndata: " + frame.dump() + "\n\n";
  return response;
}

Response payload_too_large_response(const Headers& headers) {
  SortedJson body = {{"error_code", "payload_too_large"},
                     {"message", "This chat is too large to send."},
                     {"reason", "http_body_limit"},
                     {"request_id", relay_request_id(headers)},
                     {"retryable", false}};
  return json_response(400, body.dump());
}

Response invalid_scoped_token_response() {
  SortedJson body = {{"error_code", "invalid_scoped_token"},
                     {"message", kSessionEndedMessage},
                     {"request_id", kLocalProxyRequestId}};
  return json_response(401, body.dump());
}

Response mint_failure_response(const MintFailure& failure) {
  // The test is for not transient, so any other class, even one added later, gets the 401.
  if (failure.failure_class != MintFailureClass::transient) return invalid_scoped_token_response();
  for (auto reason : kUnreachableReasons) {
    if (failure.reason == reason) {
      return plain_text_response(502, std::string(kUnreachableMessage) + std::string(kUnreachableSuffix));
    }
  }
  return plain_text_response(502, kUnreachableMessage);
}

// Code, reason and retryable match the body of payload_too_large_response; change both together so
// that the recorded stop agrees with what the agent was told.
records::RecordedTurnStop payload_too_large_stop() {
  records::RecordedTurnStop stop;
  stop.code = "payload_too_large";
  stop.reason = "http_body_limit";
  stop.retryable = false;
  return stop;
}

std::optional<Response> refuse_if_relay_key_revoked(const AgentCredential& credential,
                                                    const std::shared_ptr<RelayAuth>& authority,
                                                    std::string_view route, std::string_view stage) {
  // The one re-check of the relay's bearer; this form answers with the reply as well.
  if (!check_identity_before_send(credential, authority, route, stage)) return std::nullopt;
  // The rejection's own reason has been logged by the check and is not passed on to the agent.
  return invalid_scoped_token_response();
}

}  // namespace vellumo::core::server::model_relay
