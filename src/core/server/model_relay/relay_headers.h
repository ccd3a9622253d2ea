// What the model relay reads from the agent's request head: the credential, the turn id, the
// header values it may carry on upstream, and the one line it logs for every inbound model
// request. Every lookup reads the first value of a header unless it says otherwise; a value is
// usable only when each of its bytes is visible ASCII or a tab.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "src/core/server/http_message.h"

namespace vellumo::core::server::model_relay {

inline constexpr std::size_t kMaxTurnIdBytes = 128;
inline constexpr std::size_t kMaxHeaderIdBytes = 128;

// Visible ASCII (0x20-0x7E) or tab, every byte.
bool is_usable_header_value(std::string_view value);

// 1 to 128 bytes; the first an ASCII letter or digit; each other one a letter, digit or one of
// "-", ".", "/", ":", "_".
bool is_valid_turn_id(std::string_view text);

// Non-empty, and no ASCII white space or control byte.
bool is_token_text(std::string_view text);

// The bearer token or API key the agent presented: `x-api-key`, or the token after "Bearer " /
// "bearer " in `authorization`; with both present they must be equal.
std::optional<std::string> agent_credential(const Headers& headers);
inline std::optional<std::string> relay_bearer_of(const Headers& headers) { return agent_credential(headers); }

// The trimmed `x-vellumo-turn-id` when it is a valid turn id.
std::optional<std::string> agent_turn_id(const Headers& headers);
inline std::optional<std::string> turn_id_of(const Headers& headers) { return agent_turn_id(headers); }

// The pair (`name`, its first acceptable value) of an id header the relay forwards upstream
// ("session-id", "thread-id", "x-client-request-id"): a value is acceptable when it has 1 to 128
// bytes, each an ASCII letter, digit, "-", ".", ":" or "_" (not trimmed); others are skipped.
std::optional<std::pair<std::string, std::string>> find_forwarded_header(const Headers& headers,
                                                                         std::string_view name);
// The value `find_forwarded_header` finds for `x-client-request-id`.
std::optional<std::string> client_request_id(const Headers& headers);

// Header names (lower case) the responses routes copy upstream.
bool is_forwarded_request_header(std::string_view name);
// The same list for the models route, without `x-vellumo-turn-id`.
bool is_forwarded_models_request_header(std::string_view name);
inline bool is_forwarded_models_header(std::string_view name) { return is_forwarded_models_request_header(name); }
// Upstream answer headers copied back to the agent.
bool is_relayed_response_header(std::string_view name);

// "[agent-messages] inbound request: ..." (presence of credentials only, never their values).
std::string inbound_request_line(const Request& request);
void log_inbound_request(const Request& request);

// How keys, turn ids and thread ids appear in relay logs: the first 12 lower-case hexadecimal
// digits of the SHA-256 of the text.
std::string log_key_hash(std::string_view text);
inline std::string payload_wall_key_hash(std::string_view key) { return log_key_hash(key); }

}  // namespace vellumo::core::server::model_relay
