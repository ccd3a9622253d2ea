// The answers the model relay gives the agent itself when a request cannot be relayed: the body
// is too large, the agent's credential is gone, or no upstream token could be had. Each is a
// complete response; JSON bodies are compact with their keys in ascending byte order, and the
// sentences are the ones the user reads in the agent's transcript.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "src/core/server/http_message.h"
#include "src/core/server/records/agent_records.h"
#include "src/core/server/relay_auth.h"

namespace vellumo::core::server::model_relay {

inline constexpr std::string_view kPlainTextContentType = "text/plain; charset=utf-8";
inline constexpr std::string_view kLocalProxyRequestId = "local-proxy";
inline constexpr std::string_view kSessionEndedMessage = "Your Vellumo session ended. Sign in again.";
inline constexpr std::string_view kUnreachableMessage =
    "Couldn't reach the Vellumo servers. Check your internet connection and try again.";
inline constexpr std::string_view kUnreachableSuffix = " (relay_upstream_unreachable)";

// The given status, content type "text/plain; charset=utf-8", the text as body.
Response plain_text_response(unsigned status, std::string_view text);

// `x-request-id` when present (usable or "local-proxy"), else `x-vellumo-request-id` when
// usable, else "local-proxy"; untrimmed.
std::string relay_request_id(const Headers& headers);

// A body over the memory ceiling on a request without a turn id: an event-stream error frame
// (200) when the agent accepts text/event-stream, else 413 "request body too large".
Response request_too_large_response(const Headers& headers);
inline Response oversized_body_reply(const Headers& headers) { return request_too_large_response(headers); }

// A responses body over the ceiling on a request with a turn id: 400 "payload_too_large".
Response payload_too_large_response(const Headers& headers);
inline Response body_limit_reply(const Headers& headers) { return payload_too_large_response(headers); }

// 401 "invalid_scoped_token", request id always "local-proxy".
Response invalid_scoped_token_response();
inline Response session_ended_reply() { return invalid_scoped_token_response(); }

// Unauthorized: the session-ended answer; transient: 502 plain text, with the
// "(relay_upstream_unreachable)" suffix for the network and deadline reasons.
Response mint_failure_response(const MintFailure& failure);
inline Response mint_failure_reply(const MintFailure& failure) { return mint_failure_response(failure); }

// {code "payload_too_large", reason "http_body_limit", retryable false}.
records::RecordedTurnStop payload_too_large_stop();

// Immediately before an upstream send: nothing when the request was not admitted with a relay
// key or the key still counts; otherwise reports the identity change, logs the refusal and
// answers `invalid_scoped_token_response`. A relay key without an authority never counts.
std::optional<Response> refuse_if_relay_key_revoked(const AgentCredential& credential,
                                                    const std::shared_ptr<RelayAuth>& authority,
                                                    std::string_view route, std::string_view stage);

}  // namespace vellumo::core::server::model_relay
