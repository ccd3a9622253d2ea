// The WebSocket form of the responses route: the agent's upgrade is checked, the services'
// WebSocket opened (with one retry after a refused token), and only then is the agent answered
// 101 and a relay session started that copies messages both ways, keeps the services' leg alive
// with its own pings on the injectable clock, and closes both legs in order.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "src/core/server/http_message.h"
#include "src/core/server/model_relay/relay_entry.h"

namespace vellumo::core::server::model_relay {

inline constexpr std::chrono::seconds kLivenessTick{15};
inline constexpr std::chrono::seconds kWsCloseLimit{5};

// The upgrade of "/v1/responses": 101 with a session started, or a refusal.
asio::awaitable<Response> upgrade_responses_websocket(Request& request, const RelaySettings& settings,
                                                      RelayEntry entry);

}  // namespace vellumo::core::server::model_relay
