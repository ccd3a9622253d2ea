/*
 * Decides which parts of an agent's request head the relay accepts, and gives back copies that
 * outlive the request. A header value passes a byte check first or, for id headers, a narrower
 * alphabet that covers it; a value that fails is treated as if the header were absent or, for
 * credentials, fails the lookup. The name lists decide which headers may be copied between the two
 * sides. The log line reuses the same lookups, so it reports what the relay would accept as a turn
 * id, not merely what was sent.
 */
#include "src/core/server/model_relay/relay_headers.h"

#include <spdlog/spdlog.h>

#include <array>

#include "common/text/ascii.h"
#include "src/core/server/relay_auth.h"

namespace vellumo::core::server::model_relay {

namespace {

namespace text = common::text;

// Plain ranges instead of std::isalnum, whose answer depends on the locale and which is undefined
// for negative char values.
bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Absent and malformed look alike to the caller: a content-length holding a control byte is logged
// as "(none)".
std::optional<std::string_view> usable(const Headers& headers, std::string_view name) {
  auto value = headers.find(name);
  if (!value || !is_usable_header_value(*value)) return std::nullopt;
  return value;
}

bool is_id_text(std::string_view value) {
  if (value.empty() || value.size() > kMaxHeaderIdBytes) return false;
  for (char c : value) {
    if (!is_ascii_alnum(c) && c != '-' && c != '.' && c != ':' && c != '_') return false;
  }
  return true;
}

std::string lower(std::string_view name) {
  std::string out(name);
  for (char& c : out) c = text::ascii_lower(c);
  return out;
}

// The list entries must be lower case, since only the name is lowered: "ETag" becomes "etag" and
// matches.
template <std::size_t N>
bool in_list(std::string_view name, const std::array<std::string_view, N>& list) {
  const std::string lowered = lower(name);
  for (auto entry : list) {
    if (lowered == entry) return true;
  }
  return false;
}

// The size must equal the number of names: a slot left over would be an empty view, and an empty
// header name would match it.
constexpr std::array<std::string_view, 7> kForwardedRequestHeaders = {
    "accept", "user-agent", "openai-beta", "traceparent", "tracestate", "x-vellumo-turn-id", "x-request-id"};
constexpr std::array<std::string_view, 6> kForwardedModelsHeaders = {
    "accept", "user-agent", "openai-beta", "traceparent", "tracestate", "x-request-id"};
constexpr std::array<std::string_view, 6> kRelayedResponseHeaders = {
    "cache-control", "content-type", "etag", "x-models-etag", "x-vellumo-request-id", "x-request-id"};

}  // namespace

bool is_usable_header_value(std::string_view value) {
  // An empty value passes; callers that need text must check for that themselves.
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

bool is_valid_turn_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxTurnIdBytes || !is_ascii_alnum(id.front())) return false;
  for (char c : id) {
    if (!is_ascii_alnum(c) && c != '-' && c != '.' && c != '/' && c != ':' && c != '_') return false;
  }
  return true;
}

bool is_token_text(std::string_view token) {
  if (token.empty()) return false;
  for (unsigned char c : token) {
    // Bytes from 0x80 up pass here because they compare as unsigned; `agent_credential` has
    // already ruled them out with `is_usable_header_value`.
    if (c <= 0x20 || c == 0x7F) return false;
  }
  return true;
}

// A malformed `x-api-key` fails the lookup at once instead of falling back to `authorization`.
// With key "abc", "Bearer abc" gives "abc", while "Bearer abd" or another scheme gives nothing.
std::optional<std::string> agent_credential(const Headers& headers) {
  const auto api_key_raw = headers.find("x-api-key");
  std::optional<std::string_view> api_key;
  if (api_key_raw) {
    if (!is_usable_header_value(*api_key_raw) || !is_token_text(*api_key_raw)) return std::nullopt;
    api_key = api_key_raw;
  }
  const auto authorization = headers.find("authorization");
  if (!authorization) {
    if (api_key) return std::string(*api_key);
    return std::nullopt;
  }
  if (!is_usable_header_value(*authorization)) return std::nullopt;
  std::string_view token;
  if (authorization->starts_with("Bearer ")) {
    // Seven is the length of "Bearer ". A second space stays in the token, which then fails
    // `is_token_text`.
    token = authorization->substr(7);
  } else if (authorization->starts_with("bearer ")) {
    token = authorization->substr(7);
  } else {
    return std::nullopt;
  }
  if (!is_token_text(token)) return std::nullopt;
  if (api_key && *api_key != token) return std::nullopt;
  return std::string(token);
}

std::optional<std::string> agent_turn_id(const Headers& headers) {
  auto value = usable(headers, "x-vellumo-turn-id");
  if (!value) return std::nullopt;
  const std::string_view trimmed = text::trim(*value);
  if (!is_valid_turn_id(trimmed)) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::pair<std::string, std::string>> find_forwarded_header(const Headers& headers,
                                                                         std::string_view name) {
  for (auto value : headers.all(name)) {
    // The returned name is spelled as the caller passed it, not as the agent sent it.
    if (is_id_text(value)) return std::pair<std::string, std::string>(name, value);
  }
  return std::nullopt;
}

std::optional<std::string> client_request_id(const Headers& headers) {
  auto found = find_forwarded_header(headers, "x-client-request-id");
  if (!found) return std::nullopt;
  // The move spares a copy: a member of a local is not moved implicitly on return.
  return std::move(found->second);
}

bool is_forwarded_request_header(std::string_view name) { return in_list(name, kForwardedRequestHeaders); }
bool is_forwarded_models_request_header(std::string_view name) { return in_list(name, kForwardedModelsHeaders); }
bool is_relayed_response_header(std::string_view name) { return in_list(name, kRelayedResponseHeaders); }

std::string inbound_request_line(const Request& request) {
  const auto content_length = usable(request.headers, "content-length");
  return fmt::format(
      "[agent-messages] inbound request: method={} path={} content_length={} has_x_api_key={} "
      "has_authorization={} turn_id_present={}",
      request.method, request.path(), content_length ? *content_length : std::string_view("(none)"),
      request.headers.find("x-api-key").has_value(), request.headers.find("authorization").has_value(),
      agent_turn_id(request.headers).has_value());
}

// Every relayed request passes here: the line is built only when info lines are written.
void log_inbound_request(const Request& request) {
  if (!spdlog::should_log(spdlog::level::info)) return;
  spdlog::info("{}", inbound_request_line(request));
}

std::string log_key_hash(std::string_view text) { return key_hash(sha256_digest(text)); }

}  // namespace vellumo::core::server::model_relay
