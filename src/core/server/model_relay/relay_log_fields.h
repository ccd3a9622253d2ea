// The small pieces every relay log line and answer uses: the key hash that stands for keys and
// ids, the "-" for an absent value, the turn id rule and the relay's own plain-text answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "src/core/server/http_message.h"

namespace vellumo::core::server::model_relay {

inline constexpr std::string_view kTransportDiagnosticSchema = "app_proxy_transport_v1";
inline constexpr std::string_view kPlainTextContentType = "text/plain; charset=utf-8";

// The first 12 lower-case hexadecimal digits of the SHA-256 of the text: how keys, turn ids and
// thread ids appear in relay log lines.
std::string log_key_hash(std::string_view text);

// 1 to 128 bytes; the first an ASCII letter or digit, the rest letters, digits or "-./:_".
bool is_valid_turn_id(std::string_view text);

// An optional value as log text, "-" when absent.
std::string text_or_dash(const std::optional<std::string>& value);
std::string text_or_dash(std::optional<std::string_view> value);
std::string bool_or_dash(std::optional<bool> value);
std::string u8_or_dash(std::optional<std::uint8_t> value);
std::string u16_or_dash(std::optional<std::uint16_t> value);
std::string u128_or_dash(std::optional<unsigned __int128> value);
std::string u128_text(unsigned __int128 value);

// The status, `content-type` "text/plain; charset=utf-8" and the text as body.
Response plain_text_response(unsigned status, std::string text);

}  // namespace vellumo::core::server::model_relay
