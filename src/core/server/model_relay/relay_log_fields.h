// The small pieces the WebSocket side's log lines use: the "-" for an absent value and number
// texts. The key hash, the turn id rule and the plain-text answer live with the request heads
// and the relay's answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "src/core/server/http_message.h"
#include "src/core/server/model_relay/relay_answers.h"
#include "src/core/server/model_relay/relay_headers.h"

namespace vellumo::core::server::model_relay {

inline constexpr std::string_view kTransportDiagnosticSchema = "app_proxy_transport_v1";

// An optional value as log text, "-" when absent.
std::string text_or_dash(const std::optional<std::string>& value);
std::string text_or_dash(std::optional<std::string_view> value);
std::string u16_or_dash(std::optional<std::uint16_t> value);
std::string u128_or_dash(std::optional<unsigned __int128> value);
std::string u128_text(unsigned __int128 value);

}  // namespace vellumo::core::server::model_relay
